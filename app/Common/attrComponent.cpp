/*
 * Builds styled text in steps. A modifier copies a component's attributes, changes some entries
 * and returns a new component; build() joins components into one AttributedString, whose runs
 * insertInto() turns into Qt character and block formats at a cursor. Attributes stay a plain map
 * from key to value until that last step, and only the keys read there affect the inserted text.
 * Paragraph settings differ from the rest: the map holds a shared pointer to them, so copying the
 * map does not copy the style.
 */
#include "Common/attrComponent.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace trimbly {

QList<TextTab> ParagraphStyle::defaultTabStops() {
    QList<TextTab> stops;
    for (int i = 1; i <= 12; ++i) {
        stops.append(TextTab{Qt::AlignLeft, 28.0 * i});
    }
    return stops;
}

std::optional<Ligature> ligatureFromRawValue(int raw) {
    if (raw < 0 || raw > 2) {
        return std::nullopt;
    }
    return static_cast<Ligature>(raw);
}

// --- AttributedString ---

AttributedString::AttributedString(const QString& string, const Attributes& attributes) : m_string(string) {
    // An empty text gets no run, so its attributes are dropped and appending it elsewhere adds
    // nothing.
    if (!string.isEmpty()) {
        m_runs.append(Run{0, static_cast<int>(string.size()), attributes});
    }
}

Attributes AttributedString::attributesAt(int index) const {
    for (const Run& run : m_runs) {
        // Runs are half-open: with runs of length 3 at 0 and of length 2 at 3, index 3 belongs to
        // the second, and index 5 gives the empty map.
        if (index >= run.start && index < run.start + run.length) {
            return run.attributes;
        }
    }
    return {};
}

void AttributedString::append(const AttributedString& other) {
    // Taken before the text grows, since it is the shift for the added runs. Appending "de" to
    // "abc" moves a run from start 0 to start 3. Each run is copied first, so the other string
    // keeps its own positions.
    const int offset = length();
    m_string += other.m_string;
    for (Run run : other.m_runs) {
        run.start += offset;
        m_runs.append(run);
    }
}

// Writes into the existing runs only. On an empty text there are none, so nothing is remembered
// for text appended later.
void AttributedString::setAttribute(const QString& key, const QVariant& value) {
    for (Run& run : m_runs) {
        run.attributes.insert(key, value);
    }
}

namespace {

QTextCharFormat charFormat(const Attributes& attributes, const Attributes& linkAttributes) {
    // Link attributes are laid over a copy, so they win over the run's own font or colour here
    // while the stored run stays unchanged.
    Attributes effective = attributes;
    if (attributes.contains(AttributeKey::link)) {
        for (auto it = linkAttributes.begin(); it != linkAttributes.end(); ++it) {
            effective.insert(it.key(), it.value());
        }
    }
    QTextCharFormat format;
    // A missing key gives an invalid QVariant, which cannot convert, so that property stays unset
    // in the format instead of being set to a default font. The colours below work the same way.
    if (const QVariant v = effective.value(AttributeKey::font); v.canConvert<QFont>()) {
        format.setFont(v.value<QFont>());
    }
    if (const QVariant v = effective.value(AttributeKey::foregroundColor); v.canConvert<QColor>()) {
        format.setForeground(v.value<QColor>());
    }
    if (const QVariant v = effective.value(AttributeKey::backgroundColor); v.canConvert<QColor>()) {
        format.setBackground(v.value<QColor>());
    }
    // A missing style reads as 0, meaning no underline. Any other number gives the same plain
    // underline, and an underline colour without a style has no effect.
    if (effective.value(AttributeKey::underlineStyle).toInt() != 0) {
        format.setFontUnderline(true);
        if (const QVariant v = effective.value(AttributeKey::underlineColor); v.canConvert<QColor>()) {
            format.setUnderlineColor(v.value<QColor>());
        }
    }
    if (effective.value(AttributeKey::strikethroughStyle).toInt() != 0) {
        format.setFontStrikeOut(true);
    }
    // Tests for the key, not for a nonzero value, so an explicit 0 is written too. The spacing
    // type is set because Qt otherwise reads the number as a percentage.
    if (effective.contains(AttributeKey::kern)) {
        format.setFontLetterSpacingType(QFont::AbsoluteSpacing);
        format.setFontLetterSpacing(effective.value(AttributeKey::kern).toDouble());
    }
    if (const QVariant v = effective.value(AttributeKey::link); v.isValid()) {
        format.setAnchor(true);
        format.setAnchorHref(v.toUrl().toString());
    }
    return format;
}

QTextBlockFormat blockFormat(const ParagraphStyle& style) {
    QTextBlockFormat format;
    format.setAlignment(style.alignment);
    format.setTopMargin(style.paragraphSpacingBefore);
    format.setBottomMargin(style.paragraphSpacing);
    // Qt measures the text indent from the left margin, while firstLineHeadIndent counts from the
    // same edge as headIndent. With 20 and 8 the margin is 8 and the indent 12, so the first line
    // starts at 20. With 0 and 16 the indent is -16, a hanging first line.
    format.setTextIndent(style.firstLineHeadIndent - style.headIndent);
    format.setLeftMargin(style.headIndent);
    // A block format holds one line height rule, so a positive lineSpacing wins over the multiple.
    // The multiple becomes a percentage: 1.5 gives 150. With neither set, Qt's normal line height
    // stays.
    if (style.lineSpacing > 0) {
        format.setLineHeight(style.lineSpacing, QTextBlockFormat::LineDistanceHeight);
    } else if (style.lineHeightMultiple > 0) {
        format.setLineHeight(style.lineHeightMultiple * 100, QTextBlockFormat::ProportionalHeight);
    }
    format.setHeadingLevel(style.headerLevel);
    return format;
}

}  // namespace

void AttributedString::insertInto(QTextCursor& cursor, const Attributes& linkAttributes) const {
    for (const Run& run : m_runs) {
        // Noted before the insertion moves the cursor, to find the paragraph in which the run
        // starts.
        const int begin = cursor.position();
        cursor.insertText(m_string.mid(run.start, run.length), charFormat(run.attributes, linkAttributes));
        const QVariant paragraph = run.attributes.value(AttributeKey::paragraphStyle);
        const auto style = paragraph.value<ParagraphStyleRef>();
        // A run without a paragraph style leaves the block formats as they are; a missing key
        // reads as a null pointer.
        if (!style) {
            continue;
        }
        // The paragraph a run starts in takes the run's settings, as does
        // every paragraph the run begins further on.
        const QTextBlock last = cursor.document()->findBlock(cursor.position());
        // insertText() starts a new block at each newline, so "a\nb" touches two blocks and both
        // are formatted. The block format is replaced whole: where two styled runs share a
        // paragraph, the later one decides.
        for (QTextBlock block = cursor.document()->findBlock(begin); block.isValid(); block = block.next()) {
            // A second cursor does the formatting, so the caller's cursor stays at the end of the
            // inserted text for the next run.
            QTextCursor at(block);
            at.setBlockFormat(blockFormat(*style));
            if (block == last) {
                break;
            }
        }
    }
}

// --- Component ---

AttributedString Component::attributedString() const {
    return AttributedString(string(), attributes());
}

// The base of the other modifiers: they all end here, directly or through attribute(). The result
// is a plain AttrText, which Link wraps again to keep its own type.
AttrText Component::addingAttributes(const Attributes& added) const {
    Attributes merged = attributes();
    for (auto it = added.begin(); it != added.end(); ++it) {
        merged.insert(it.key(), it.value());
    }
    return AttrText(string(), merged);
}

AttrText Component::attribute(const QString& key, const QVariant& value) const {
    return addingAttributes({{key, value}});
}
AttrText Component::font(const QFont& font) const {
    return attribute(AttributeKey::font, font);
}
AttrText Component::foregroundColor(const QColor& colour) const {
    return attribute(AttributeKey::foregroundColor, colour);
}
AttrText Component::backgroundColor(const QColor& colour) const {
    return attribute(AttributeKey::backgroundColor, colour);
}
AttrText Component::baselineOffset(double offset) const {
    return attribute(AttributeKey::baselineOffset, offset);
}
AttrText Component::expansion(double expansion) const {
    return attribute(AttributeKey::expansion, expansion);
}
AttrText Component::kerning(double kern) const {
    return attribute(AttributeKey::kern, kern);
}
AttrText Component::ligature(Ligature ligature) const {
    return attribute(AttributeKey::ligature, static_cast<int>(ligature));
}
AttrText Component::obliqueness(float obliqueness) const {
    return attribute(AttributeKey::obliqueness, obliqueness);
}
AttrText Component::shadow(const QColor& colour, double radius, double x, double y) const {
    // Shadow is not a built-in QVariant type, so it needs fromValue() and the metatype declaration
    // in the header.
    return attribute(AttributeKey::shadow, QVariant::fromValue(Shadow{colour, radius, QPointF(x, y)}));
}
AttrText Component::strikethrough(int style, const std::optional<QColor>& colour) const {
    Attributes added{{AttributeKey::strikethroughStyle, style}};
    // The colour entry is written only when given, so an earlier one survives: underline(1, red)
    // followed by underline(2) keeps red. strikethrough() and stroke() follow the same rule.
    if (colour) {
        added.insert(AttributeKey::strikethroughColor, *colour);
    }
    return addingAttributes(added);
}
AttrText Component::underline(int style, const std::optional<QColor>& colour) const {
    Attributes added{{AttributeKey::underlineStyle, style}};
    if (colour) {
        added.insert(AttributeKey::underlineColor, *colour);
    }
    return addingAttributes(added);
}
AttrText Component::stroke(double width, const std::optional<QColor>& colour) const {
    Attributes added{{AttributeKey::strokeWidth, width}};
    if (colour) {
        added.insert(AttributeKey::strokeColor, *colour);
    }
    return addingAttributes(added);
}
AttrText Component::textEffect(const QString& effect) const {
    return attribute(AttributeKey::textEffect, effect);
}
AttrText Component::writingDirection(int direction) const {
    return attribute(AttributeKey::writingDirection, direction);
}
AttrText Component::verticalGlyphForm() const {
    return attribute(AttributeKey::verticalGlyphForm, 1);
}
AttrText Component::paragraphStyle(const ParagraphStyleRef& style) const {
    return attribute(AttributeKey::paragraphStyle, QVariant::fromValue(style));
}

std::shared_ptr<MutableParagraphStyle> Component::mutableParagraphStyle() const {
    const auto held = attributes().value(AttributeKey::paragraphStyle).value<ParagraphStyleRef>();
    // Casting a null pointer gives null, so a component without a style passes this test and the
    // next and gets a fresh default style.
    if (auto same = std::dynamic_pointer_cast<MutableParagraphStyle>(held)) {
        return same;
    }
    if (held) {
        return std::make_shared<MutableParagraphStyle>(*held);
    }
    return std::make_shared<MutableParagraphStyle>();
}

// Edits the style in place and then returns a new component holding that same object. In a chain,
// the first paragraph modifier creates or copies the style and the later ones change it, so an
// intermediate component that was kept shows the later changes too. To branch from a kept
// component, give one branch its own style through paragraphStyle() first.
template <typename Change>
AttrText Component::withParagraph(Change change) const {
    const std::shared_ptr<MutableParagraphStyle> style = mutableParagraphStyle();
    change(*style);
    // Cast back to the base pointer because QVariant stores the exact type, and the readers ask
    // for ParagraphStyleRef.
    return paragraphStyle(std::static_pointer_cast<ParagraphStyle>(style));
}

AttrText Component::alignment(Qt::Alignment alignment) const {
    return withParagraph([&](ParagraphStyle& s) { s.alignment = alignment; });
}
AttrText Component::lineSpacing(double spacing) const {
    return withParagraph([&](ParagraphStyle& s) { s.lineSpacing = spacing; });
}
AttrText Component::paragraphSpacing(double spacing, double before) const {
    return withParagraph([&](ParagraphStyle& s) {
        s.paragraphSpacing = spacing;
        s.paragraphSpacingBefore = before;
    });
}
AttrText Component::firstLineHeadIndent(double indent) const {
    return withParagraph([&](ParagraphStyle& s) { s.firstLineHeadIndent = indent; });
}
AttrText Component::headIndent(double indent) const {
    return withParagraph([&](ParagraphStyle& s) { s.headIndent = indent; });
}
AttrText Component::tailIndent(double indent) const {
    return withParagraph([&](ParagraphStyle& s) { s.tailIndent = indent; });
}
AttrText Component::lineBreakMode(LineBreakMode mode) const {
    return withParagraph([&](ParagraphStyle& s) { s.lineBreakMode = mode; });
}
// Writes all three values on each call, replacing earlier limits. blockFormat() uses the multiple
// only while lineSpacing is not above 0.
AttrText Component::lineHeight(double multiple, double maximum, double minimum) const {
    return withParagraph([&](ParagraphStyle& s) {
        s.lineHeightMultiple = multiple;
        s.maximumLineHeight = maximum;
        s.minimumLineHeight = minimum;
    });
}
AttrText Component::baseWritingDirection(int direction) const {
    return withParagraph([&](ParagraphStyle& s) { s.baseWritingDirection = direction; });
}
AttrText Component::hyphenationFactor(float factor) const {
    return withParagraph([&](ParagraphStyle& s) { s.hyphenationFactor = factor; });
}
AttrText Component::tighteningFactorForTruncation(float factor) const {
    return withParagraph([&](ParagraphStyle& s) { s.tighteningFactorForTruncation = factor; });
}
AttrText Component::allowsDefaultTighteningForTruncation() const {
    return withParagraph([&](ParagraphStyle& s) { s.allowsDefaultTighteningForTruncation = true; });
}
AttrText Component::tabStops(const QList<TextTab>& stops, double defaultInterval) const {
    return withParagraph([&](ParagraphStyle& s) {
        s.tabStops = stops;
        s.defaultTabInterval = defaultInterval;
    });
}
AttrText Component::textBlocks(const QVariantList& blocks) const {
    return withParagraph([&](ParagraphStyle& s) { s.textBlocks = blocks; });
}
AttrText Component::textLists(const QVariantList& lists) const {
    return withParagraph([&](ParagraphStyle& s) { s.textLists = lists; });
}
AttrText Component::headerLevel(int level) const {
    return withParagraph([&](ParagraphStyle& s) { s.headerLevel = level; });
}

Link::Link(const QString& string, const QUrl& url, const Attributes& attributes)
    : m_string(string), m_url(url), m_attributes(attributes) {
    // Inserted after the copy, so the address replaces any link already in the attributes. Link's
    // modifiers rebuild through this constructor, so even attribute() with the link key cannot
    // change the address.
    m_attributes.insert(AttributeKey::link, url);
}

// The form for a list put together at run time. Neighbouring components with equal attributes keep
// separate runs, and an empty list gives an empty text.
AttributedString NSAttributedStringBuilder::build(const QList<AttrText>& components) {
    AttributedString result;
    for (const AttrText& component : components) {
        result.append(component.attributedString());
    }
    return result;
}

}  // namespace trimbly
