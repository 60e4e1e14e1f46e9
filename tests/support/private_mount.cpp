/*
 * Finds a command prefix that lets a test mount its own tmpfs, by having runProcess carry out a
 * real mount and unmount under each candidate; the first that exits 0 is kept for the life of the
 * process.
 */
#include "private_mount.h"

#include "process_runner.h"

namespace norv::test {

const std::vector<std::string>& privateMountCommand(std::string* why) {
  static std::string reason;
  static const std::vector<std::string> command = [] {
    // The status of the mount and umount is saved before rmdir, so that cleaning up cannot hide a
    // failure.
    const std::string probe =
        "d=$(mktemp -d) && mount -t tmpfs -o size=1m norv-probe \"$d\" && umount \"$d\"; "
        "s=$?; rmdir \"$d\"; exit $s";
    const std::vector<std::vector<std::string>> ways = {
        {"/usr/bin/unshare", "--map-root-user", "--mount", "--propagation", "private"},
        {"/usr/bin/unshare", "--mount", "--propagation", "private"},
    };
    for (const auto& way : ways) {
      auto argv = way;
      argv.insert(argv.end(), {"/bin/sh", "-c", probe});
      auto r = runProcess(argv, "", {}, "");
      if (r.exitCode == 0) return way;
      std::string shown;
      for (const auto& a : way) shown += (shown.empty() ? "" : " ") + a;
      while (!r.err.empty() && r.err.back() == '\n') r.err.pop_back();
      reason +=
          (reason.empty() ? "" : "; ") + shown + ": " + (r.err.empty() ? "exit " + std::to_string(r.exitCode) : r.err);
    }
    reason =
        "no private mount namespace for a small tmpfs here (neither the superuser nor a user namespace may mount "
        "one: " +
        reason + ")";
    return std::vector<std::string>{};
  }();
  // Also set when only an earlier way failed, so an empty command, not this text, tells that
  // nothing works.
  if (why) *why = reason;
  return command;
}

}  // namespace norv::test
