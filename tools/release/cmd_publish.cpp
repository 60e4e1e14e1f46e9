// norv-release publish: cuts a release from a game folder.
#include <iostream>
#include <memory>

#include "tools/release/command.h"
#include "tools/release/publish.h"
#include "tools/release/publish_report.h"

namespace norv::releasetool::cli {

// Turns the publish command line into PublishOptions and ReportOptions and passes both to
// publishWithReport once the line is parsed. Nothing is published while this function runs: its
// calls only tell CLI11 which member each option fills, so an option left out keeps the value its
// member started with. Reading the source, key and repository, and any failure in that, belongs to
// the returned run.
Command addPublish(CLI::App& program) {
  struct Options {
    PublishOptions options;
    ReportOptions report;
  };
  auto o = std::make_shared<Options>();
  auto* cmd = program.add_subcommand("publish", "Chunk a game folder into a release tree and sign its manifest");
  // required() ends the parse with an error when the option is absent, so the run finds these four
  // given. Whether the key or the folder can be read shows only in the run.
  cmd->add_option("--key", o->options.keyPath, "Private key file (PKCS#8 PEM)")->required();
  cmd->add_option("--source", o->options.sourceDir, "Game folder to publish")->required();
  cmd->add_option("--repo", o->options.repoDir, "Release tree to write into (created when missing)")->required();
  cmd->add_option("--version", o->options.version, "Release version (letters, digits, . - _ +)")->required();
  // Kept in a variable because the next two options name it in needs(), which makes the parse fail
  // when one of them comes without --self. A line with --updater-exe but no --self never reaches
  // the run.
  auto* self = cmd->add_option("--self", o->options.selfPath, "Release path of the updater's executable");
  cmd->add_option("--self-version", o->options.selfVersion, "Version text of the self record (default: --version)")
      ->needs(self);
  cmd->add_option("--updater-exe", o->options.updaterExe, "Put this file into the release at the --self path")
      ->needs(self);
  // capture_default_str() copies the member's present value into the help text, so a default
  // changed in PublishOptions shows up in the help without an edit here.
  cmd->add_option("--app-id", o->options.appId, "Application id written into the manifest")->capture_default_str();
  cmd->add_option("--min-chunk", o->options.chunking.minSize, "Minimum chunk size in bytes")->capture_default_str();
  cmd->add_option("--avg-chunk", o->options.chunking.avgSize, "Average chunk size in bytes")->capture_default_str();
  cmd->add_option("--max-chunk", o->options.chunking.maxSize, "Maximum chunk size in bytes")->capture_default_str();
  cmd->add_option("--pack-below", o->options.packs.below,
                  "Chunks smaller than this also travel in packs, which save requests (0: no packs)")
      ->capture_default_str();
  cmd->add_option("--pack-size", o->options.packs.maxSize, "Largest pack in bytes")->capture_default_str();
  cmd->add_option("--level", o->options.storage.level, "zstd level of the objects stored compressed (1-19)")
      ->capture_default_str();
  cmd->add_option("--patch-from", o->options.storage.patchFrom,
                  "Patch each new chunk against the chunk it replaced in this many earlier releases (0: none)")
      ->capture_default_str();
  // A flag that the line does not name leaves its bool untouched, so the starting value in the
  // options struct decides what a plain publish does.
  cmd->add_flag("--drop-raw", o->options.storage.dropRaw,
                "Store no raw copy of what is stored compressed (updaters built before compressed objects "
                "can then not update from the repository)");
  cmd->add_option("--created-at", o->options.createdAt,
                  "Creation time (UTC to the second: 2024-05-01T12:30:00Z) instead of now, for reproducible "
                  "output");
  cmd->add_flag("--force", o->options.force,
                "Replace a version the repository already holds (readers during the swap may fail once)");
  cmd->add_flag("--allow-empty", o->options.allowEmpty, "Publish a game folder that holds no file");
  cmd->add_flag("--new-key", o->options.newKey,
                "Sign with another key than the repository's releases are signed with (players' updaters must "
                "trust it already)");
  cmd->add_option("--old-pubkey", o->options.oldPublicKey,
                  "Public key of the releases before a change of keys: they count as this key's do (what "
                  "they dropped, patches against them)");
  cmd->add_flag("--change-updater-system", o->options.changeUpdaterSystem,
                "Publish an updater for another system than the repository's earlier releases carried");
  cmd->add_flag("--follow-links", o->options.followLinks,
                "Publish each link to a file inside the game folder as that file (links are refused otherwise)");
  cmd->add_flag("--rehash", o->options.rehash,
                "Read every file and check every object by its content, instead of taking the files that are "
                "as the last publish recorded them");
  cmd->add_flag("--allow-older", o->options.allowOlder,
                "Publish a version numbered below the latest release (players install it over the latest)");
  cmd->add_flag("--dry-run", o->options.dryRun,
                "Check and work out everything, report what would change and what players would fetch; write "
                "nothing");
  // These last two fill ReportOptions, not PublishOptions: they shape what is printed and stay
  // apart from the settings of the release itself.
  cmd->add_flag("--quiet", o->report.quiet, "Print only warnings and errors");
  cmd->add_flag("--json", o->report.json,
                "Print one JSON object with the summary on standard output; the report goes to standard error");

  return {cmd, [o] {
            // The order of the streams matters: standard output comes first and standard error
            // second, which is what lets --json keep its object apart from the report.
            auto summary = publishWithReport(o->options, o->report, std::cout, std::cerr);
            // Only success or failure counts for the exit code; the summary's contents are not
            // read here.
            return summary ? 0 : reportError(summary.error());
          }};
}

}  // namespace norv::releasetool::cli
