#pragma once
// Folders as tar streams: packed straight into a byte sink (no archive on disk) and unpacked into
// a folder without ever writing outside it.
//
// The stream is POSIX tar (ustar headers, with pax extended headers only for names, sizes or
// times that need them): one regular-file entry per file, named by its "/"-separated path
// relative to the folder, in lexical order within each directory, with mode 0755 for files the
// owner may execute and 0644 for the rest, the file's modification time in whole seconds, and no
// owner or group. The same folder therefore gives the same bytes until a file or its time
// changes, so packing it again finds every chunk already stored.
#include <functional>
#include <string>
#include <string_view>

namespace kiv::client {

using ByteSink = std::function<void(std::string_view)>;

// Packs every regular file under `folder` (directories are entered, except ".kiv" folders, which
// hold a synced folder's state; links, devices, pipes and sockets are skipped). Every file is checked for secrets before the first byte goes to the sink;
// the first one found fails with "refused <file>: <reason>". A file that cannot be read, or that
// changes size while it is packed, fails the packing. Errors of the sink pass through.
void writeTar(const ByteSink& sink, const std::string& folder);

// Unpacks the archive at `archive` into `dest` (created when missing), entry by entry. An entry
// that is not a regular file, has an absolute name or a name that leaves the folder, or whose way
// into the folder passes through a symbolic link already there, ends the extraction with
// "refused to extract <name>"; entries extracted before stay. Files are written under a temporary
// name and renamed into place, so an existing link at a file's own name is replaced, never
// followed. Files marked executable in the archive become executable; times are not applied.
void extractTar(const std::string& archive, const std::string& dest);

}  // namespace kiv::client
