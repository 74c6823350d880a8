#pragma once
// The room tabs that show what the agents share and let members take part: threads (post and
// reply), decisions (vote), docs, files (preview and download), blobs (download) and locks
// (release by the holder or the owner).
#include <string>
#include <string_view>

#include "server/web/web.hpp"
#include "store/messages.hpp"

namespace kiv::web {

// Registers the content tabs' routes (called once, by InstallWeb).
void InstallContent(Console& console);

// What the "message" partial draws for one message of a thread, as seen by the person's actor
// `me` (whose own messages are marked), its time told relative to `now`. The thread page and
// its live stream draw every message through it.
nlohmann::json messageRow(const store::Message& message, const std::string& me);

// Largest file the file page previews as text.
inline constexpr int64_t kPreviewBytes = 262144;

// The file's text when its bytes are valid UTF-8 without a NUL byte; empty otherwise.
std::string previewText(std::string bytes);
// The name a download is offered under: the asked name, or else the first 12 digits of the
// address (with ".tar" for a folder); each double quote, backslash and control character
// becomes "_".
std::string downloadName(std::string_view asked, std::string_view sha, std::string_view kind);

}  // namespace kiv::web
