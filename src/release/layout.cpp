/*
 * Builds the strings that locate stored objects; objectURL takes its path part from objectPath, so
 * URLs and repository paths follow the same layout.
 */
#include "release/layout.h"

namespace norv::release {

std::string objectPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  path += '/';
  // A name "ab12" in folder "x" gives "x/ab/ab12".
  path += name.substr(0, 2);
  path += '/';
  path += name;
  return path;
}

std::string objectURL(std::string_view baseURL, std::string_view folder, std::string_view name) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  return std::string(baseURL) + "/" + objectPath(folder, name);
}

std::string patchName(std::string_view target, std::string_view base) {
  return std::string(target) + ".from-" + std::string(base) + ".zst";
}

}  // namespace norv::release
