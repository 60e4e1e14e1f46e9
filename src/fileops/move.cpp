#include "fileops/move.h"

#include <memory>

#include "base/crypto.h"
#include "fileops/digest.h"
#include "fileops/path_match.h"
#include "fileops/retry.h"
#include "fileops/temp_file.h"

namespace norv::fileops {
namespace {

using namespace std::chrono_literals;

// The copy beside the destination: written, checked and given the permission bits of 'from'; it
// goes again on every way out until it is committed.
Result<TempFile> copyBeside(platform::Env& env, const std::string& from, const std::string& temp,
                            const std::string& expectedSha256) {
  auto in = openWithRetry(env, from, 20, 25ms);
  if (!in) return fail(in.error());
  auto out = TempFile::create(env, temp);
  if (!out) return fail(out.error());
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBufferSize);
  Sha256 hash;
  for (;;) {
    auto n = in->read(std::span(buffer.get(), kCopyBufferSize));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    auto block = std::span<const std::uint8_t>(buffer.get(), *n);
    if (auto w = out->file().writeAll(block); !w) return fail(w.error());
    hash.update(block);
  }
  (void)in->close();
  // What was verified is what arrives: the source is read once more here, so a change to it since
  // its check would show.
  if (!expectedSha256.empty() && hash.finishHex() != expectedSha256) {
    return fail("copy " + from + " " + temp + ": the content changed since it was verified");
  }
  if (auto s = env.fs.keepPermissions(from, out->file()); !s) return fail(s.error());
  return out;
}

}  // namespace

std::string tempNameBeside(std::string_view destination, std::string_view suffix, int attempt) {
  std::string key = foldPath(destination);
  if (attempt > 0) {
    key += '\n';
    key += std::to_string(attempt);
  }
  std::string name(kUpdaterNamePrefix);
  name.append(sha256Hex(key), 0, 16);
  name.append(suffix);
  return name;
}

bool isTempNameBeside(std::string_view name) {
  constexpr std::string_view prefix = kUpdaterNamePrefix;
  if (!name.starts_with(prefix) || name.size() < prefix.size() + 16) return false;
  for (char c : name.substr(prefix.size(), 16))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  const std::string_view suffix = name.substr(prefix.size() + 16);
  return suffix == ".part" || suffix == ".tmp" || suffix == ".new" || suffix == ".new.part";
}

Status copyIntoPlace(platform::Env& env, const std::string& from, const std::string& to, const std::string& besideTemp,
                     const std::string& expectedSha256, std::int64_t attempts) {
  auto copy = copyBeside(env, from, besideTemp, expectedSha256);
  if (!copy) return fail(copy.error());
  return copy->commit(to, attempts);
}

Status moveIntoPlace(platform::Env& env, const std::string& from, const std::string& to, const std::string& besideTemp,
                     const std::string& expectedSha256, std::int64_t attempts) {
  auto renamed = retryRename(env, from, to, attempts, 50ms);
  if (renamed || renamed.error().kind != ErrorKind::crossVolume) return renamed;
  if (auto s = copyIntoPlace(env, from, to, besideTemp, expectedSha256, attempts); !s) return s;
  // The source is gone after a move, as after a rename.
  (void)retryRemove(env, from, 10, 50ms);
  return {};
}

}  // namespace norv::fileops
