// Styled texts: the modifiers' merge rules, the paragraph style's sharing
// rules, the builder's order, and the result laid out in a text document.
#include "Common/attrComponent.h"

#include <gtest/gtest.h>

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

using namespace trimbly;

namespace {
// Checks styled texts by reading their attribute maps back, then by laying one out in a
// QTextDocument. Modifiers return a new component carrying the merged attributes, which is why the
// tests chain them and can still inspect the earlier component afterwards. The paragraph style is
// the exception to plain copying, since it is held by reference and may be shared. This helper
// returns that reference, so the tests can compare identity as well as fields; without a paragraph
// style attribute it yields a default-constructed one, which must not be dereferenced.
ParagraphStyleRef styleOf(const Component& c) {
    return c.attributes().value(AttributeKey::paragraphStyle).value<ParagraphStyleRef>();
}
}  // namespace

TEST(AttributedString, CharacterModifiersMergeNewValuesWinning) {
    const QFont font(QStringLiteral("DejaVu Sans"), 14);
    const AttrText text =
        AttrText(QStringLiteral("hello")).font(font).foregroundColor(Qt::red).foregroundColor(Qt::blue);
    EXPECT_EQ(text.string(), QStringLiteral("hello"));
    EXPECT_EQ(text.attributes().value(AttributeKey::font).value<QFont>(), font);
    EXPECT_EQ(text.attributes().value(AttributeKey::foregroundColor).value<QColor>(), QColor(Qt::blue));
    // Two entries after three modifier calls: the second colour replaced the first under the same
    // key, beside the font.
    EXPECT_EQ(text.attributes().size(), 2);

    // With and without the optional colour.
    EXPECT_EQ(AttrText(QStringLiteral("u")).underline(1).attributes().keys(),
              QStringList{AttributeKey::underlineStyle});
    const Attributes both = AttrText(QStringLiteral("u")).underline(2, QColor(Qt::green)).attributes();
    EXPECT_EQ(both.value(AttributeKey::underlineStyle).toInt(), 2);
    EXPECT_EQ(both.value(AttributeKey::underlineColor).value<QColor>(), QColor(Qt::green));
    // Without a colour the stroke adds one entry. The strikethrough below is given one and adds
    // two, its style and its colour.
    EXPECT_EQ(AttrText(QStringLiteral("s")).stroke(3).attributes().size(), 1);
    EXPECT_EQ(AttrText(QStringLiteral("s")).strikethrough(1, QColor(Qt::red)).attributes().size(), 2);

    // One key each, with the documented value types.
    EXPECT_EQ(
        AttrText(QStringLiteral("l")).ligature(Ligature::all).attributes().value(AttributeKey::ligature),
        QVariant(2));
    // The modifier takes no argument here and stores the integer 1.
    EXPECT_EQ(
        AttrText(QStringLiteral("v")).verticalGlyphForm().attributes().value(AttributeKey::verticalGlyphForm),
        QVariant(1));
    // The stored type is checked, not the number: 0.25 is the same value as a float or a double,
    // so comparing values would miss a change of type.
    EXPECT_EQ(AttrText(QStringLiteral("o"))
                  .obliqueness(0.25f)
                  .attributes()
                  .value(AttributeKey::obliqueness)
                  .typeId(),
              QMetaType::Float);
    const Shadow shadow = AttrText(QStringLiteral("s"))
                              .shadow(Qt::black, 3, 1, -2)
                              .attributes()
                              .value(AttributeKey::shadow)
                              .value<Shadow>();
    EXPECT_EQ(shadow.color, QColor(Qt::black));
    EXPECT_EQ(shadow.blurRadius, 3);
    // The last two arguments of shadow() are the x and y offsets, so 1 and -2 end up in one point.
    EXPECT_EQ(shadow.offset, QPointF(1, -2));
    EXPECT_EQ(ligatureFromRawValue(1), Ligature::defaultLigature);
    // Raw values with no matching enumerator give an empty optional rather than an invalid
    // Ligature.
    EXPECT_FALSE(ligatureFromRawValue(3).has_value());
}

TEST(AttributedString, ParagraphStyleSharingRules) {
    // An immutable style held: left unchanged, a changed copy attached.
    auto frozen = std::make_shared<ParagraphStyle>();
    // Set before the style is attached, so that the changed copy can be seen to carry over
    // settings the modifier did not touch.
    frozen->alignment = Qt::AlignRight;
    const AttrText held = AttrText(QStringLiteral("p")).paragraphStyle(frozen);
    const AttrText spaced = held.lineSpacing(5);
    EXPECT_EQ(frozen->lineSpacing, 0);
    // Compares the references, not the fields: the result must hold a different object. Asserted,
    // because the checks below describe that copy.
    ASSERT_NE(styleOf(spaced), frozen);
    EXPECT_EQ(styleOf(spaced)->lineSpacing, 5);
    EXPECT_EQ(styleOf(spaced)->alignment, Qt::AlignRight);

    // Two paragraph modifiers: one style with both settings.
    const AttrText both = AttrText(QStringLiteral("p")).lineSpacing(5).alignment(Qt::AlignHCenter);
    // The second modifier has to start from the style the first one made. Starting from a new
    // style would lose the spacing of 5.
    EXPECT_EQ(styleOf(both)->lineSpacing, 5);
    EXPECT_EQ(styleOf(both)->alignment, Qt::AlignHCenter);

    // A mutable style is changed in place: every holder sees the change.
    auto shared = std::make_shared<MutableParagraphStyle>();
    const AttrText a = AttrText(QStringLiteral("a")).paragraphStyle(shared);
    const AttrText b = AttrText(QStringLiteral("b")).paragraphStyle(shared);
    // Called on a alone, yet b reports 12 below, because both hold the same mutable object and the
    // modifier writes into it.
    const AttrText changed = a.headIndent(12);
    EXPECT_EQ(styleOf(changed), shared);
    EXPECT_EQ(styleOf(b)->headIndent, 12);

    // Platform defaults on a new style.
    const auto fresh = styleOf(AttrText(QStringLiteral("n")).paragraphSpacing(5, 0));
    EXPECT_EQ(fresh->paragraphSpacing, 5);
    EXPECT_EQ(fresh->paragraphSpacingBefore, 0);
    EXPECT_EQ(fresh->tabStops.size(), 12);
    EXPECT_FLOAT_EQ(fresh->tighteningFactorForTruncation, 0.05f);
}

TEST(AttributedString, LinksAndTheBuilder) {
    const QUrl url(QStringLiteral("https://example.com/protocol.html"));
    const Link link(QStringLiteral("terms"), url,
                    {{AttributeKey::link, QUrl(QStringLiteral("https://other.example"))}});
    // The extra attributes carry a link of their own; the url argument wins over it.
    EXPECT_EQ(link.attributes().value(AttributeKey::link).toUrl(), url);
    // The modifier returns a Link, not a plain text, so url() is still available after styling.
    const Link styled = link.lineSpacing(5);
    EXPECT_EQ(styled.url(), url);
    EXPECT_EQ(styled.attributes().value(AttributeKey::link).toUrl(), url);
    EXPECT_EQ(styleOf(styled)->lineSpacing, 5);

    EXPECT_TRUE(NSAttributedStringBuilder::build().isEmpty());
    const AttrText first = AttrText(QStringLiteral("A")).foregroundColor(Qt::red);
    // Positions in the result: A is 0, B is 1, the space 2, the line break 3, and the link text
    // starts at 4. Empty() adds no character.
    const AttributedString joined = NSAttributedStringBuilder::build(first, AttrText(QStringLiteral("B")),
                                                                     Space(), LineBreak(), Empty(), styled);
    EXPECT_EQ(joined.string(), QStringLiteral("AB \nterms"));
    EXPECT_EQ(joined.attributesAt(0).value(AttributeKey::foregroundColor).value<QColor>(), QColor(Qt::red));
    // The colour belongs to the first component and must not run on into its neighbour.
    EXPECT_TRUE(joined.attributesAt(1).isEmpty());
    EXPECT_EQ(joined.attributesAt(4).value(AttributeKey::link).toUrl(), url);
    // The earlier component is left as it was.
    EXPECT_EQ(first.attributes().size(), 1);

    // Laid out: the link takes the link attributes' colour, paragraphs their spacing.
    QTextDocument document;
    QTextCursor cursor(&document);
    // The newline sits inside the first component, so its paragraph spacing applies to the first
    // block and the line spacing to the second.
    const AttributedString notice = NSAttributedStringBuilder::build(
        AttrText(QStringLiteral("line one\n")).foregroundColor(Qt::white).paragraphSpacing(5, 0),
        AttrText(QStringLiteral("see ")).lineSpacing(5), styled);
    // The second argument gives the attributes for link text. The link sets no colour itself, so
    // the green read back below comes from here.
    notice.insertInto(cursor, {{AttributeKey::foregroundColor, QColor(52, 209, 120)}});
    EXPECT_EQ(document.toPlainText(), QStringLiteral("line one\nsee terms"));
    EXPECT_EQ(document.firstBlock().blockFormat().bottomMargin(), 5);
    const QTextBlock second = document.firstBlock().next();
    EXPECT_EQ(second.blockFormat().lineHeight(), 5);
    QTextCursor at(second);
    // QTextCursor::charFormat describes the character before the cursor. In the second block "see
    // " fills offsets 0 to 3, so position 6 reads offset 5, the second letter of the link.
    at.setPosition(second.position() + 6);
    EXPECT_EQ(at.charFormat().anchorHref(), url.toString());
    EXPECT_EQ(at.charFormat().foreground().color(), QColor(52, 209, 120));
}
