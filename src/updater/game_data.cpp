#include "updater/game_data.h"

#include <chrono>
#include <mutex>

#include "chunkstore/chunk_store.h"
#include "install/assemble.h"
#include "install/digest.h"
#include "install/path_match.h"
#include "updater/progress.h"

namespace norv::updater {
namespace {

struct needFile {
  release::FileEntry F;
};

double rateMiBs(std::uint64_t bytes, std::chrono::steady_clock::time_point since) {
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  return secs > 0 ? bytes / (1024.0 * 1024.0) / secs : 0;
}

class PrefetchDisplay final : public chunkstore::PrefetchProgress {
 public:
  PrefetchDisplay(ProgressLine& line, std::size_t total) : line_(line), total_(total) {}
  void chunkDone(std::uint64_t bytes) override {
    ++done_;
    bytes_ += bytes;
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f MiB/s", rateMiBs(bytes_, start_));
    line_.show("Downloading chunks " + std::to_string(done_) + "/" + std::to_string(total_) + ", " +
                   formatBytes(bytes_) + ", " + rate,
               done_ == total_);
  }

 private:
  ProgressLine& line_;
  std::size_t total_;
  std::size_t done_ = 0;
  std::uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

Status gameDataPass(platform::Env& env, const release::Manifest& manifest) {
  ProgressLine progress(env.console);

  std::vector<needFile> selection;
  std::size_t checked = 0;
  for (const auto& entry : manifest.Files) {
    ++checked;
    if (manifest.Self && install::samePath(entry.Path, manifest.Self->Path)) continue;
    progress.show("Checking files " + std::to_string(checked) + "/" + std::to_string(manifest.Files.size()));
    auto current = install::fileSHA256Equals(env.fs, install::livePath(entry.Path), entry.SHA256);
    if (current && *current) continue;
    selection.push_back(needFile{entry});
  }
  progress.clear();

  if (selection.empty()) {
    env.console.write("Already up to date (game data).\n");
    return {};
  }

  std::vector<const release::FileEntry*> entries;
  entries.reserve(selection.size());
  for (const auto& n : selection) entries.push_back(&n.F);
  auto missing = chunkstore::collectMissingChunks(env, entries);
  if (!missing) return fail(missing.error());

  if (!missing->empty()) {
    env.console.write("Prefetch chunks: " + std::to_string(missing->size()) + "\n");
    PrefetchDisplay display(progress, missing->size());
    auto s = chunkstore::prefetchChunks(env, *missing, progress.enabled() ? &display : nullptr);
    progress.clear();
    if (!s) return s;
  }

  for (const auto& n : selection) {
    env.console.write("update: " + n.F.Path + "\n");
    std::uint64_t written = 0;
    auto s = install::assembleAndReplace(env, n.F, [&](std::uint64_t bytes) {
      written += bytes;
      std::string text = "Rebuilding " + n.F.Path + ": " + formatBytes(written);
      if (n.F.Size > 0) text += " of " + formatBytes(static_cast<std::uint64_t>(n.F.Size));
      progress.show(text);
    });
    progress.clear();
    if (!s) return s;
  }
  return {};
}

}  // namespace norv::updater
