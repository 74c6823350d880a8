#pragma once
// The secret guard: recognises credentials by file path and by content.
// Pure and stateless; safe to call from any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::guard {

// Largest local file whose content the client examines; larger files get only the path checks.
inline constexpr std::size_t kMaxExaminedBytes = 10485760;
// How much of the content is searched for a zero byte that marks it as non-text.
inline constexpr std::size_t kBinaryProbeBytes = 8192;

// A short reason when the path names a credential file or passes through a credential
// folder ("the file name .env is a credential file"); empty when the path is acceptable.
// Backslashes count as slashes.
std::string PathReason(std::string_view path);

// "it contains <label>" for the first credential pattern found in the text; empty when none
// matches. Every byte is examined, zero bytes included: a text is never excused as binary.
std::string TextReason(std::string_view text);

// The check of a file's bytes: like TextReason, except that content whose first 8192 bytes
// hold a zero byte counts as non-text and is not examined (empty).
std::string ContentReason(std::string_view content);

}  // namespace kiv::guard
