#include "install/self_update.h"

#include <cstdio>

#include "base/paths.h"
#include "base/unicode.h"
#include "chunkstore/chunk_store.h"
#include "chunkstore/packs.h"
#include "fileops/digest.h"
#include "fileops/move.h"
#include "fileops/path_match.h"
#include "install/assemble.h"
#include "install/disk_space.h"
#include "install/executable_format.h"

namespace norv::install {

Result<std::string> runningExecutable(const chunkstore::RunContext& env) {
  if (!env.selfExecutable.empty()) return env.selfExecutable;
  return platform::executablePath();
}

const release::FileEntry* findSelfEntry(const release::Manifest& manifest) {
  if (!manifest.Self) return nullptr;
  for (const auto& f : manifest.Files)
    if (fileops::samePath(f.Path, manifest.Self->Path)) return &f;
  return nullptr;
}

namespace {

// The path in double quotes; with 'literal', every '%' doubled, as a batch file writes a lone '%'
// ("%%"; a single one starts a variable's name).
std::string quotedForBatch(std::string_view path, bool literal) {
  std::string out;
  out.reserve(path.size() + 8);
  out.push_back('"');
  for (char c : path) {
    out.push_back(c);
    if (literal && c == '%') out.push_back('%');
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string swapScript(const std::string& runningExe, const std::string& newExe) {
  // A path holding '%' (a game in "C:\Games\100% Fun") is written out in each command with every '%'
  // doubled: read through %T% it would lose its '%' once more in interpreters that expand a
  // variable's value again (Wine's does), and the script would delete and move paths that do not
  // exist, every run. Other paths keep the script as it always was.
  const bool literal = runningExe.find('%') != std::string::npos || newExe.find('%') != std::string::npos;
  const std::string t = quotedForBatch(runningExe, literal);
  const std::string n = quotedForBatch(newExe, literal);
  const std::string useT = literal ? t : std::string("%T%");
  const std::string useN = literal ? n : std::string("%N%");
  std::string s;
  for (const std::string& line :
       {std::string("@echo off"), std::string("setlocal"), "set T=" + t, "set N=" + n, std::string(":loop"),
        "del /F /Q " + useT + " >NUL 2>&1", "if exist " + useT + " (", std::string("  timeout /t 1 >NUL"),
        std::string("  goto loop"), std::string(")"), "move /Y " + useN + " " + useT, std::string("endlocal")}) {
    s.append(line);
    s.push_back('\n');
  }
  return s;
}

namespace {

// Whether an absolute path names a file of the release, whose paths are relative to the game folder
// (the current directory).
bool namesReleaseFile(const release::Manifest& manifest, const std::string& absolute) {
  const std::string key = fileops::foldPath(absolute);
  for (const auto& f : manifest.Files)
    if (fileops::foldPath(platform::absolutePath(livePath(f.Path))) == key) return true;
  return false;
}

// <stagingDir>/<self path>.new; but beside the running executable when the staging folder lies on
// another volume, so that putting it in place is a rename (the swap script's move cannot carry a
// file across volumes everywhere: under Wine it fails after the old executable is gone).
struct NewExecutable {
  std::string path;
  bool besideRunning = false;
};

NewExecutable newExecutablePath(chunkstore::RunContext& env, const release::Manifest& manifest,
                                const std::string& exe) {
  const std::string exeDir = parentPath(exe);
  auto stagingVolume = env.fs.volumeOf(env.stagingDir);
  auto exeVolume = env.fs.volumeOf(exeDir);
  if (!stagingVolume || !exeVolume || *stagingVolume == *exeVolume) {
    return {joinPath(env.stagingDir, toNativeSeparators(manifest.Self->Path) + ".new"), false};
  }
  for (int attempt = 0;; ++attempt) {
    std::string candidate = joinPath(exeDir, fileops::tempNameBeside(exe, ".new", attempt));
    if (!namesReleaseFile(manifest, candidate)) return {candidate, true};
  }
}

}  // namespace

NewBuild::NewBuild(chunkstore::RunContext& env, std::string runningExe, std::string path, bool besideRunning)
    : env_(&env), runningExe_(std::move(runningExe)), path_(std::move(path)) {
  if (besideRunning) beside_ = fileops::TempFile::adopt(env, path_);
}

Status NewBuild::putInPlace() {
  if (auto s = scheduleSwap(*env_, runningExe_, path_); !s) return s;
  beside_.keep();
  env_->console.write("Self-swap scheduled. Exiting to allow replacement...\n");
  return {};
}

Result<std::optional<NewBuild>> prepareSelfUpdate(chunkstore::RunContext& env, const release::Manifest& manifest) {
  if (!manifest.Self || manifest.Self->Path.empty() || manifest.Self->SHA256.empty()) return std::nullopt;
  const release::SelfInfo& self = *manifest.Self;
  const release::FileEntry* entry = findSelfEntry(manifest);
  if (!entry) return fail("self.path " + quoteText(self.Path) + " not found in manifest files");

  auto exe = runningExecutable(env);
  if (!exe) return fail(exe.error());
  auto current = fileops::fileSHA256(env.fs, *exe);
  if (!current) return fail(current.error());
  if (equalFold(*current, self.SHA256)) return std::nullopt;

  env.console.write("Self-update required: current " + current->substr(0, 12) + " != remote " +
                    self.SHA256.substr(0, 12) + "\n");

  auto missing = chunkstore::collectMissingChunks(env, {entry});
  if (!missing) return fail(missing.error());
  if (auto s = checkSpaceForSelf(env, *entry, *missing, *exe); !s) return fail(s.error());
  const auto packs = release::usablePacks(manifest);
  const auto sources = chunkstore::sourcesOf(manifest, packs);
  if (!missing->empty()) {
    env.console.write("Prefetch self chunks: " + std::to_string(missing->size()) + "\n");
    chunkstore::PrefetchReport sent;
    if (auto s = chunkstore::prefetchChunks(env, *missing, nullptr, sources, &sent); !s) return fail(s.error());
    env.console.write(chunkstore::downloadedLine(sent));
  }

  const NewExecutable target = newExecutablePath(env, manifest, *exe);
  if (auto s = env.fs.makeDirs(parentPath(target.path)); !s) return fail(s.error());
  if (auto s = assembleToPath(env, target.path, *entry, {}, sources); !s) return fail(s.error());
  // From here the object removes a build beside the running executable on every way out.
  NewBuild build(env, *exe, target.path, target.besideRunning);
  auto built = fileops::fileSHA256(env.fs, target.path);
  if (!built) return fail(built.error());
  if (!equalFold(*built, self.SHA256)) {
    return fail("self new exe hash mismatch: got " + *built + " want " + self.SHA256);
  }
  // A release that carries another system's build (one repository serving Windows and Linux
  // players) must not leave a player with an updater that cannot start.
  if (auto s = checkRunnableHere(env, target.path, entry->Path); !s) return fail(s.error());
  return std::optional<NewBuild>(std::move(build));
}

}  // namespace norv::install
