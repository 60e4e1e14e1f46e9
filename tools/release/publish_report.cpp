/*
 * Turns a publish's outcome into text: report lines while it runs and, when asked, one line of
 * JSON after it succeeds. publishWithReport gives publishRelease a stream whose buffer cuts the
 * output into lines, passes each on or holds it back, and collects the warnings that
 * renderPublishJson then lists. A warning is known only by how its line begins, so the wording of
 * printed lines decides what a quiet run shows and what the JSON reports.
 */
#include "tools/release/publish_report.h"

#include <nlohmann/json.hpp>
#include <streambuf>

#include "base/units.h"

namespace norv::releasetool {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kWarning = "warning: ";
// Most empty folders named on the warning line; the JSON names them all.
constexpr std::size_t kFoldersNamed = 20;

// Hands the report on line by line: all of it, or only its warning lines (quiet), and keeps the
// warnings for the JSON summary. The publish's workers write whole lines.
class ReportFilter final : public std::streambuf {
 public:
  ReportFilter(std::ostream& target, bool quiet) : target_(target), quiet_(quiet) {}
  // An unterminated last line still goes out here, so the target stream must outlive the filter.
  ~ReportFilter() override { finishLine(); }

  [[nodiscard]] const std::vector<std::string>& warnings() const { return warnings_; }
  // Hands on a last line that has no newline. Call it before reading warnings(), or that line is
  // missing there; a second call finds line_ empty and does nothing.
  void finishLine() {
    if (!line_.empty()) handOver();
  }

 protected:
  // No put area is ever set, so single characters arrive here one by one. The eof case returns 0
  // because returning eof would signal failure.
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    line_.push_back(static_cast<char>(c));
    if (c == '\n') handOver();
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // Without the unsigned cast a 0xFF byte would, where char is signed, become -1, be taken for
    // eof and be lost.
    for (std::streamsize i = 0; i < n; ++i) overflow(static_cast<unsigned char>(s[i]));
    return n;
  }
  // Flushes only what was handed over: a partial line stays in line_, since its kind is judged on
  // the whole line.
  int sync() override {
    target_.flush();
    return 0;
  }

 private:
  void handOver() {
    std::string_view text(line_);
    if (text.ends_with('\n')) text.remove_suffix(1);
    const bool warning = isWarningLine(text);
    // Only the "warning: " prefix is cut: "warning: x" is kept as "x", while a "skipped" or
    // "replacing damaged" line is kept whole. The text views line_, so line_ may be cleared only
    // after this.
    if (warning) warnings_.emplace_back(text.starts_with(kWarning) ? text.substr(kWarning.size()) : text);
    if (warning || !quiet_) target_ << line_;
    line_.clear();
  }

  std::ostream& target_;
  bool quiet_;
  std::string line_;
  std::vector<std::string> warnings_;
};

Json costJson(const WireCost& cost) {
  return Json{{"bytes", cost.bytes}, {"requests", cost.requests}};
}

}  // namespace

bool isWarningLine(std::string_view line) {
  // Warnings; a damaged object the publish wrote again; what the game folder has that is not
  // published, or a manifest left out of the dropped files.
  return line.starts_with(kWarning) || line.starts_with("replacing damaged ") || line.starts_with("skipped");
}

void reportEmptyFolders(const std::vector<std::string>& folders, std::ostream& out) {
  if (folders.empty()) return;
  out << kWarning
      << "empty folders are not released (a release carries files, and players get the folders that "
         "hold them): ";
  for (std::size_t i = 0; i < folders.size() && i < kFoldersNamed; ++i) out << (i > 0 ? ", " : "") << folders[i];
  // With 25 folders, 20 are named and " and 5 more" follows; with exactly 20 nothing is added.
  if (folders.size() > kFoldersNamed) out << " and " << folders.size() - kFoldersNamed << " more";
  out << "\n";
}

void reportChanges(const PublishSummary& summary, std::ostream& out) {
  if (!summary.previous.empty())
    out << "files against " << summary.previous << ": " << summary.changes.added << " added, "
        << summary.changes.changed << " changed, " << summary.dropped.now.size() << " dropped, "
        << summary.changes.unchanged << " unchanged\n";
  // Not tied to a previous release, unlike the counts above.
  for (const auto& path : summary.dropped.now) out << "dropped in this release: " << path << "\n";
  if (summary.dropped.earlier > 0)
    out << "dropped by earlier releases: " << summary.dropped.earlier
        << (summary.dropped.earlier == 1 ? " path stays" : " paths stay")
        << " listed, for players who skipped those releases\n";
}

void reportPlayerCost(const PublishSummary& summary, std::ostream& out) {
  auto cost = [](const WireCost& c) {
    return formatBytes(c.bytes) + " in " + std::to_string(c.requests) + (c.requests == 1 ? " request" : " requests");
  };
  out << "players fetch: ";
  if (!summary.previous.empty()) out << cost(summary.update) << " to update from " << summary.previous << ", ";
  out << cost(summary.firstInstall) << " for a first install\n";
}

std::string renderPublishJson(const PublishOptions& options, const PublishSummary& summary,
                              const std::vector<std::string>& warnings) {
  Json players = Json::object();
  // Null, not zero cost, says that there is no previous release to update from.
  players["update"] = summary.previous.empty() ? Json(nullptr) : costJson(summary.update);
  players["first_install"] = costJson(summary.firstInstall);
  // A braced list whose items are all pairs led by a string becomes a JSON object, otherwise an
  // array; keys keep the order written here.
  Json doc = {
      {"version", options.version},
      {"dry_run", options.dryRun},
      {"created_at", summary.createdAt},
      {"previous", summary.previous.empty() ? Json(nullptr) : Json(summary.previous)},
      {"files", summary.files},
      {"file_bytes", summary.fileBytes},
      {"files_unread", summary.filesUnread},
      {"changes", summary.previous.empty() ? Json(nullptr)
                                           : Json{{"added", summary.changes.added},
                                                  {"changed", summary.changes.changed},
                                                  {"dropped", summary.dropped.now.size()},
                                                  {"unchanged", summary.changes.unchanged}}},
      {"chunks",
       {{"new", summary.chunksNew},
        {"reused", summary.chunksReused},
        {"new_bytes", summary.bytesNew},
        {"reused_bytes", summary.bytesReused},
        {"repaired", summary.chunksRepaired}}},
      {"stored",
       {{"chunk_bytes", summary.storage.chunkBytes},
        {"wire_bytes", summary.storage.compressedBytes},
        {"patches", summary.storage.patches},
        {"patch_bytes", summary.storage.patchBytes}}},
      {"packs", {{"new", summary.packsNew}, {"reused", summary.packsReused}, {"wire_bytes", summary.packWireBytes}}},
      {"manifest_bytes", {{"classic", summary.manifestBytes}, {"compact_wire", summary.compactManifestWire}}},
      {"players_fetch", players},
      {"dropped", {{"this_release", summary.dropped.now}, {"earlier", summary.dropped.earlier}}},
      {"empty_folders", summary.emptyFolders},
      {"warnings", warnings},
      {"documents", summary.documents},
  };
  // Indent -1 keeps the document on one line. Invalid UTF-8, as a path may hold, becomes the
  // replacement character; the default handler would throw.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

Result<PublishSummary> publishWithReport(const PublishOptions& options, const ReportOptions& report, std::ostream& out,
                                         std::ostream& err) {
  // With JSON asked for, the report lines go to err, so that out carries nothing but the document.
  ReportFilter filter(report.json ? err : out, report.quiet);
  std::ostream lines(&filter);
  auto summary = publishRelease(options, lines);
  filter.finishLine();
  lines.flush();
  // A failed publish writes no JSON; the caller gets the error in the returned result.
  if (summary && report.json) out << renderPublishJson(options, *summary, filter.warnings()) << std::flush;
  return summary;
}

}  // namespace norv::releasetool
