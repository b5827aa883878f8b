// Styled texts written as a sequence of components, each a text with its own
// attributes, joined by NSAttributedStringBuilder into one AttributedString.
// Modifiers (font, colours, paragraph settings, ...) never change the component
// they are called on: each returns a new AttrText (a Link, for a Link) with the attribute merged in,
// new values winning. Attribute keys are the text system's names
// (AttributeKey::font is "NSFont", ...); values are QFont, QColor, reals,
// integers, Shadow, ParagraphStyleRef and, for links, QUrl.
#pragma once

#include <QColor>
#include <QFont>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QPointF>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <memory>
#include <optional>
#include <utility>

class QTextCursor;

namespace trimbly {

using Attributes = QMap<QString, QVariant>;

namespace AttributeKey {
inline const QString font = QStringLiteral("NSFont");
inline const QString foregroundColor = QStringLiteral("NSColor");
inline const QString backgroundColor = QStringLiteral("NSBackgroundColor");
inline const QString baselineOffset = QStringLiteral("NSBaselineOffset");
inline const QString expansion = QStringLiteral("NSExpansion");
inline const QString kern = QStringLiteral("NSKern");
inline const QString ligature = QStringLiteral("NSLigature");
inline const QString obliqueness = QStringLiteral("NSObliqueness");
inline const QString shadow = QStringLiteral("NSShadow");
inline const QString strikethroughStyle = QStringLiteral("NSStrikethrough");
inline const QString strikethroughColor = QStringLiteral("NSStrikethroughColor");
inline const QString underlineStyle = QStringLiteral("NSUnderline");
inline const QString underlineColor = QStringLiteral("NSUnderlineColor");
inline const QString strokeWidth = QStringLiteral("NSStrokeWidth");
inline const QString strokeColor = QStringLiteral("NSStrokeColor");
inline const QString textEffect = QStringLiteral("NSTextEffect");
inline const QString writingDirection = QStringLiteral("NSWritingDirection");
inline const QString verticalGlyphForm = QStringLiteral("CTVerticalForms");
inline const QString paragraphStyle = QStringLiteral("NSParagraphStyle");
inline const QString link = QStringLiteral("NSLink");
}  // namespace AttributeKey

struct Shadow {
    QColor color;
    double blurRadius = 0;
    QPointF offset;
};

struct TextTab {
    Qt::Alignment alignment = Qt::AlignLeft;
    double location = 0;
};

enum class LineBreakMode {
    byWordWrapping = 0,
    byCharWrapping,
    byClipping,
    byTruncatingHead,
    byTruncatingTail,
    byTruncatingMiddle
};

// Paragraph settings with the text system's defaults. A ParagraphStyle held in
// attributes is treated as immutable; a MutableParagraphStyle is changed in
// place by the paragraph modifiers, so every component holding it sees it.
class ParagraphStyle {
  public:
    virtual ~ParagraphStyle() = default;

    Qt::Alignment alignment = Qt::AlignLeft;
    double lineSpacing = 0;
    double paragraphSpacing = 0;
    double paragraphSpacingBefore = 0;
    double firstLineHeadIndent = 0;
    double headIndent = 0;
    double tailIndent = 0;
    LineBreakMode lineBreakMode = LineBreakMode::byWordWrapping;
    double lineHeightMultiple = 0;
    double maximumLineHeight = 0;
    double minimumLineHeight = 0;
    int baseWritingDirection = -1;  // natural
    float hyphenationFactor = 0;
    float tighteningFactorForTruncation = 0.05f;
    bool allowsDefaultTighteningForTruncation = false;
    QList<TextTab> tabStops = defaultTabStops();
    double defaultTabInterval = 0;
    QVariantList textBlocks;
    QVariantList textLists;
    int headerLevel = 0;

    // Twelve left tabs, 28 points apart.
    static QList<TextTab> defaultTabStops();
};

class MutableParagraphStyle : public ParagraphStyle {
  public:
    MutableParagraphStyle() = default;
    explicit MutableParagraphStyle(const ParagraphStyle& other) : ParagraphStyle(other) {}
};

using ParagraphStyleRef = std::shared_ptr<ParagraphStyle>;

enum class Ligature { none = 0, defaultLigature = 1, all = 2 };
// The ligature of a raw value; none for 3 and above (or below 0).
std::optional<Ligature> ligatureFromRawValue(int raw);

// A text with attributes over runs of it.
class AttributedString {
  public:
    struct Run {
        int start = 0;
        int length = 0;
        Attributes attributes;
    };

    AttributedString() = default;
    AttributedString(const QString& string, const Attributes& attributes);

    const QString& string() const { return m_string; }
    int length() const { return static_cast<int>(m_string.size()); }
    bool isEmpty() const { return m_string.isEmpty(); }
    const QList<Run>& runs() const { return m_runs; }
    // The attributes of the character at index (empty outside the text).
    Attributes attributesAt(int index) const;

    void append(const AttributedString& other);
    // Sets one attribute over the whole text, replacing its earlier values.
    void setAttribute(const QString& key, const QVariant& value);

    // Inserts the text at the cursor with character and paragraph formats made
    // from its attributes. Link runs take `linkAttributes` (font, colour) first.
    void insertInto(QTextCursor& cursor, const Attributes& linkAttributes = {}) const;

  private:
    QString m_string;
    QList<Run> m_runs;
};

class AttrText;

// The protocol of all components.
class Component {
  public:
    virtual ~Component() = default;
    virtual QString string() const = 0;
    virtual Attributes attributes() const = 0;
    // The string with the attributes over its whole length.
    virtual AttributedString attributedString() const;

    // The component's text with the attributes merged in, new values winning.
    AttrText addingAttributes(const Attributes& added) const;

    AttrText attribute(const QString& key, const QVariant& value) const;
    AttrText font(const QFont& font) const;
    AttrText foregroundColor(const QColor& colour) const;
    AttrText backgroundColor(const QColor& colour) const;
    AttrText baselineOffset(double offset) const;
    AttrText expansion(double expansion) const;
    AttrText kerning(double kern) const;
    AttrText ligature(Ligature ligature) const;
    AttrText obliqueness(float obliqueness) const;
    AttrText shadow(const QColor& colour, double radius, double x, double y) const;
    AttrText strikethrough(int style, const std::optional<QColor>& colour = std::nullopt) const;
    AttrText underline(int style, const std::optional<QColor>& colour = std::nullopt) const;
    AttrText stroke(double width, const std::optional<QColor>& colour = std::nullopt) const;
    AttrText textEffect(const QString& effect) const;
    AttrText writingDirection(int direction) const;
    AttrText verticalGlyphForm() const;
    AttrText paragraphStyle(const ParagraphStyleRef& style) const;

    AttrText alignment(Qt::Alignment alignment) const;
    AttrText lineSpacing(double spacing) const;
    AttrText paragraphSpacing(double spacing, double before) const;
    AttrText firstLineHeadIndent(double indent) const;
    AttrText headIndent(double indent) const;
    AttrText tailIndent(double indent) const;
    AttrText lineBreakMode(LineBreakMode mode) const;
    AttrText lineHeight(double multiple, double maximum, double minimum) const;
    AttrText baseWritingDirection(int direction) const;
    AttrText hyphenationFactor(float factor) const;
    AttrText tighteningFactorForTruncation(float factor) const;
    AttrText allowsDefaultTighteningForTruncation() const;
    AttrText tabStops(const QList<TextTab>& stops, double defaultInterval) const;
    AttrText textBlocks(const QVariantList& blocks) const;
    AttrText textLists(const QVariantList& lists) const;
    AttrText headerLevel(int level) const;

    // The paragraph style the paragraph modifiers change: the held mutable
    // style itself, a mutable copy of a held immutable one, or a new one.
    std::shared_ptr<MutableParagraphStyle> mutableParagraphStyle() const;

  private:
    template <typename Change>
    AttrText withParagraph(Change change) const;
};

class AttrText : public Component {
  public:
    AttrText() = default;
    explicit AttrText(const QString& string, const Attributes& attributes = {})
        : m_string(string), m_attributes(attributes) {}
    QString string() const override { return m_string; }
    Attributes attributes() const override { return m_attributes; }

  private:
    QString m_string;
    Attributes m_attributes;
};

// A text that links to an address: its attributes always hold the link.
// Its modifiers give a Link to the same address with the attribute merged in.
class Link : public Component {
  public:
    Link(const QString& string, const QUrl& url, const Attributes& attributes = {});
    QString string() const override { return m_string; }
    Attributes attributes() const override { return m_attributes; }
    QUrl url() const { return m_url; }
    Link addingAttributes(const Attributes& added) const {
        return relinked(Component::addingAttributes(added));
    }

#define TRIMBLY_LINK_MODIFIER(name)                                    \
    template <typename... Args>                                        \
    Link name(Args&&... args) const {                                  \
        return relinked(Component::name(std::forward<Args>(args)...)); \
    }
    TRIMBLY_LINK_MODIFIER(attribute)
    TRIMBLY_LINK_MODIFIER(font)
    TRIMBLY_LINK_MODIFIER(foregroundColor)
    TRIMBLY_LINK_MODIFIER(backgroundColor)
    TRIMBLY_LINK_MODIFIER(baselineOffset)
    TRIMBLY_LINK_MODIFIER(expansion)
    TRIMBLY_LINK_MODIFIER(kerning)
    TRIMBLY_LINK_MODIFIER(ligature)
    TRIMBLY_LINK_MODIFIER(obliqueness)
    TRIMBLY_LINK_MODIFIER(shadow)
    TRIMBLY_LINK_MODIFIER(strikethrough)
    TRIMBLY_LINK_MODIFIER(underline)
    TRIMBLY_LINK_MODIFIER(stroke)
    TRIMBLY_LINK_MODIFIER(textEffect)
    TRIMBLY_LINK_MODIFIER(writingDirection)
    TRIMBLY_LINK_MODIFIER(verticalGlyphForm)
    TRIMBLY_LINK_MODIFIER(paragraphStyle)
    TRIMBLY_LINK_MODIFIER(alignment)
    TRIMBLY_LINK_MODIFIER(lineSpacing)
    TRIMBLY_LINK_MODIFIER(paragraphSpacing)
    TRIMBLY_LINK_MODIFIER(firstLineHeadIndent)
    TRIMBLY_LINK_MODIFIER(headIndent)
    TRIMBLY_LINK_MODIFIER(tailIndent)
    TRIMBLY_LINK_MODIFIER(lineBreakMode)
    TRIMBLY_LINK_MODIFIER(lineHeight)
    TRIMBLY_LINK_MODIFIER(baseWritingDirection)
    TRIMBLY_LINK_MODIFIER(hyphenationFactor)
    TRIMBLY_LINK_MODIFIER(tighteningFactorForTruncation)
    TRIMBLY_LINK_MODIFIER(allowsDefaultTighteningForTruncation)
    TRIMBLY_LINK_MODIFIER(tabStops)
    TRIMBLY_LINK_MODIFIER(textBlocks)
    TRIMBLY_LINK_MODIFIER(textLists)
    TRIMBLY_LINK_MODIFIER(headerLevel)
#undef TRIMBLY_LINK_MODIFIER

  private:
    Link relinked(const AttrText& styled) const {
        return Link(m_string, m_url, styled.attributes());
    }

    QString m_string;
    QUrl m_url;
    Attributes m_attributes;
};

// Plain components with a fixed text and no attributes.
class Empty : public Component {
  public:
    QString string() const override { return {}; }
    Attributes attributes() const override { return {}; }
};
class Space : public Component {
  public:
    QString string() const override { return QStringLiteral(" "); }
    Attributes attributes() const override { return {}; }
};
class LineBreak : public Component {
  public:
    QString string() const override { return QStringLiteral("\n"); }
    Attributes attributes() const override { return {}; }
};

// Joins components in the order given; each keeps its own attributes.
class NSAttributedStringBuilder {
  public:
    template <typename... Components>
    static AttributedString build(const Components&... components) {
        AttributedString result;
        (result.append(static_cast<const Component&>(components).attributedString()), ...);
        return result;
    }
    static AttributedString build(const QList<AttrText>& components);
};

}  // namespace trimbly

Q_DECLARE_METATYPE(trimbly::Shadow)
Q_DECLARE_METATYPE(trimbly::ParagraphStyleRef)
