/*
 * Shows the app's languages as a scrolling list of rows and passes on the one the user picks.
 * currentLanguageModel fills in the display names, reloadLanguages rebuilds the rows from such a
 * model, and a click travels from the row through its selectBlock to selectLanguage. That reports
 * the click and then calls the owner's callback if the language differs from the current one. The
 * list does not move the tick itself; it changes when reloadLanguages is called with a new model.
 */
#include "Main/UserCenter/jxLanguageChooseList.h"

#include <QHash>
#include <QLocale>
#include <QScrollBar>

#include "Common/appFont.h"
#include "Common/appImage.h"
#include "Main/mainText.h"
#include "services/localisation/dqBundle.h"

namespace trimbly {

QString languageClickEvent(const QString& code) {
    static const QHash<QString, QString> events{{"en", "settings_language_English_click"},
                                                {"fr", "settings_language_French_click"},
                                                {"de", "settings_language_German_click"},
                                                {"it", "settings_language_Italian_click"}};
    // A code outside the table gives an empty string, which selectLanguage takes as nothing to
    // report.
    return events.value(code);
}

QString languageDisplayName(const QString& code) {
    // The names of the app's languages in each of them; a system language
    // outside them names them in English.
    static const QHash<QString, QHash<QString, QString>> names{
        {"en", {{"en", "English"}, {"fr", "French"}, {"de", "German"}, {"it", "Italian"}}},
        {"fr", {{"en", "Anglais"}, {"fr", "Français"}, {"de", "Allemand"}, {"it", "Italien"}}},
        {"de", {{"en", "Englisch"}, {"fr", "Französisch"}, {"de", "Deutsch"}, {"it", "Italienisch"}}},
        {"it", {{"en", "Inglese"}, {"fr", "Francese"}, {"de", "Tedesco"}, {"it", "Italiano"}}},
    };
    if (code.isEmpty()) {
        return {};
    }
    // Keeps the language part of the locale name: "fr_CA" becomes "fr".
    const QString system = QLocale::system().name().left(2);
    // Falls back to the English row for any other system language. That row is part of the table,
    // so the iterator is always valid to read from.
    const auto table = names.constFind(names.contains(system) ? system : QStringLiteral("en"));
    // On a German system "fr" gives "Französisch". A code missing from the row gives an empty
    // string, and currentLanguageModel relies on that.
    return table->value(code);
}

JXSettingLanguageModel currentLanguageModel() {
    JXSettingLanguageModel model;
    // Taken by reference so that the names land in the model that is returned. An entry without a
    // name, whether its code is empty or not in the table, gets the automatic-language title.
    for (JXLanguageBaseModel& language : model.supportLanguageArray) {
        const QString name = languageDisplayName(language.languageID);
        language.languageLocationName =
            name.isEmpty() ? mainText(QStringLiteral("trq_setting_language_auto_title")) : name;
    }
    return model;
}

JXLanguageChooseButton::JXLanguageChooseButton(QWidget* parent) : ZVCustomHoverView(parent) {
    setCursor(Qt::PointingHandCursor);
    hoverBackBackView = new ZVCustomHoverView(this);
    hoverBackBackView->setBackgroundColor(QColor(0xB9, 0xC0, 0xFA, qRound(0.10 * 255)));
    hoverBackBackView->setCornerRadius(8);
    hoverBackBackView->setBorder(1, whiteAlpha(8));
    // The highlight, the label and the tick all let mouse events through, so the row itself gets
    // the hover and the click wherever the pointer is. The highlight is created first and
    // therefore lies beneath the other two.
    hoverBackBackView->setAttribute(Qt::WA_TransparentForMouseEvents);
    hoverBackBackView->hide();
    titleLabel = new QLabel(this);
    titleLabel->setFont(appFont(14, QFont::Normal));
    titleLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    selectedImageView = new QLabel(this);
    selectedImageView->setPixmap(appImage(QStringLiteral("image_setting_language_list_select")));
    selectedImageView->setAttribute(Qt::WA_TransparentForMouseEvents);
    selectedImageView->hide();
    // The guarded pointer makes the callback do nothing once the row is gone.
    QPointer<JXLanguageChooseButton> self(this);
    hoverStateCallback = [self](bool hover) {
        if (self) {
            self->hoverBackBackView->setVisible(hover);
        }
    };
    connect(this, &ZVCustomHoverView::clicked, this, &JXLanguageChooseButton::viewClicked);
}

void JXLanguageChooseButton::resizeEvent(QResizeEvent* event) {
    ZVCustomHoverView::resizeEvent(event);
    hoverBackBackView->setGeometry(rect());
    // The tick sits 10 px from the right edge and the label ends 4 px before it. In a row 200 px
    // wide the tick starts at 166 and the label runs from 10 to 162. That room is kept even when
    // the tick is hidden, so names are cut alike in selected and other rows.
    selectedImageView->setGeometry(width() - 10 - 24, (height() - 24) / 2, 24, 24);
    titleLabel->setGeometry(10, 0, selectedImageView->x() - 4 - 10, height());
    // Shortened from the full name in the model and not from the label's own text, so a row that
    // grows wider gets its letters back. The label needs its new width first, as that is the limit
    // used.
    titleLabel->setText(titleLabel->fontMetrics().elidedText(segmentModel.languageLocationName,
                                                             Qt::ElideRight, titleLabel->width()));
}

void JXLanguageChooseButton::configure(const JXLanguageBaseModel& model, bool selected) {
    segmentModel = model;
    isSelected = selected;
    // Puts in the full name; shortening happens in resizeEvent. A row should therefore be
    // configured before it gets its size, as reloadLanguages does.
    titleLabel->setText(model.languageLocationName);
    titleLabel->setStyleSheet(
        selected ? QStringLiteral("color: #ffffff; background: transparent;")
                 : QStringLiteral("color: rgba(255, 255, 255, 140); background: transparent;"));
    selectedImageView->setVisible(selected);
}

void JXLanguageChooseButton::viewClicked() {
    if (selectBlock) {
        selectBlock(segmentModel);
    }
}

JXLanguageChooseListViewController::JXLanguageChooseListViewController(
    std::function<void(const JXLanguageBaseModel&)> chooseLanguage,
    std::function<void(const QString&)> reportClick, QWidget* parent)
    : QWidget(parent), m_chooseLanguage(std::move(chooseLanguage)), m_reportClick(std::move(reportClick)) {
    setObjectName(QStringLiteral("JXLanguageChooseListViewController"));
    setAttribute(Qt::WA_TranslucentBackground);
    resize(kWidth, 188);
    mainBackScrollView = new QScrollArea(this);
    mainBackScrollView->setGeometry(rect());
    mainBackScrollView->setFrameShape(QFrame::NoFrame);
    mainBackScrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mainBackScrollView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The content keeps the size that reloadLanguages gives it. Were it resizable, the scroll area
    // would fit it to the viewport.
    mainBackScrollView->setWidgetResizable(false);
    mainBackScrollView->setStyleSheet(
        QStringLiteral("QScrollArea { background: #141414; border-radius: 12px; }"));
    // Needs no parent here, as setWidget below hands it to the scroll area.
    backContentView = new QWidget;
    backContentView->setObjectName(QStringLiteral("backContentView"));
    // Selecting by object name keeps this background off the rows inside.
    backContentView->setStyleSheet(QStringLiteral("#backContentView { background: #141414; }"));
    mainBackScrollView->setWidget(backContentView);
}

void JXLanguageChooseListViewController::reloadLanguages(const JXSettingLanguageModel& model) {
    settingModel = model;
    const int rows = static_cast<int>(model.supportLanguageArray.size());
    // An empty list leaves the rows and sizes as they were, though the stored model has already
    // been replaced.
    if (rows == 0) {
        return;
    }
    // The guarded pointers turn null when a row has been destroyed elsewhere, and deleting null
    // does nothing.
    for (const QPointer<JXLanguageChooseButton>& button : buttonArray) {
        delete button.data();
    }
    buttonArray.clear();
    // The window takes the visible height and the content the full height; where the content is
    // taller, the rest is reached by scrolling, with both bars hidden.
    resize(width(), visibleHeight(rows));
    mainBackScrollView->setGeometry(rect());
    backContentView->resize(width(), contentHeight(rows));
    int y = 8;
    QPointer<JXLanguageChooseListViewController> self(this);
    for (const JXLanguageBaseModel& language : model.supportLanguageArray) {
        auto* button = new JXLanguageChooseButton(backContentView);
        button->selectBlock = [self](const JXLanguageBaseModel& chosen) {
            if (self) {
                self->selectLanguage(chosen);
            }
        };
        button->configure(language, language.languageID == model.currentLanguageID);
        button->setGeometry(8, y, width() - 16, 40);
        // Needed when the list is rebuilt while open: a child added to a visible parent stays
        // hidden until it is shown.
        button->show();
        // A 40 px row plus a 4 px gap, so rows start at 8, 52, 96 and so on.
        y += 44;
        buttonArray.append(button);
    }
    mainBackScrollView->verticalScrollBar()->setValue(0);
}

void JXLanguageChooseListViewController::selectLanguage(const JXLanguageBaseModel& language) {
    const QString event = languageClickEvent(language.languageID);
    // Reporting comes before the check for the current language, so a click on the ticked row
    // counts too. With "fr" current, clicking French reports "settings_language_French_click" and
    // then returns without calling m_chooseLanguage.
    if (!event.isEmpty() && m_reportClick) {
        m_reportClick(event);
    }
    if (language.languageID == settingModel.currentLanguageID) {
        return;
    }
    if (m_chooseLanguage) {
        m_chooseLanguage(language);
    }
}

}  // namespace trimbly
