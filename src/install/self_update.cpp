#include "install/self_update.h"

#include <cstdio>

#include "base/paths.h"
#include "base/unicode.h"
#include "chunkstore/chunk_store.h"
#include "fileops/digest.h"
#include "fileops/path_match.h"
#include "install/assemble.h"

namespace norv::install {

const release::FileEntry* findSelfEntry(const release::Manifest& manifest) {
  if (!manifest.Self) return nullptr;
  for (const auto& f : manifest.Files)
    if (fileops::samePath(f.Path, manifest.Self->Path)) return &f;
  return nullptr;
}

std::string swapScript(const std::string& runningExe, const std::string& newExe) {
  std::string s;
  s += "@echo off\n";
  s += "setlocal\n";
  s += "set T=\"" + runningExe + "\"\n";
  s += "set N=\"" + newExe + "\"\n";
  s += ":loop\n";
  s += "del /F /Q %T% >NUL 2>&1\n";
  s += "if exist %T% (\n";
  s += "  timeout /t 1 >NUL\n";
  s += "  goto loop\n";
  s += ")\n";
  s += "move /Y %N% %T%\n";
  s += "endlocal\n";
  return s;
}

Result<bool> selfUpdateIfNeeded(platform::Env& env, const release::Manifest& manifest) {
  if (!manifest.Self || manifest.Self->Path.empty() || manifest.Self->SHA256.empty()) return false;
  const release::SelfInfo& self = *manifest.Self;
  const release::FileEntry* entry = findSelfEntry(manifest);
  if (!entry) return fail("self.path " + fileops::quoteText(self.Path) + " not found in manifest files");

  auto exe = env.selfExecutable.empty() ? platform::executablePath() : Result<std::string>(env.selfExecutable);
  if (!exe) return fail(exe.error());
  auto current = fileops::fileSHA256(env.fs, *exe);
  if (!current) return fail(current.error());
  if (equalFold(*current, self.SHA256)) return false;

  env.console.write("Self-update required: current " + current->substr(0, 12) + " != remote " +
                    self.SHA256.substr(0, 12) + "\n");

  auto missing = chunkstore::collectMissingChunks(env, {entry});
  if (!missing) return fail(missing.error());
  if (!missing->empty()) {
    env.console.write("Prefetch self chunks: " + std::to_string(missing->size()) + "\n");
    if (auto s = chunkstore::prefetchChunks(env, *missing); !s) return fail(s.error());
  }

  std::string newExe = joinPath(env.stagingDir, toNativeSeparators(self.Path) + ".new");
  if (auto s = env.fs.makeDirs(parentPath(newExe)); !s) return fail(s.error());
  if (auto s = assembleToPath(env, newExe, *entry); !s) return fail(s.error());

  auto built = fileops::fileSHA256(env.fs, newExe);
  if (!built) return fail(built.error());
  if (!equalFold(*built, self.SHA256)) {
    return fail("self new exe hash mismatch: got " + *built + " want " + self.SHA256);
  }
  if (auto s = scheduleSwap(env, *exe, newExe); !s) return fail(s.error());
  env.console.write("Self-swap scheduled. Exiting to allow replacement...\n");
  return true;
}

}  // namespace norv::install
