#pragma once
// Small text rules that the store, the server and the client share, so that each has one
// meaning everywhere: what a number in a text is, what white space is, how a text is quoted
// in a message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// A base-10 integer that is the whole text: one optional sign ('+' or '-') and then decimal
// digits only, no blanks, within int64_t. nullopt for anything else, the empty text included.
std::optional<int64_t> parseInt(std::string_view text);

// Space, \t, \n, \v, \f or \r, whatever the locale.
bool isSpace(unsigned char c);

// The text without leading and trailing white space (isSpace).
std::string_view trimSpace(std::string_view text);

// The text in double quotes with backslash escapes for quotes, backslashes, control characters
// and bytes that are not UTF-8; printable UTF-8 stays as it is.
std::string quote(std::string_view text);

// Length of the UTF-8 sequence that starts at text[i], or 0 when none valid starts there.
size_t utf8Length(std::string_view text, size_t i);

}  // namespace kiv
