#pragma once
// The files compiled into the binary: "templates/<name>.html" and everything served under
// "/static/" (style sheet, script, icons, fonts and the fonts' licences).
#include <string_view>
#include <vector>

namespace kiv::web {

struct Asset {
  std::string_view name;  // path below src/server/web, e.g. "static/style.css"
  std::string_view bytes;
};

// Every embedded file, in no particular order; the bytes live as long as the process.
const std::vector<Asset>& embeddedAssets();

}  // namespace kiv::web
