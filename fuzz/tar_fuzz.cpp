// Extraction of a downloaded folder archive: whatever the archive holds, nothing is written
// outside the destination folder.
//
// Input: the archive's bytes.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "client/tar.hpp"
#include "fuzz/input.hpp"

namespace fs = std::filesystem;

namespace {

// A fresh sandbox per process: the archive, the destination inside "in", and a sibling folder
// that must stay empty.
struct Sandbox {
  fs::path root;
  Sandbox() {
    const char* tmp = std::getenv("TMPDIR");
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::path(tmp ? tmp : "/tmp");
    root = base / ("kiv-tar-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "in");
    fs::create_directories(root / "beside");
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// True when the folder holds only regular files and folders, none of them links.
bool onlyFilesAndFolders(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    auto status = entry.symlink_status();
    if (!fs::is_regular_file(status) && !fs::is_directory(status)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kiv::fuzz::check;
  static Sandbox box;
  fs::path archive = box.root / "in.tar";
  fs::path dest = box.root / "in" / "dest";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    kiv::client::extractTar(archive.string(), dest.string());
  } catch (const std::runtime_error&) {
    // A refusal or a broken archive; what came before it stays, inside the destination.
  }
  check(fs::is_empty(box.root / "beside"), "nothing is written beside the destination");
  size_t in_count = 0;
  for (const auto& entry : fs::directory_iterator(box.root / "in")) {
    check(entry.path() == dest, "nothing is written next to the destination");
    ++in_count;
  }
  check(in_count == 1, "the destination exists");
  check(onlyFilesAndFolders(dest), "extraction makes only files and folders");
  // The temporary name a file is written under never outlives its entry, unless the archive
  // itself holds a file of that name.
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.find("kiv-extract") == std::string_view::npos) {
    for (const auto& entry : fs::recursive_directory_iterator(dest))
      check(entry.path().filename() != ".kiv-extract.part", "no temporary file is left behind");
  }
  std::error_code ec;
  fs::remove_all(dest, ec);
  return 0;
}
