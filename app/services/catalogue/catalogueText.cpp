/*
 * Counts and cuts text at grapheme boundaries and builds the search box's limit and its
 * send-or-not decision on that.
 */
#include "services/catalogue/catalogueText.h"

#include <QTextBoundaryFinder>

#include "services/identity/commonTool.h"

namespace CatalogueText {

int graphemeCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    // The finder starts at position 0 and returns -1 once past the end, so each step is one
    // character and empty text counts 0.
    while (finder.toNextBoundary() != -1) {
        ++count;
    }
    return count;
}

QString leftGraphemes(const QString& text, int count) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int i = 0; i < count; ++i) {
        const qsizetype next = finder.toNextBoundary();
        // Text with fewer characters than asked for comes back whole.
        if (next == -1) {
            return text;
        }
        end = next;
    }
    return text.left(end);
}

QString limitSearchText(const QString& text) {
    return graphemeCount(text) > kSearchLimit ? leftGraphemes(text, kSearchLimit) : text;
}

bool isSearchable(const QString& text) {
    if (text.isEmpty() || CommonTool::isSymbolsOnly(text)) {
        return false;
    }
    // The unsupported-text test applies to a lone character; longer text goes through even if it
    // contains such characters.
    return !(graphemeCount(text) == 1 && CommonTool::isUnsupportedText(text));
}

}  // namespace CatalogueText
