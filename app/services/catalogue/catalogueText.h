#pragma once

#include <QString>

// Text rules of the catalogue's search box, counted in user-perceived
// characters (an emoji with its modifiers is one), never in UTF-16 units.
namespace CatalogueText {

inline constexpr int kSearchLimit = 20;

int graphemeCount(const QString& text);
QString leftGraphemes(const QString& text, int count);
// The search field's text after its limit.
QString limitSearchText(const QString& text);
// Whether a search for this text goes to the service: not for an empty
// text, one of punctuation and blanks only, or a single unsupported character.
bool isSearchable(const QString& text);

}  // namespace CatalogueText
