// The app's one image table: every image name written in the app's sources is
// in it, so no view shows an empty band where its icon goes; so is every name
// the screens' designs use for a picture we draw ourselves; each drawing draws
// something at its natural size and at the sizes the views ask for; and a
// picture of all of them for the contact sheet.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QSet>
#include <QWidget>

#include "Common/appImage.h"
#include "Common/appStyle.h"
#include "tests/app/support/widgetPicture.h"

using trimbly::appImage;
using trimbly::hasAppImage;

namespace {

// A quoted text shaped like an image name: the prefixes the app's images use.
const QRegularExpression kImageLiteral(
    QStringLiteral(R"re("((?:icon|image|btn|img|zv|jx|banner|acc|game_bg|play|stop)_[A-Za-z0-9_]+)")re"));

// Texts of that shape that name no image (reply keys).
const QSet<QString> kNotImages = {QStringLiteral("icon_url")};

// Names of the pictures the screens are drawn with, also those no code of
// ours names yet: a screen that starts to use one finds it drawn.
const QStringList kDesignNames = {
    "acc_detail_bottom_cover",
    "acc_new_icon_img",
    "banner_left_hover",
    "banner_left_normal",
    "banner_right_hover",
    "banner_right_normal",
    "btn_common_back_hover",
    "btn_common_back_normal",
    "btn_common_close_1",
    "btn_common_close_2",
    "game_bg_cover",
    "game_bg_default",
    "icon_alert_fail",
    "icon_banner_left",
    "icon_banner_left_hover",
    "icon_banner_right",
    "icon_banner_right_hover",
    "icon_commonAlert_tips",
    "icon_common_close_hover",
    "icon_common_close_normal",
    "icon_gameStore_segment_platformArrow_down",
    "icon_gameStore_segment_platformArrow_up",
    "icon_load_error_icon",
    "icon_main_item_computer_normal",
    "icon_main_item_computer_selected",
    "icon_main_item_home_normal",
    "icon_main_item_home_selected",
    "icon_main_top_chat_hover",
    "icon_main_top_chat_normal",
    "icon_main_top_setting_hover",
    "icon_main_top_setting_normal",
    "icon_status_loading",
    "icon_zone_hover",
    "icon_zone_normal",
    "image_avator_default",
    "image_gameStore_bottom",
    "image_logUpload_windos_open_normal",
    "image_logUpload_windos_open_selected",
    "image_main_tabbar_selectBack",
    "image_searchResultView_back_hover",
    "image_searchResultView_back_normal",
    "image_searchView_icon_hover",
    "image_searchView_icon_normal",
    "image_setting_language_list_select",
    "image_setting_tab_select",
    "image_userCenter_uploadLog_openLeftImage",
    "jx_server_and_node_choose_close",
    "jx_server_and_node_choose_close_hover",
    "jx_server_node_link_one_bg",
    "jx_server_node_selected_bg",
    "jx_server_node_server_icon",
    "play_game_icon",
    "stop_acc_icon",
    "zv_acc_animation_center_icon",
    "zv_choose_server_unfold_icon",
    "zv_func_item_delete_hover",
    "zv_func_item_delete_normal",
    "zv_func_item_like_hover",
    "zv_func_item_like_normal",
    "zv_func_item_like_selected",
    "zv_func_item_like_selected_hover",
    "zv_func_item_zone_hover",
    "zv_func_item_zone_normal",
    "zv_hot_server_icon",
    "zv_node_choose_accing_center",
    "zv_node_choose_accing_rotate",
    "zv_node_history_down",
    "zv_node_history_up",
    "zv_node_list_reload",
    "zv_node_list_reload_hover",
};

// Every image-shaped text in the app's sources, with the first file that has it.
QMap<QString, QString> namesInSources() {
    QMap<QString, QString> names;
    QDirIterator files(QStringLiteral(TRIMBLY_APP_SOURCE_DIR), {"*.cpp", "*.h"}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            ADD_FAILURE() << "cannot read " << path.toStdString();
            continue;
        }
        const QString text = QString::fromUtf8(file.readAll());
        for (auto match = kImageLiteral.globalMatch(text); match.hasNext();) {
            const QString name = match.next().captured(1);
            if (!kNotImages.contains(name) && !names.contains(name)) {
                names.insert(name, path.mid(QStringLiteral(TRIMBLY_APP_SOURCE_DIR).size() + 1));
            }
        }
    }
    return names;
}

// The share of pixels something was drawn on.
double inkShare(const QPixmap& pixmap) {
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    qint64 inked = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            inked += qAlpha(row[x]) > 8 ? 1 : 0;
        }
    }
    return image.isNull() ? 0 : double(inked) / (qint64(image.width()) * image.height());
}

// Every drawn image on the panel colour with its name under it.
class ImageSheet : public QWidget {
  public:
    ImageSheet() {
        const int columns = 6;
        const int rows = (trimbly::appImageNames().size() + columns - 1) / columns;
        setFixedSize(columns * kCell.width(), rows * kCell.height());
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), trimbly::appColor(trimbly::AppStyle::Role::panel));
        QFont font = p.font();
        font.setPixelSize(10);
        p.setFont(font);
        int i = 0;
        for (const QString& name : trimbly::appImageNames()) {
            const QRect cell(QPoint((i % 6) * kCell.width(), (i / 6) * kCell.height()), kCell);
            QPixmap pixmap = appImage(name);
            const QSizeF natural = pixmap.deviceIndependentSize();
            const QRect box = cell.adjusted(8, 8, -8, -24);
            QSizeF shown = natural;
            if (shown.width() > box.width() || shown.height() > box.height()) {
                shown.scale(box.size(), Qt::KeepAspectRatio);
            }
            const QRectF at(box.center().x() - shown.width() / 2 + 0.5,
                            box.center().y() - shown.height() / 2 + 0.5, shown.width(), shown.height());
            p.drawPixmap(at, pixmap, QRectF(QPointF(0, 0), QSizeF(pixmap.size())));
            p.setPen(trimbly::appColor(trimbly::AppStyle::Role::muted));
            p.drawText(QRect(cell.left() + 2, cell.bottom() - 22, cell.width() - 4, 20), Qt::AlignCenter,
                       p.fontMetrics().elidedText(name, Qt::ElideMiddle, cell.width() - 4));
            ++i;
        }
    }

  private:
    static constexpr QSize kCell{150, 84};
};

}  // namespace

TEST(AppImage, EveryImageNameInTheAppsSourcesIsInTheTable) {
    const QMap<QString, QString> names = namesInSources();
    // The scan sees the sources: a handful of names every build uses.
    ASSERT_TRUE(names.contains("icon_commonAlert_tips"));
    ASSERT_TRUE(names.contains("zv_acc_animation_center_icon"));
    for (auto it = names.cbegin(); it != names.cend(); ++it) {
        EXPECT_TRUE(hasAppImage(it.key()))
            << it.key().toStdString() << " (" << it.value().toStdString() << ") has no image";
        EXPECT_FALSE(appImage(it.key()).isNull()) << it.key().toStdString();
    }
}

TEST(AppImage, EveryNameOfTheScreensDesignsIsInTheTable) {
    for (const QString& name : kDesignNames) {
        EXPECT_TRUE(hasAppImage(name)) << name.toStdString();
    }
}

TEST(AppImage, EveryDrawingDrawsAtItsOwnSizeAndAtTheSizesViewsAsk) {
    for (const QString& name : trimbly::appImageNames()) {
        const QPixmap natural = appImage(name);
        ASSERT_FALSE(natural.isNull()) << name.toStdString();
        EXPECT_EQ(natural.devicePixelRatio(), 2.0);
        EXPECT_GT(inkShare(natural), 0.005) << name.toStdString() << " draws nothing";
        for (const QSize size :
             {QSize(12, 12), QSize(48, 48), natural.deviceIndependentSize().toSize() * 2}) {
            const QPixmap scaled = appImage(name, size);
            EXPECT_EQ(scaled.deviceIndependentSize().toSize(), size) << name.toStdString();
            EXPECT_GT(inkShare(scaled), 0.002) << name.toStdString() << " at " << size.width();
        }
    }
}

TEST(AppImage, AnUnknownNameGivesNoImage) {
    EXPECT_FALSE(hasAppImage("icon_no_such_picture"));
    EXPECT_TRUE(appImage("icon_no_such_picture").isNull());
    EXPECT_TRUE(appImage("icon_no_such_picture", QSize(16, 16)).isNull());
    EXPECT_TRUE(appImage("icon_commonAlert_tips", QSize(0, 0)).isNull());
}

TEST(AppImage, PictureOfEveryImage) {
    ImageSheet sheet;
    EXPECT_FALSE(trimblytest::writePicture(sheet, "kit-images-all").isEmpty());
}
