#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace zvproxy::xpc {

// The deepest nesting of arrays and objects taken from a peer. The documents
// of the helper protocol nest a handful of levels; the limit keeps every later
// walk of a value (copying, writing, freeing, all recursive) far from the end
// of a thread's stack.
constexpr size_t kMaxJsonDepth = 64;

// Parses a JSON text that came from outside: the nesting is checked first, in
// one pass without recursion, and the parse itself is iterative. False with a
// short reason ("JSON nested deeper than 64 levels", "invalid JSON at byte 7:
// ...") when the text is refused; doc is then empty.
bool parseJson(rapidjson::Document& doc, std::string_view text, std::string* error,
               size_t maxDepth = kMaxJsonDepth);

// The deepest nesting of arrays and objects in the text, brackets inside
// strings not counted; stops counting once above `limit`.
size_t jsonDepth(std::string_view text, size_t limit);

}  // namespace zvproxy::xpc
