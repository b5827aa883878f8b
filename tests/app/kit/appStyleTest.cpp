// The app's one look: the palette and style sheet every test main applies as
// the app does, the legibility of every text role on every surface it is used
// on, and plain Qt widgets (fields, buttons, menus) drawn dark, not in a
// desktop's light theme.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "Common/appStyle.h"
#include "tests/app/support/widgetPicture.h"

using trimbly::appColor;
using trimbly::AppStyle;
using Role = AppStyle::Role;

namespace {

// Relative luminance and contrast ratio as the web's accessibility rules
// define them.
double luminance(const QColor& c) {
    const auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

int distance(const QColor& a, const QColor& b) {
    return std::max(
        {std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

}  // namespace

TEST(AppStyle, TheApplicationCarriesThePaletteAndStyleSheet) {
    // appTestMain applied it, as main() does.
    const QPalette p = QApplication::palette();
    EXPECT_EQ(p.color(QPalette::Window), appColor(Role::background));
    EXPECT_EQ(p.color(QPalette::WindowText), appColor(Role::text));
    EXPECT_EQ(p.color(QPalette::Base), appColor(Role::panelRaised));
    EXPECT_EQ(p.color(QPalette::Highlight), appColor(Role::accent));
    EXPECT_EQ(p.color(QPalette::Button), appColor(Role::control));
    EXPECT_EQ(qApp->styleSheet(), AppStyle::styleSheet());
    // Under the style sheet is Fusion, which follows the palette on every
    // desktop (the sheet's wrapper hides it while a sheet is set).
    qApp->setStyleSheet(QString());
    EXPECT_TRUE(QApplication::style()->inherits("QFusionStyle"))
        << QApplication::style()->metaObject()->className();
    // Applying again gives the same look.
    AppStyle::apply(*qApp);
    EXPECT_EQ(qApp->styleSheet(), AppStyle::styleSheet());
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), appColor(Role::background));

    // The roles the dialogs are drawn with.
    EXPECT_EQ(appColor(Role::panel), QColor(31, 31, 31));
    EXPECT_EQ(appColor(Role::accent), QColor(70, 80, 240));
    EXPECT_EQ(appColor(Role::success), QColor(52, 209, 120));
    EXPECT_NEAR(appColor(Role::accent, 0.5).alphaF(), 0.5, 0.01);
    EXPECT_EQ(AppStyle::hex(Role::background), QStringLiteral("#141414"));
}

TEST(AppStyle, EveryTextRoleIsReadableWhereItIsUsed) {
    struct Case {
        Role text, surface;
        double atLeast;  // 4.5 for body text, 3 for large or bold text
    };
    const Case cases[] = {
        {Role::text, Role::background, 4.5},   {Role::text, Role::sidebar, 4.5},
        {Role::text, Role::panel, 4.5},        {Role::text, Role::panelRaised, 4.5},
        {Role::text, Role::control, 4.5},      {Role::text, Role::accent, 4.5},
        {Role::muted, Role::background, 4.5},  {Role::muted, Role::panel, 4.5},
        {Role::muted, Role::control, 4.5},     {Role::subtle, Role::background, 4.5},
        {Role::textSoft, Role::panel, 4.5},    {Role::success, Role::panel, 4.5},
        {Role::danger, Role::panel, 4.5},      {Role::warning, Role::panel, 4.5},
        {Role::accentHover, Role::panel, 3.0},
    };
    for (const Case& c : cases) {
        const double ratio = contrast(appColor(c.text), appColor(c.surface));
        EXPECT_GE(ratio, c.atLeast) << AppStyle::hex(c.text).toStdString() << " on "
                                    << AppStyle::hex(c.surface).toStdString();
    }
}

TEST(AppStyle, PlainWidgetsDrawDark) {
    QWidget panel;
    panel.setAutoFillBackground(true);
    QPalette pp = panel.palette();
    pp.setColor(QPalette::Window, appColor(Role::panel));
    panel.setPalette(pp);
    auto* layout = new QVBoxLayout(&panel);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);
    auto* label = new QLabel(QStringLiteral("Game path"), &panel);
    auto* field = new QLineEdit(&panel);
    field->setPlaceholderText(QStringLiteral("Choose the game's folder"));
    auto* check = new QCheckBox(QStringLiteral("Start with the system"), &panel);
    check->setChecked(true);
    auto* button = new QPushButton(QStringLiteral("Browse…"), &panel);
    layout->addWidget(label);
    layout->addWidget(field);
    layout->addWidget(check);
    layout->addWidget(button);
    panel.resize(300, 170);
    panel.show();

    const QImage drawn = panel.grab().toImage();
    const auto at = [&](QWidget* w, QPoint inside) {
        return drawn.pixelColor(w->geometry().topLeft() + inside);
    };
    // The field's inside is a step above the panel, not a light desktop field.
    EXPECT_LE(distance(at(field, {field->width() - 6, field->height() / 2}), appColor(Role::panelRaised)), 8);
    EXPECT_LE(distance(at(button, {6, button->height() / 2}), appColor(Role::control)), 24);
    EXPECT_LT(luminance(at(button, {6, button->height() / 2})), 0.1);
    trimblytest::writePicture(panel, "kit-appStyle-plainWidgets");

    // A menu, drawn by the style sheet.
    QMenu menu;
    menu.addAction(QStringLiteral("Copy the log"));
    menu.addAction(QStringLiteral("Open the log folder"));
    menu.ensurePolished();
    menu.adjustSize();
    const QImage menuDrawn = menu.grab().toImage();
    EXPECT_LE(distance(menuDrawn.pixelColor(menu.width() - 4, menu.height() / 2), appColor(Role::panel)), 8);
    trimblytest::writePicture(menu, "kit-appStyle-menu");
}
