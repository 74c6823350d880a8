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
// and bytes that are not UTF-8; invisible characters (isInvisible) as "\u202e"; the rest of
// UTF-8 stays as it is.
std::string quote(std::string_view text);

// Length of the UTF-8 sequence that starts at text[i], or 0 when none valid starts there.
size_t utf8Length(std::string_view text, size_t i);
// The code point of the valid UTF-8 sequence of `len` bytes (as utf8Length gave) at text[i].
uint32_t decodeUTF8(std::string_view text, size_t i, size_t len);

// Whether the code point is a control or formatting character that shows nothing of its own
// but can hide, reorder or join the text around it: Unicode's Cc and Cf (bidirectional
// embeddings, overrides and isolates, the marks U+200E, U+200F and U+061C, zero-width
// characters, the byte order mark, tag characters, ...), tab, line feed and carriage return
// excepted.
bool isInvisible(uint32_t code_point);

// The text with every isInvisible character written as a visible "<U+202E>", so that it reads
// as it was typed: never reversed, hidden or joined. Bytes that are not UTF-8 stay as they are.
std::string showInvisible(std::string_view text);

}  // namespace kiv
