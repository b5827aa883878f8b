// Makes one contact sheet of the widget pictures the app tests wrote: every
// "<group>-<widget>-<state>.png" of a folder, grouped by "<group>" under a
// heading, each picture labelled with its name, laid out in rows; with group
// names after the output, only those groups.
//   trimbly_contact_sheet PICTURE_DIR OUTPUT.png [GROUP...]
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QMap>
#include <QPainter>
#include <QStringList>
#include <QTextStream>

#include <algorithm>
#include <vector>

namespace {

// Loads the pictures into groups, gives each one its place, and only then paints them all into one
// PNG. Layout and painting are separate passes because the sheet's height must be known before its
// image can be made; the first pass stores positions in the groups and cells, and the second reads
// them back. The program returns 0 on success, 1 when there is nothing to show or the output
// cannot be written, and 2 on too few arguments.
constexpr int kSheetWidth = 1480;
constexpr int kMargin = 32;
constexpr int kGap = 24;
constexpr int kMaxPictureWidth = 560;
constexpr int kMaxPictureHeight = 420;
constexpr int kLabelGap = 6;

const QColor kBackground(0x10, 0x11, 0x15);
const QColor kHeading(0xF2, 0xF3, 0xF7);
const QColor kLabel(0x9D, 0x9D, 0x9E);
const QColor kFrame(0x2C, 0x2E, 0x36);

struct Cell {
    QString label;
    QImage image;  // scaled to fit
    // Empty until the layout pass fills it.
    QRect at;      // where the picture goes
};

struct Group {
    QString name;
    std::vector<Cell> cells;
    // The top of the heading, not its baseline; painting adds the font's ascent.
    int headingY = 0;
};

QFont font(int pixels, bool bold) {
    QFont f;
    // Pixels and not points, so text keeps its size whatever the screen's resolution.
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the application object, which picks its platform when it is constructed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);
    QTextStream err(stderr);
    if (argc < 3) {
        err << "usage: trimbly_contact_sheet PICTURE_DIR OUTPUT.png [GROUP...]\n";
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    const QString output = QString::fromLocal8Bit(argv[2]);
    QStringList only;
    for (int i = 3; i < argc; ++i) {
        only.append(QString::fromLocal8Bit(argv[i]));
    }

    QMap<QString, Group> groups;  // by name, in name order
    const QStringList files = dir.entryList({"*.png"}, QDir::Files, QDir::Name);
    for (const QString& file : files) {
        QImage image(dir.filePath(file));
        if (image.isNull()) {
            err << "contact sheet: skipping unreadable " << file << "\n";
            continue;
        }
        const QString name = QFileInfo(file).completeBaseName();
        const qsizetype dash = name.indexOf('-');
        // "button-primary-hover" gives group "button" and label "primary-hover". A name with no
        // dash, or with one at its very start, goes whole into "other".
        const QString group = dash > 0 ? name.left(dash) : QStringLiteral("other");
        const QString label = dash > 0 ? name.mid(dash + 1) : name;
        if (!only.isEmpty() && !only.contains(group)) {
            continue;
        }
        // Only shrinks: 1120 by 420 becomes 560 by 210, while a smaller picture keeps its size.
        if (image.width() > kMaxPictureWidth || image.height() > kMaxPictureHeight) {
            image = image.scaled(kMaxPictureWidth, kMaxPictureHeight, Qt::KeepAspectRatio,
                                 Qt::SmoothTransformation);
        }
        // The group is created with its first picture, so no group in the map is empty.
        Group& g = groups[group];
        g.name = group;
        g.cells.push_back({label, image, {}});
    }
    qsizetype pictures = 0;
    for (const Group& g : groups) {
        pictures += static_cast<qsizetype>(g.cells.size());
    }
    if (groups.isEmpty()) {
        err << "contact sheet: no pictures in " << dir.path() << "\n";
        return 1;
    }

    const QFont titleFont = font(26, true);
    const QFont headingFont = font(20, true);
    const QFont labelFont = font(12, false);
    const int labelHeight = QFontMetrics(labelFont).height();
    const int headingHeight = QFontMetrics(headingFont).height();

    // Lay out: a title, then per group a heading and rows of cells.
    int y = kMargin + QFontMetrics(titleFont).height() + kGap;
    for (Group& g : groups) {
        g.headingY = y;
        y += headingHeight + 12;
        int x = kMargin;
        int rowHeight = 0;
        for (Cell& cell : g.cells) {
            // A label wider than its picture widens the cell, so it cannot run into the next one.
            const int cellWidth =
                std::max(cell.image.width(), QFontMetrics(labelFont).horizontalAdvance(cell.label));
            // The right limit is 1480 - 32 = 1448. With cells 560 wide, the second ends at 1176
            // and a third would end at 1760, so it wraps. The first test keeps an overwide cell
            // from wrapping when it already starts a row.
            if (x > kMargin && x + cellWidth > kSheetWidth - kMargin) {
                x = kMargin;
                y += rowHeight + kGap;
                rowHeight = 0;
            }
            cell.at = QRect(QPoint(x, y), cell.image.size());
            x += cellWidth + kGap;
            rowHeight = std::max(rowHeight, cell.image.height() + kLabelGap + labelHeight);
        }
        // Adds the last row, which no wrap has counted.
        y += rowHeight + kGap * 2;
    }
    // y already includes 48 pixels after the last row, so 56 remain blank at the bottom.
    const int height = y + kMargin - kGap;

    QImage sheet(kSheetWidth, height, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(kBackground);
    QPainter p(&sheet);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(titleFont);
    p.setPen(kHeading);
    // drawText takes the baseline, hence the ascent added to the top margin.
    p.drawText(QPoint(kMargin, kMargin + QFontMetrics(titleFont).ascent()),
               QStringLiteral("Trimbly %1 (%2 pictures)")
                   .arg(only.isEmpty() ? QStringLiteral("widgets") : only.join(QStringLiteral(", ")))
                   .arg(pictures));
    for (const Group& g : groups) {
        p.setFont(headingFont);
        p.setPen(kHeading);
        p.drawText(QPoint(kMargin, g.headingY + QFontMetrics(headingFont).ascent()), g.name);
        p.setFont(labelFont);
        for (const Cell& cell : g.cells) {
            p.setPen(kFrame);
            p.setBrush(Qt::NoBrush);
            // Half a pixel outwards puts the one-pixel line just outside the picture, which
            // therefore does not cover it.
            p.drawRect(QRectF(cell.at).adjusted(-0.5, -0.5, 0.5, 0.5));
            p.drawImage(cell.at.topLeft(), cell.image);
            p.setPen(kLabel);
            // QRect's bottom() is the last row inside the picture, so 1 is added to get below it.
            p.drawText(
                QPoint(cell.at.left(), cell.at.bottom() + 1 + kLabelGap + QFontMetrics(labelFont).ascent()),
                cell.label);
        }
    }
    // Painting must end before the image is saved.
    p.end();
    // Saving does not create missing folders.
    QDir().mkpath(QFileInfo(output).absolutePath());
    if (!sheet.save(output, "PNG")) {
        err << "contact sheet: cannot write " << output << "\n";
        return 1;
    }
    QTextStream(stdout) << "contact sheet: " << pictures << " pictures in " << groups.size() << " groups -> "
                        << output << "\n";
    return 0;
}
