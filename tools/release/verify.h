#pragma once
// Checks a release tree the way an updater will meet it: index, manifest, signature, and that every
// file can be rebuilt from chunks that hash to their names. Problems are collected, not stopped at,
// so one run lists everything that needs repair.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace norv::releasetool {

struct VerifyOptions {
  std::string repoDir;
  std::string publicKey;  // base64 text, as the updater is built with
  std::string version;    // manifest-<version>.json; the index's latest (else manifest.json) when empty
};

struct VerifyReport {
  std::string manifestName;  // empty when no manifest could be chosen
  std::uint64_t files = 0;
  std::uint64_t chunks = 0;      // distinct chunks of the chosen manifest checked (the fallback's not counted)
  std::uint64_t packs = 0;       // distinct packs of the chosen manifest checked
  std::uint64_t compressed = 0;  // compressed copies of its chunks checked
  std::uint64_t patches = 0;     // patches its compact manifest names, checked
  std::vector<std::string> problems;
  [[nodiscard]] bool ok() const { return problems.empty(); }
};

// Each problem is printed on its own line to `out` as it is found, then a closing line.
[[nodiscard]] VerifyReport verifyRepository(const VerifyOptions& options, std::ostream& out);

}  // namespace norv::releasetool
