// The language list of the settings window: one row per language the app
// provides, the chosen one with a check mark, in a popup under the language
// button. A click on another language asks for the restart.
#pragma once

#include <QLabel>
#include <QList>
#include <QPointer>
#include <QScrollArea>
#include <functional>

#include "Common/zvCustomHoverView.h"
#include "services/localisation/jxLocalizationManager.h"

namespace trimbly {

// One row: the language's name and, when it is the chosen one, a check mark.
class JXLanguageChooseButton : public ZVCustomHoverView {
    Q_OBJECT
  public:
    explicit JXLanguageChooseButton(QWidget* parent = nullptr);
    void configure(const JXLanguageBaseModel& model, bool isSelected);
    void viewClicked();

    JXLanguageBaseModel segmentModel;
    bool isSelected = false;
    std::function<void(const JXLanguageBaseModel&)> selectBlock;
    QPointer<ZVCustomHoverView> hoverBackBackView;
    QPointer<QLabel> titleLabel;
    QPointer<QLabel> selectedImageView;

  protected:
    void resizeEvent(QResizeEvent* event) override;
};

class JXLanguageChooseListViewController : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kWidth = 152;
    // Visible and content heights of a list of n rows (at most six show).
    static int contentHeight(int rows) { return 44 * rows + 12; }
    static int visibleHeight(int rows) { return contentHeight(std::min(rows, 6)); }

    // chooseLanguage runs for a row whose language is not the current one;
    // every click is reported through reportClick first.
    JXLanguageChooseListViewController(std::function<void(const JXLanguageBaseModel&)> chooseLanguage,
                                       std::function<void(const QString&)> reportClick,
                                       QWidget* parent = nullptr);

    void reloadLanguages(const JXSettingLanguageModel& model);
    void selectLanguage(const JXLanguageBaseModel& language);

    JXSettingLanguageModel settingModel;
    QList<QPointer<JXLanguageChooseButton>> buttonArray;
    QPointer<QScrollArea> mainBackScrollView;
    QPointer<QWidget> backContentView;

  private:
    std::function<void(const JXLanguageBaseModel&)> m_chooseLanguage;
    std::function<void(const QString&)> m_reportClick;
};

// The click event of a language row, empty for a code that has none.
QString languageClickEvent(const QString& code);
// The name of a language code in the system's language, empty when unknown.
QString languageDisplayName(const QString& code);
// The settings window's language model, its names from languageDisplayName.
JXSettingLanguageModel currentLanguageModel();

}  // namespace trimbly
