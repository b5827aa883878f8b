// Text and link pieces, their attribute merge and the builder that joins them.
#include <gtest/gtest.h>

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "Common/attrComponent.h"
#include "Common/hexColor.h"
#include "tests/app/support/widgetPicture.h"

using namespace trimbly;

namespace {

// Sized in pixels, so the text measures the same whatever the logical DPI. Equal arguments give
// equal fonts, which the attribute comparisons depend on.
QFont sized(int pixels, bool bold = false) {
    QFont font;
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

// Each call allocates a new style, so a test that checks whether a piece kept its style must hold
// on to the ref it passed in.
ParagraphStyleRef spacing(double after) {
    auto style = std::make_shared<ParagraphStyle>();
    style->paragraphSpacing = after;
    return style;
}

// A missing key ends as an empty ref, not as an error, so a match with a real ref also proves that
// the key is there.
ParagraphStyleRef styleOf(const Attributes& attributes) {
    return attributes.value(AttributeKey::paragraphStyle).value<ParagraphStyleRef>();
}

// Inserts at the document's start; the document has to be empty for its block count to be that of
// the text alone.
void fill(QTextDocument& document, const AttributedString& text) {
    QTextCursor cursor(&document);
    text.insertInto(cursor);
}

}  // namespace

TEST(AttrText, NewValuesWinAndOldKeysStay) {
    const QFont f = sized(12);
    const QFont g = sized(14, true);
    const AttrText piece("Hello", {{AttributeKey::font, f}});
    // The font key is in both sets and the colour key only in the new one: g replaces f, the
    // colour joins it, and two entries come out, not three.
    const AttrText merged =
        piece.addingAttributes({{AttributeKey::font, g}, {AttributeKey::foregroundColor, QColor(Qt::red)}});
    EXPECT_EQ(merged.string(), "Hello");
    EXPECT_EQ(merged.attributes(),
              (Attributes{{AttributeKey::font, g}, {AttributeKey::foregroundColor, QColor(Qt::red)}}));
    EXPECT_EQ(piece.attributes(), (Attributes{{AttributeKey::font, f}}));  // the piece itself is unchanged

    const AttrText coloured("Hi", {{AttributeKey::foregroundColor, QColor(Qt::blue)}});
    EXPECT_EQ(coloured.addingAttributes({}).attributes(), coloured.attributes());
    EXPECT_TRUE(AttrText("plain").attributes().isEmpty());
}

TEST(Link, AlwaysLinksToItsOwnAddressAndStaysALinkWhenStyled) {
    const QUrl own("https://example.org/privacy");
    // The attributes name a different address from the url argument, and the url argument has to
    // win over that link entry.
    const Link link("privacy notice", own, {{AttributeKey::link, QUrl("https://example.org/other")}});
    EXPECT_EQ(link.attributes().value(AttributeKey::link).toUrl(), own);
    EXPECT_EQ(link.attributedString().attributesAt(0).value(AttributeKey::link).toUrl(), own);

    const ParagraphStyleRef paragraph = spacing(5);
    // The result has to be a Link again, not a bare text piece, or url() would be lost after the
    // first styling call.
    const Link styled =
        link.addingAttributes({{AttributeKey::paragraphStyle, QVariant::fromValue(paragraph)}});
    EXPECT_EQ(styled.string(), "privacy notice");
    EXPECT_EQ(styled.url(), own);
    EXPECT_EQ(styled.attributes().value(AttributeKey::link).toUrl(), own);
    EXPECT_EQ(styleOf(styled.attributes()), paragraph);
    // A link given another address among new attributes still links to its own.
    EXPECT_EQ(link.attribute(AttributeKey::link, QUrl("https://example.org/other"))
                  .attributes()
                  .value(AttributeKey::link)
                  .toUrl(),
              own);
    EXPECT_EQ(Link("x", own).attributes().size(), 1);
}

TEST(NSAttributedStringBuilder, JoinsPiecesInOrderWithoutSpreadingAttributes) {
    EXPECT_EQ(NSAttributedStringBuilder::build().length(), 0);
    EXPECT_EQ(NSAttributedStringBuilder::build(QList<AttrText>{}).length(), 0);

    const AttributedString ab = NSAttributedStringBuilder::build(
        AttrText("A", {{AttributeKey::foregroundColor, QColor(Qt::red)}}), AttrText("B"));
    EXPECT_EQ(ab.string(), "AB");
    EXPECT_EQ(ab.attributesAt(0).value(AttributeKey::foregroundColor).value<QColor>(), QColor(Qt::red));
    EXPECT_TRUE(ab.attributesAt(1).isEmpty());
    // The text is two units long, so index 2 is just past its end; asking there gives an empty
    // set.
    EXPECT_TRUE(ab.attributesAt(2).isEmpty());

    // The chain the screens write: text, then font, colour and spacing, then a
    // link; the earlier piece keeps its own attributes.
    const AttrText lead = AttrText("Before your first acceleration, read the ")
                              .font(sized(13))
                              .foregroundColor(hexColor("#DFECFD", 0.6))
                              .paragraphSpacing(5, 0);
    const Link notice(
        "privacy notice", QUrl("https://example.org/privacy"),
        {{AttributeKey::font, sized(13, true)}, {AttributeKey::foregroundColor, hexColor("#34D178", 1)}});
    const AttrText tail(
        ".\nIt says what the accelerator sends and keeps.",
        {{AttributeKey::font, sized(13)}, {AttributeKey::foregroundColor, hexColor("#DFECFD", 0.6)}});
    const AttributedString text = NSAttributedStringBuilder::build(lead, notice, tail);
    // The lead and the tail have the same font and colour, but the link stands between them, so
    // three runs remain.
    ASSERT_EQ(text.runs().size(), 3);
    EXPECT_EQ(text.runs()[1].start, lead.string().size());
    EXPECT_FALSE(text.attributesAt(0).contains(AttributeKey::link));
    EXPECT_TRUE(text.attributesAt(static_cast<int>(lead.string().size())).contains(AttributeKey::link));
    EXPECT_FALSE(text.attributesAt(text.length() - 1).contains(AttributeKey::paragraphStyle));

    QTextDocument document;
    fill(document, text);
    // The newline in the tail splits the document after the full stop that follows the link. The
    // first block holds the lead, the link and that full stop; the lead's spacing of 5 becomes its
    // bottom margin though the other two carry no paragraph style.
    EXPECT_EQ(document.blockCount(), 2);
    EXPECT_DOUBLE_EQ(document.firstBlock().blockFormat().bottomMargin(), 5);
    const QString html = document.toHtml();
    EXPECT_TRUE(html.contains("href=\"https://example.org/privacy\""));

    QLabel label;
    label.setTextFormat(Qt::RichText);
    label.setText(html);
    label.setWordWrap(true);
    label.setFixedWidth(320);
    label.setContentsMargins(16, 12, 16, 12);
    QPalette dark = label.palette();
    dark.setColor(QPalette::Window, hexColor("#141414", 1));
    label.setPalette(dark);
    label.setAutoFillBackground(true);
    // Comes after the fixed width and the margins: with 320 across and 16 taken at each side, the
    // text wraps at 288, and the height follows from that.
    label.adjustSize();
    trimblytest::writePicture(label, "kit-attributedText-noticeWithLink");
}
