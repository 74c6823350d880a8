#pragma once

namespace kiv {
// The build's version: "YYYY.MM.DD-" followed by the first 7 hex digits of the git revision.
const char* Version();
}  // namespace kiv
