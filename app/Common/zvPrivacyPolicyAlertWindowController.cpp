/*
 * Asks for consent to the privacy terms in a window that is built on first use and then kept.
 * runModal() waits in m_modalLoop until the window's windowWillClose signal quits it. Agreeing
 * goes through the settings, the window's closing and agreeBlock, in that order; disagreeing goes
 * straight to the exit function, which is shared by the whole process. The link addresses are
 * worked out from the settings when the text is built.
 */
#include "Common/zvPrivacyPolicyAlertWindowController.h"

#include "services/common/appSettings.h"

#include <QApplication>
#include <QDesktopServices>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <cstdio>
#include <cstdlib>

namespace trimbly {

namespace {

// Held in a function's static so that setExitFunction can replace it for all controllers. _Exit
// runs no destructors or exit handlers and need not flush open streams, hence the fflush before
// it.
std::function<void(int)>& exitFunction() {
    static std::function<void(int)> exit = [](int status) {
        std::fflush(nullptr);
        std::_Exit(status);
    };
    return exit;
}

QFont noticeFont() {
    QFont font = QApplication::font();
    font.setPixelSize(14);
    font.setWeight(QFont::Normal);
    return font;
}

// The paths start with a slash, so all trailing slashes of the base are cut: a base ending in "//"
// still gives a single one. With both settings empty the result is the bare path, which has no
// scheme and is therefore dropped by the link handler in window(). Strict mode makes a malformed
// address an invalid QUrl instead of repairing it.
QUrl pageAddress(const AppSettings& settings, const QString& path) {
    QString base = settings.string(QStringLiteral("kWebPageBaseAddress"));
    if (base.isEmpty()) {
        base = settings.string(QStringLiteral("kApiBaseAddress"));
    }
    while (base.endsWith(QLatin1Char('/'))) {
        base.chop(1);
    }
    return QUrl(base + path, QUrl::StrictMode);
}

const QColor kGreen(52, 209, 120);
const QColor kGrey(157, 157, 158);

}  // namespace

const QString ZVPrivacyPolicyAlertWindowController::kAgreeKey = QStringLiteral("kIsAgreePrivacyPolicy");

ZVPrivacyPolicyAlertWindowController::ZVPrivacyPolicyAlertWindowController(AppSettings& settings)
    : m_settings(settings) {}

// Ends a loop that may still be running before the members, the window among them, are destroyed.
ZVPrivacyPolicyAlertWindowController::~ZVPrivacyPolicyAlertWindowController() {
    m_modalLoop.quit();
}

QUrl ZVPrivacyPolicyAlertWindowController::userAgreementAddress(const AppSettings& settings) {
    return pageAddress(settings, QStringLiteral("/protocol.html"));
}

QUrl ZVPrivacyPolicyAlertWindowController::privacyAgreementAddress(const AppSettings& settings) {
    return pageAddress(settings, QStringLiteral("/specials/zadevoro-protocol"));
}

Attributes ZVPrivacyPolicyAlertWindowController::linkAttributes() {
    return {{AttributeKey::font, noticeFont()}, {AttributeKey::foregroundColor, kGreen}};
}

// The text from the third component on is a run of pieces in which the links sit in the middle of
// a sentence, so each piece repeats the same line spacing. The links set no font or colour here;
// loadContent passes linkAttributes() along when it inserts the text.
AttributedString ZVPrivacyPolicyAlertWindowController::noticeText(const AppSettings& settings) {
    const QFont font = noticeFont();
    return NSAttributedStringBuilder::build(
        AttrText(QString::fromUtf8("我们非常重视您的隐私保护和个人信息保护。\n"))
            .font(font)
            .foregroundColor(Qt::white)
            .paragraphSpacing(5, 0),
        AttrText(QString::fromUtf8("在您首次加速前以下信息请知悉：\n"))
            .font(font)
            .foregroundColor(kGrey)
            .paragraphSpacing(5, 0),
        AttrText(QString::fromUtf8(
                     "1、Harnvik加速器在任何时候都不会篡改、解密、存储您的上网信息数据。\n"
                     "2、您的网络性能数据（如延迟、丢包、ip等）之后被用于提高加速效果和您的网络体验。\n"
                     "3、您可在【个人中心】查看"))
            .font(font)
            .foregroundColor(kGrey)
            .lineSpacing(5),
        Link(QString::fromUtf8("用户协议"), userAgreementAddress(settings)).lineSpacing(5),
        AttrText(QString::fromUtf8("与")).font(font).foregroundColor(kGrey).lineSpacing(5),
        Link(QString::fromUtf8("隐私协议"), privacyAgreementAddress(settings)).lineSpacing(5),
        AttrText(QString::fromUtf8(
                     "的全部内容。确认您已知悉并同意以上所有内容，再继续使用Harnvik加速器，感谢您的信任。\n"
                     "您点击“同意”即表示您已经阅读并同意以上协议的全部内容。"))
            .font(font)
            .foregroundColor(kGrey)
            .lineSpacing(5));
}

// The function must not be empty, since disagreeing calls it without a check.
void ZVPrivacyPolicyAlertWindowController::setExitFunction(std::function<void(int)> exit) {
    exitFunction() = std::move(exit);
}

// Later calls return the same window, so the widgets are made and the signals connected once.
ZVNoTitleBarBaseWindow* ZVPrivacyPolicyAlertWindowController::window() {
    if (m_window) {
        return m_window.get();
    }
    m_window = std::make_unique<ZVNoTitleBarBaseWindow>();
    m_window->setObjectName(QStringLiteral("ZVPrivacyPolicyAlertWindowController"));
    m_window->resize(kWindowWidth, kWindowHeight);
    m_contentView = new LayerView(m_window.get());
    m_contentView->setGeometry(0, 0, kWindowWidth, kWindowHeight);
    contentBackView = new LayerView(m_contentView);
    // The panel is 392 wide and ends at 28 + 308 = 336, which leaves 24 above the buttons at 360.
    contentBackView->setGeometry(24, 28, kWindowWidth - 48, 308);
    contentTextView = new QTextBrowser(contentBackView);
    contentTextView->setGeometry(12, 12, contentBackView->width() - 24, contentBackView->height() - 24);
    contentTextView->setFrameShape(QFrame::NoFrame);
    // Otherwise the browser would try to load a clicked address into itself. Now a click just
    // emits anchorClicked, and the handler below decides.
    contentTextView->setOpenLinks(false);
    contentTextView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    contentTextView->viewport()->setAutoFillBackground(false);
    contentTextView->setStyleSheet(QStringLiteral("background: transparent;"));
    connect(contentTextView, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
        // Only the service's web pages open from here.
        if (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")) {
            QDesktopServices::openUrl(url);
        }
    });
    const int buttonTop = kWindowHeight - 40 - 40;
    disagreeButton = new DQHoverButton(m_contentView);
    disagreeButton->setGeometry(24, buttonTop, 184, 40);
    disagreeButton->setTitle(QString::fromUtf8("不同意"));
    agreeButton = new DQHoverButton(m_contentView);
    // Starts at 440 - 24 - 184 = 232. The other button ends at 208, so the gap between them equals
    // the side margins of 24.
    agreeButton->setGeometry(kWindowWidth - 24 - 184, buttonTop, 184, 40);
    agreeButton->setTitle(QString::fromUtf8("同意"));
    QFont buttonFont = QApplication::font();
    buttonFont.setPixelSize(14);
    buttonFont.setWeight(QFont::DemiBold);
    agreeButton->setFont(buttonFont);
    disagreeButton->setFont(buttonFont);
    connect(agreeButton, &QPushButton::clicked, this,
            &ZVPrivacyPolicyAlertWindowController::agreeButtonClicked);
    connect(disagreeButton, &QPushButton::clicked, this,
            &ZVPrivacyPolicyAlertWindowController::disagreeButtonClicked);
    // Comes last because styling and filling use the panels, the buttons and the text view without
    // checking them.
    windowDidLoad();
    return m_window.get();
}

void ZVPrivacyPolicyAlertWindowController::windowDidLoad() {
    applyStyle();
    loadContent();
    connect(m_window.get(), &ZVNoTitleBarBaseWindow::windowWillClose, this,
            &ZVPrivacyPolicyAlertWindowController::windowWillClose);
}

void ZVPrivacyPolicyAlertWindowController::windowWillClose() {
    m_modalLoop.quit();
}

void ZVPrivacyPolicyAlertWindowController::applyStyle() {
    m_window->setMovableByWindowBackground(true);
    m_window->setAttribute(Qt::WA_TranslucentBackground);
    m_contentView->setCornerRadius(12);
    m_contentView->setBackgroundColor(QColor(32, 34, 38));

    // Alpha 0.8 becomes 204 of 255, and the hover colour's 0.9 becomes 230. The colour is set
    // directly as well as in normalBackColor, so that it shows before the pointer has ever
    // entered.
    const QColor agree(52, 209, 120, qRound(0.8 * 255));
    agreeButton->setLayerBackgroundColor(agree);
    agreeButton->normalBackColor = agree;
    agreeButton->hoverBackColor = QColor(52, 209, 120, qRound(0.9 * 255));
    agreeButton->setCornerRadius(20);
    agreeButton->setTitleColor(Qt::white);

    disagreeButton->setLayerBackgroundColor(whiteAlpha(0));
    disagreeButton->normalBackColor = whiteAlpha(6);
    disagreeButton->hoverBackColor = whiteAlpha(6);
    disagreeButton->normalTitleColor = QColor(Qt::white);
    disagreeButton->hoverTitleColor = kGreen;
    disagreeButton->hoverBoardColor = QColor(52, 209, 120, qRound(0.3 * 255));
    disagreeButton->setCornerRadius(20);
    disagreeButton->setBorder(1, whiteAlpha(6));
    disagreeButton->setTitleColor(Qt::white);

    contentBackView->setBackgroundColor(whiteAlpha(3));
    contentBackView->setCornerRadius(10);
}

void ZVPrivacyPolicyAlertWindowController::loadContent() {
    QTextDocument* document = contentTextView->document();
    document->clear();
    QTextOption option = document->defaultTextOption();
    option.setAlignment(Qt::AlignJustify);
    document->setDefaultTextOption(option);
    QTextCursor cursor(document);
    noticeText(m_settings).insertInto(cursor, linkAttributes());
    // Justified, whatever alignment the components left in their paragraphs.
    for (QTextBlock block = document->firstBlock(); block.isValid(); block = block.next()) {
        QTextCursor at(block);
        // setBlockFormat replaces the whole format, so the change is made on a copy of the block's
        // own; the line and paragraph spacing would be lost otherwise.
        QTextBlockFormat format = block.blockFormat();
        format.setAlignment(Qt::AlignJustify);
        at.setBlockFormat(format);
    }
}

// window() builds the notice if nobody has asked for it yet.
void ZVPrivacyPolicyAlertWindowController::runModal() {
    m_modalLoop.run(window());
}

// Needs the window to exist, so window() or runModal() must have been called before. The agreement
// is stored and synced first, so it is already in the settings when agreeBlock runs. During a
// modal run the click is handled inside the loop, so agreeBlock finishes before runModal()
// returns.
void ZVPrivacyPolicyAlertWindowController::agreeButtonClicked() {
    m_settings.setValue(kAgreeKey, true);
    m_settings.sync();
    m_window->close();
    if (agreeBlock) {
        agreeBlock();
    }
}

// The default exit does not return. With a replacement that does, the window stays open and a
// modal loop keeps running.
void ZVPrivacyPolicyAlertWindowController::disagreeButtonClicked() {
    exitFunction()(0);
}

}  // namespace trimbly
