#pragma once
// Where a repository keeps its objects (chunks, their compressed forms, packs, patches): the one
// layout that the release tool writes and prunes and the updater fetches from. Each object lies in
// its kind's folder, under the first two characters of its name, so that no folder holds more than
// a few thousand names at the scale of a large game.
#include <string>
#include <string_view>

namespace norv::release {

// "<folder>/<first two characters of name>/<name>", relative to the repository's root, with '/'
// whatever the system (a URL's path; a file's path once joined with joinPath). The name must be at
// least two characters long (the callers check object names first).
[[nodiscard]] std::string objectPath(std::string_view folder, std::string_view name);

// The URL of an object under a repository's base URL, a trailing '/' of the base left out.
[[nodiscard]] std::string objectURL(std::string_view baseURL, std::string_view folder, std::string_view name);

// The name of the patch that rebuilds chunk 'target' from chunk 'base': "<target>.from-<base>.zst".
[[nodiscard]] std::string patchName(std::string_view target, std::string_view base);

}  // namespace norv::release
