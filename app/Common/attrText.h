// Styled texts written as a sequence of pieces, each a text with its own
// attributes, joined into one attributed string:
//
//   label->setText(NSAttributedStringBuilder(
//       AttrText("Read the ").addingAttributes({{NSForegroundColorAttributeName, grey}}),
//       Link("privacy notice", QUrl("https://example.org/privacy"), {})).toHtml());
//
// Attribute values are the Qt types of each kind: a QFont, a QColor, a QUrl for
// a link, a QTextBlockFormat for the paragraph style, an int for an underline
// style. Pieces are values: adding attributes never changes a piece, it gives a
// new one.
#pragma once

#include <QMap>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <vector>

class QTextDocument;

inline const QString NSFontAttributeName = QStringLiteral("NSFont");
inline const QString NSForegroundColorAttributeName = QStringLiteral("NSColor");
inline const QString NSBackgroundColorAttributeName = QStringLiteral("NSBackgroundColor");
inline const QString NSLinkAttributeName = QStringLiteral("NSLink");
inline const QString NSParagraphStyleAttributeName = QStringLiteral("NSParagraphStyle");
inline const QString NSUnderlineStyleAttributeName = QStringLiteral("NSUnderline");
inline const QString NSUnderlineColorAttributeName = QStringLiteral("NSUnderlineColor");

using Attributes = QMap<QString, QVariant>;

// A text with runs of attributes; appending never lets attributes spread from
// one run into the next.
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
    const std::vector<Run>& runs() const { return m_runs; }
    // The attributes of the character at `index` (none outside the text).
    Attributes attributesAt(int index) const;

    void append(const AttributedString& other);

    // The text as a rich-text document (fonts, colours, links, paragraph
    // styles), ready for a label or a text view.
    void fillDocument(QTextDocument& document) const;
    QString toHtml() const;

    bool operator==(const AttributedString& other) const;

  private:
    QString m_string;
    std::vector<Run> m_runs;
};

class AttrText;

// What every piece has.
class Component {
  public:
    virtual ~Component() = default;
    virtual QString string() const = 0;
    virtual Attributes attributes() const = 0;
    // The piece's text with its attributes over the whole of it.
    virtual AttributedString attributedString() const { return AttributedString(string(), attributes()); }
    // A text piece with this piece's text and its attributes merged with
    // `added`: new values win, keys only in the old attributes stay.
    AttrText addingAttributes(const Attributes& added) const;
};

class AttrText : public Component {
  public:
    explicit AttrText(QString string, Attributes attributes = {})
        : m_string(std::move(string)), m_attributes(std::move(attributes)) {}
    QString string() const override { return m_string; }
    Attributes attributes() const override { return m_attributes; }

  private:
    QString m_string;
    Attributes m_attributes;
};

// A text that links to `url`: its attributes always hold the link attribute
// with that address, replacing any link given with the other attributes.
class Link : public Component {
  public:
    Link(QString string, QUrl url, Attributes attributes = {});
    QString string() const override { return m_string; }
    QUrl url() const { return m_url; }
    Attributes attributes() const override { return m_attributes; }

  private:
    QString m_string;
    QUrl m_url;
    Attributes m_attributes;
};

// Joins pieces, in order, into one mutable attributed string.
AttributedString NSAttributedStringBuilder(const std::vector<const Component*>& pieces);

template <typename... Pieces>
AttributedString NSAttributedStringBuilder(const Pieces&... pieces) {
    return NSAttributedStringBuilder(
        std::vector<const Component*>{static_cast<const Component*>(&pieces)...});
}
