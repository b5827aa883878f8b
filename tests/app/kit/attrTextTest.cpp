// Text and link pieces, their attribute merge and the builder that joins them.
#include <gtest/gtest.h>

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextDocument>

#include "Common/attrText.h"
#include "Common/hexColor.h"
#include "tests/app/support/widgetPicture.h"

namespace {

QFont sized(int pixels, bool bold = false) {
    QFont font;
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

QTextBlockFormat spacing(double after) {
    QTextBlockFormat format;
    format.setBottomMargin(after);
    return format;
}

}  // namespace

TEST(AttrText, NewValuesWinAndOldKeysStay) {
    const QFont f = sized(12);
    const QFont g = sized(14, true);
    const AttrText piece("Hello", {{NSFontAttributeName, f}});
    const AttrText merged =
        piece.addingAttributes({{NSFontAttributeName, g}, {NSForegroundColorAttributeName, QColor(Qt::red)}});
    EXPECT_EQ(merged.string(), "Hello");
    EXPECT_EQ(merged.attributes(),
              (Attributes{{NSFontAttributeName, g}, {NSForegroundColorAttributeName, QColor(Qt::red)}}));
    EXPECT_EQ(piece.attributes(), (Attributes{{NSFontAttributeName, f}}));  // the piece itself is unchanged

    const AttrText coloured("Hi", {{NSForegroundColorAttributeName, QColor(Qt::blue)}});
    EXPECT_EQ(coloured.addingAttributes({}).attributes(), coloured.attributes());
    EXPECT_TRUE(AttrText("plain").attributes().isEmpty());
}

TEST(Link, AlwaysLinksToItsOwnAddressAndStaysALinkWhenStyled) {
    const QUrl own("https://example.org/privacy");
    const Link link("privacy notice", own, {{NSLinkAttributeName, QUrl("https://example.org/other")}});
    EXPECT_EQ(link.attributes().value(NSLinkAttributeName).toUrl(), own);
    EXPECT_EQ(link.attributedString().attributesAt(0).value(NSLinkAttributeName).toUrl(), own);

    const AttrText styled = link.addingAttributes({{NSParagraphStyleAttributeName, spacing(5)}});
    EXPECT_EQ(styled.string(), "privacy notice");
    EXPECT_EQ(styled.attributes().value(NSLinkAttributeName).toUrl(), own);
    EXPECT_EQ(styled.attributes().value(NSParagraphStyleAttributeName).value<QTextBlockFormat>(), spacing(5));
    EXPECT_EQ(Link("x", own).attributes().size(), 1);
}

TEST(NSAttributedStringBuilder, JoinsPiecesInOrderWithoutSpreadingAttributes) {
    EXPECT_EQ(NSAttributedStringBuilder(std::vector<const Component*>{}).length(), 0);

    const AttributedString ab = NSAttributedStringBuilder(
        AttrText("A", {{NSForegroundColorAttributeName, QColor(Qt::red)}}), AttrText("B"));
    EXPECT_EQ(ab.string(), "AB");
    EXPECT_EQ(ab.attributesAt(0).value(NSForegroundColorAttributeName).value<QColor>(), QColor(Qt::red));
    EXPECT_TRUE(ab.attributesAt(1).isEmpty());
    EXPECT_TRUE(ab.attributesAt(2).isEmpty());

    // The chain the screens write: text, then font, colour and spacing, then a
    // link; the earlier piece keeps its own attributes.
    const AttrText lead = AttrText("Before your first acceleration, read the ")
                              .addingAttributes({{NSFontAttributeName, sized(13)}})
                              .addingAttributes({{NSForegroundColorAttributeName, hexColor("#DFECFD", 0.6)}})
                              .addingAttributes({{NSParagraphStyleAttributeName, spacing(5)}});
    const Link notice(
        "privacy notice", QUrl("https://example.org/privacy"),
        {{NSFontAttributeName, sized(13, true)}, {NSForegroundColorAttributeName, hexColor("#34D178", 1)}});
    const AttrText tail(
        ".\nIt says what the accelerator sends and keeps.",
        {{NSFontAttributeName, sized(13)}, {NSForegroundColorAttributeName, hexColor("#DFECFD", 0.6)}});
    const AttributedString text = NSAttributedStringBuilder(lead, notice, tail);
    ASSERT_EQ(text.runs().size(), 3u);
    EXPECT_EQ(text.runs()[1].start, lead.string().size());
    EXPECT_FALSE(text.attributesAt(0).contains(NSLinkAttributeName));
    EXPECT_TRUE(text.attributesAt(static_cast<int>(lead.string().size())).contains(NSLinkAttributeName));
    EXPECT_FALSE(text.attributesAt(text.length() - 1).contains(NSParagraphStyleAttributeName));

    QTextDocument document;
    text.fillDocument(document);
    EXPECT_EQ(document.blockCount(), 2);
    EXPECT_DOUBLE_EQ(document.firstBlock().blockFormat().bottomMargin(), 5);
    EXPECT_TRUE(text.toHtml().contains("href=\"https://example.org/privacy\""));

    QLabel label;
    label.setTextFormat(Qt::RichText);
    label.setText(text.toHtml());
    label.setWordWrap(true);
    label.setFixedWidth(320);
    label.setContentsMargins(16, 12, 16, 12);
    QPalette dark = label.palette();
    dark.setColor(QPalette::Window, hexColor("#141414", 1));
    label.setPalette(dark);
    label.setAutoFillBackground(true);
    label.adjustSize();
    trimblytest::writePicture(label, "kit-attributedText-noticeWithLink");
}
