// norv-release prune: removes old releases and what only they needed.
#include <iostream>
#include <memory>

#include "tools/release/command.h"
#include "tools/release/prune.h"

namespace norv::releasetool::cli {

// Binds the prune options to the command line and returns a run that settles the keep count,
// checks what is to be kept and only then prunes the tree. Most options go straight into
// PruneOptions; --keep takes a detour through a plain int, with its CLI::Option kept to ask later
// whether it was given.
Command addPrune(CLI::App& program) {
  struct Options {
    PruneOptions prune;
    int keep = 0;  // into prune.keep only when the line gives it: an absent --keep keeps no number
    CLI::Option* keepGiven = nullptr;
  };
  auto o = std::make_shared<Options>();
  auto* cmd = program.add_subcommand(
      "prune", "Remove old releases and the chunks that no kept release (nor manifest.json) needs; index.json last");
  cmd->add_option("--repo", o->prune.repoDir, "Release tree")->required();
  o->keepGiven = cmd->add_option("--keep", o->keep, "Keep the newest N releases (N >= 1; 2 or more recommended)");
  cmd->add_option("--newer-than", o->prune.newerThan, "Keep releases created after this date or RFC 3339 time");
  cmd->add_flag("--dry-run", o->prune.dryRun, "Print what would be removed and the bytes freed; change nothing");
  cmd->add_flag("--drop-raw", o->prune.dropRaw,
                "Also remove the raw copy of every chunk that is stored compressed (updaters built before "
                "compressed objects can then not update from the repository)");
  cmd->add_option("--pubkey", o->prune.publicKey,
                  "Base64 public key the updater is built with (several separated by commas): the releases "
                  "that stay must verify with it");
  return {cmd, [o] {
            // count() tells how often the line gave the option, so "--keep 0" still reaches the
            // check below as 0, while a line without --keep leaves prune.keep as it was.
            if (o->keepGiven->count() > 0) o->prune.keep = o->keep;
            // Must come before pruneRepository: a bad choice ends here with exit code 2 and
            // nothing removed, while a failure of the pruning itself gives 1.
            if (auto s = checkWhatToKeep(o->prune); !s) return reportUsage("prune", s.error().message);
            auto summary = pruneRepository(o->prune, std::cout);
            return summary ? 0 : reportError(summary.error());
          }};
}

}  // namespace norv::releasetool::cli
