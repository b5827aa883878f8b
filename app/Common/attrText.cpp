/*
 * Turns styled pieces into one string with attribute runs, and renders that through a Qt document.
 * Each non-empty piece contributes one run covering its text, and appending moves the incoming
 * runs behind those already there. fillDocument then walks the runs in order, inserting formatted
 * text and new blocks. Runs are positions in the shared string, so text and runs must change
 * together.
 */
#include "Common/attrText.h"

#include <QColor>
#include <QFont>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

AttributedString::AttributedString(const QString& string, const Attributes& attributes) : m_string(string) {
    // An empty text gets no run, so its attributes are dropped.
    if (!string.isEmpty()) {
        m_runs.push_back(Run{0, length(), attributes});
    }
}

Attributes AttributedString::attributesAt(int index) const {
    for (const Run& run : m_runs) {
        if (index >= run.start && index < run.start + run.length) {
            return run.attributes;
        }
    }
    return {};
}

void AttributedString::append(const AttributedString& other) {
    // Taken before the string grows, because the other text will begin here: appending "cd" to
    // "ab" moves its run from start 0 to 2. Neighbouring runs with equal attributes are not
    // merged.
    const int offset = length();
    m_string += other.m_string;
    for (Run run : other.m_runs) {
        run.start += offset;
        m_runs.push_back(std::move(run));
    }
}

// The division into runs counts too: "ab" as one run differs from "a" and "b" appended with the
// same attributes.
bool AttributedString::operator==(const AttributedString& other) const {
    if (m_string != other.m_string || m_runs.size() != other.m_runs.size()) {
        return false;
    }
    for (size_t i = 0; i < m_runs.size(); ++i) {
        const Run& a = m_runs[i];
        const Run& b = other.m_runs[i];
        if (a.start != b.start || a.length != b.length || a.attributes != b.attributes) {
            return false;
        }
    }
    return true;
}

void AttributedString::fillDocument(QTextDocument& document) const {
    document.clear();
    QTextCursor cursor(&document);
    bool firstBlock = true;
    for (const Run& run : m_runs) {
        QTextCharFormat format;
        const Attributes& a = run.attributes;
        if (a.contains(NSFontAttributeName)) {
            format.setFont(a.value(NSFontAttributeName).value<QFont>());
        }
        if (a.contains(NSForegroundColorAttributeName)) {
            format.setForeground(a.value(NSForegroundColorAttributeName).value<QColor>());
        }
        if (a.contains(NSBackgroundColorAttributeName)) {
            format.setBackground(a.value(NSBackgroundColorAttributeName).value<QColor>());
        }
        if (a.value(NSUnderlineStyleAttributeName).toInt() != 0) {
            format.setFontUnderline(true);
        }
        if (a.contains(NSUnderlineColorAttributeName)) {
            format.setUnderlineColor(a.value(NSUnderlineColorAttributeName).value<QColor>());
        }
        if (a.contains(NSLinkAttributeName)) {
            format.setAnchor(true);
            format.setAnchorHref(a.value(NSLinkAttributeName).toUrl().toString());
        }
        const bool hasParagraph = a.contains(NSParagraphStyleAttributeName);
        const QTextBlockFormat paragraph = a.value(NSParagraphStyleAttributeName).value<QTextBlockFormat>();
        // Line breaks start new paragraphs; a run's paragraph style applies to
        // the paragraphs it starts or holds.
        const QStringList lines = m_string.mid(run.start, run.length).split(QLatin1Char('\n'));
        // "a\nb" gives two parts and one new block. "a\n" ends in an empty part, which leaves the
        // cursor at the start of a block that the next run can still style.
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (i > 0) {
                // The default format is passed explicitly, since insertBlock() without one would
                // carry over the previous block's format.
                cursor.insertBlock(hasParagraph ? paragraph : QTextBlockFormat());
            } else if (hasParagraph && (firstBlock || cursor.atBlockStart())) {
                cursor.setBlockFormat(paragraph);
            }
            cursor.insertText(lines[i], format);
            firstBlock = false;
        }
    }
}

QString AttributedString::toHtml() const {
    QTextDocument document;
    fillDocument(document);
    return document.toHtml();
}

AttrText Component::addingAttributes(const Attributes& added) const {
    Attributes merged = attributes();
    for (auto it = added.cbegin(); it != added.cend(); ++it) {
        // Replaces the value of an existing key, so added attributes win, even over the link
        // attribute of a Link.
        merged.insert(it.key(), it.value());
    }
    return AttrText(string(), merged);
}

Link::Link(QString string, QUrl url, Attributes attributes)
    : m_string(std::move(string)), m_url(std::move(url)), m_attributes(std::move(attributes)) {
    // Reads the member, as the parameter has already been moved from.
    m_attributes.insert(NSLinkAttributeName, m_url);
}

AttributedString NSAttributedStringBuilder(const std::vector<const Component*>& pieces) {
    AttributedString result;
    for (const Component* piece : pieces) {
        if (piece) {
            result.append(piece->attributedString());
        }
    }
    return result;
}
