/*
 * Keeps a keyed, line-based record of one publish so that the next one from the same folder and
 * settings can take unchanged files without reading them. The writer puts out a header, the packs
 * and then the files, and closes with a digest over all of it. Opening reads the record twice:
 * once to check every line and the digest, then again from the start to hand out files one by one.
 * That second pass only moves forward, so paths must be asked for in the order in which they were
 * recorded.
 */
#include "tools/release/publish_record.h"

#include <charconv>
#include <chrono>
#include <memory>

#include "base/crypto.h"
#include "base/paths.h"
#include "platform/tree.h"
#include "tools/release/repository.h"

namespace norv::releasetool {
namespace {

// One line per item, fields apart by tabs, texts with '%', tabs, line ends and other control
// characters written as %XX:
//   norv-publish-record 1
//   source <folder>
//   chunking <method> <min> <avg> <max>
//   stamped <nanoseconds>
//   pack <key> <raw sha256> <raw size> <raw stored 0|1> <sha256> <size> <encoding>     (each pack)
//   storage <level> <least saving> <raw dropped 0|1>
//   file <path> <size> <modified> <changed> <volume> <index> <mode> <sha256|=> <hash>:<size>:<wire>...
//   end <sha256 of every byte before this line>
constexpr std::string_view kFormat = "norv-publish-record 2";
constexpr std::size_t kReadBlock = 256 * 1024;
// Format, source, chunking, storage and stamped, in this order: the checks by header number in
// open and the lines writePublishRecord puts out first must agree with it.
constexpr std::size_t kHeaderLines = 5;

// A tab becomes %09 and a percent sign %25, so no path can break a line or a field apart. The cast
// to unsigned matters: a UTF-8 byte such as 0xC3 could otherwise be negative, pass for a control
// character and index kHex below zero.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || c == '%') {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
}

std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two digits must follow the percent sign: "%4" at the end of the text is refused, "%41" gives
    // "A".
    if (i + 2 >= text.size()) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    // Conversion stops at the first character that is no hex digit, so "%4g" ends one short and is
    // refused.
    if (ec != std::errc{} || end != text.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// The whole text must be the number: "12x", an empty field and a value too large for the type all
// fail, as does a minus sign for an unsigned type.
template <class Number>
bool parseNumber(std::string_view text, Number& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

// Empty fields are kept, so "a\t\tb" gives three and an empty line gives one. The results are
// views into the line and must not outlive it.
std::vector<std::string_view> fields(std::string_view line, char separator = '\t') {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = line.find(separator, start);
    out.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

bool isDigest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Expects nine leading fields and then one field per chunk. An empty file has no chunk fields, so
// its sizes add up to 0 and its digest must be written out.
std::optional<RecordedFile> parseFile(std::string_view line) {
  const auto f = fields(line);
  if (f.size() < 9 || f[0] != "file") return std::nullopt;
  RecordedFile file;
  auto path = unescaped(f[1]);
  if (!path) return std::nullopt;
  file.path = std::move(*path);
  auto& s = file.stamp;
  if (!parseNumber(f[2], s.size) || !parseNumber(f[3], s.modified) || !parseNumber(f[4], s.changed) ||
      !parseNumber(f[5], s.volume) || !parseNumber(f[6], s.index) || !parseNumber(f[7], s.mode))
    return std::nullopt;
  s.regular = true;  // only regular files are recorded
  std::uint64_t total = 0;
  for (std::size_t i = 9; i < f.size(); ++i) {
    const auto parts = fields(f[i], ':');
    RecordedChunk c;
    if (parts.size() != 3 || !isDigest(parts[0]) || !parseNumber(parts[1], c.size) || !parseNumber(parts[2], c.wire) ||
        c.size == 0)
      return std::nullopt;
    c.hash = std::string(parts[0]);
    total += c.size;
    file.chunks.push_back(std::move(c));
  }
  // The chunks must make up the file exactly: chunks of 100 and 200 bytes fit a stamp size of 300
  // and no other.
  if (total != s.size) return std::nullopt;
  // The short form stands for the digest of the single chunk, which is the file's own when that
  // chunk is all of it; with none or several chunks it has no meaning.
  if (f[8] == "=") {
    if (file.chunks.size() != 1) return std::nullopt;
    file.sha256 = file.chunks.front().hash;
  } else if (isDigest(f[8])) {
    file.sha256 = std::string(f[8]);
  } else {
    return std::nullopt;
  }
  return file;
}

std::optional<RecordedPack> parsePack(std::string_view line) {
  const auto f = fields(line);
  RecordedPack p;
  if (f.size() != 8 || f[0] != "pack" || !isDigest(f[1]) || !isDigest(f[2]) || !parseNumber(f[3], p.rawSize) ||
      (f[4] != "0" && f[4] != "1") || !isDigest(f[5]) || !parseNumber(f[6], p.size) || f[7].empty())
    return std::nullopt;
  p.key = std::string(f[1]);
  p.rawSha256 = std::string(f[2]);
  p.rawStored = f[4] == "1";
  p.sha256 = std::string(f[5]);
  p.encoding = std::string(f[7]);
  return p;
}

// Written into the header and compared there as text, so a change of method or of any one size
// turns the record down.
std::string chunkingLine(const chunking::ChunkParams& c) {
  return "chunking\t" + std::string(chunking::chunkingMethod) + "\t" + std::to_string(c.minSize) + "\t" +
         std::to_string(c.avgSize) + "\t" + std::to_string(c.maxSize);
}

// What decides how a chunk is stored: a record of other settings would name copies this publish
// would not make.
std::string storageLine(const StorageSettings& s) {
  return "storage\t" + std::to_string(s.level) + "\t" + std::to_string(s.minSaving) + "\t" + (s.dropRaw ? "1" : "0");
}

std::string sourceLine(const std::string& source) {
  std::string line = "source\t";
  appendEscaped(line, source);
  return line;
}

}  // namespace

// The record's lines one after the other, read a block at a time, and the digest of those read.
struct PublishRecord::Lines {
  explicit Lines(const RecordKey& key) : digest(key) {}
  platform::File file;
  std::string buffer;
  std::size_t at = 0;
  bool eof = false;
  Sha256 digest;  // keyed

  // The next line without its line end; nothing at the end or on a read error (a last line without
  // its line end counts as damage).
  std::optional<std::string_view> next() {
    // The view returned points into the buffer and holds only until the next call, which may move
    // or reallocate the bytes.
    for (;;) {
      const std::size_t end = buffer.find('\n', at);
      if (end != std::string::npos) {
        std::string_view line(buffer.data() + at, end - at);
        at = end + 1;
        return line;
      }
      if (eof) return std::nullopt;
      // Lines already given out are dropped and the unfinished tail moves to the front, where the
      // next block completes it. A line longer than a block just goes round the loop again.
      buffer.erase(0, at);
      at = 0;
      const std::size_t had = buffer.size();
      buffer.resize(had + kReadBlock);
      auto n = file.read(std::span(reinterpret_cast<std::uint8_t*>(buffer.data()) + had, kReadBlock));
      buffer.resize(had + (n ? *n : 0));
      if (!n || *n == 0) eof = true;
    }
  }
  // Puts back the line end that next() cut off, so the digest covers the same bytes the writer
  // hashed.
  void hash(std::string_view line) {
    digest.update(line);
    digest.update(std::string_view("\n"));
  }
};

// Defaulted here and not in the class, since destroying or replacing the owned Lines needs its
// full definition.
PublishRecord::PublishRecord(PublishRecord&&) noexcept = default;
PublishRecord& PublishRecord::operator=(PublishRecord&&) noexcept = default;
PublishRecord::~PublishRecord() = default;

std::optional<PublishRecord> PublishRecord::open(const std::string& repo, const std::string& source,
                                                 const chunking::ChunkParams& chunking, const StorageSettings& storage,
                                                 const RecordKey& key, std::string& why) {
  const std::string path = repoFile(repo, kRecordFileName);
  why.clear();
  auto info = platform::pathInfo(path, false);
  // Leaves the reason empty, which openRecord takes as nothing to report: a first publish has no
  // record.
  if (!info || info->type == platform::EntryType::missing) return std::nullopt;
  // Each call starts at the top of the file with a fresh digest, as both passes need.
  auto opened = [&]() -> std::unique_ptr<Lines> {
    auto file = platform::realFileSystem().openRead(path);
    if (!file) return nullptr;
    auto lines = std::make_unique<Lines>(key);
    lines->file = std::move(*file);
    return lines;
  };
  // First the whole record is checked, so that a damaged one is never half used.
  PublishRecord record;
  auto lines = opened();
  if (!lines) {
    why = "it cannot be read";
    return std::nullopt;
  }
  std::size_t header = 0;
  bool ended = false;
  while (auto line = lines->next()) {
    // Nothing may follow the end line, as its digest would not cover it.
    if (ended) {
      why = "it is damaged";
      return std::nullopt;
    }
    if (line->starts_with("end\t")) {
      ended = line->substr(4) == lines->digest.finishHex();
      if (!ended) {
        why = "it is damaged, or was written for another signing key";
        return std::nullopt;
      }
      continue;
    }
    // Hashed after the test for the end line, which is not part of its own digest.
    lines->hash(*line);
    if (header == 0 && *line != kFormat) {
      why = "it is of another form";
      return std::nullopt;
    }
    if (header == 1 && *line != sourceLine(source)) {
      why = "it was made from another folder";
      return std::nullopt;
    }
    if (header == 2 && *line != chunkingLine(chunking)) {
      why = "it was made with another chunking";
      return std::nullopt;
    }
    if (header == 3 && *line != storageLine(storage)) {
      why = "it was made with other storage settings";
      return std::nullopt;
    }
    if (header == 4 && (!line->starts_with("stamped\t") || !parseNumber(line->substr(8), record.stampedAt_))) {
      why = "it is damaged";
      return std::nullopt;
    }
    if (header < kHeaderLines) {
      ++header;
      continue;
    }
    if (line->starts_with("pack\t")) {
      auto pack = parsePack(*line);
      if (!pack) {
        why = "it is damaged";
        return std::nullopt;
      }
      record.packs_.emplace(pack->key, std::move(*pack));
    } else if (!parseFile(*line)) {
      why = "it is damaged";
      return std::nullopt;
    }
  }
  // A record cut short at a line boundary has only valid lines; the missing end line gives it
  // away.
  if (!ended || header < kHeaderLines) {
    why = "it is damaged";
    return std::nullopt;
  }
  // Then it is read again, one file at a time as the publish asks.
  record.lines_ = opened();
  if (!record.lines_) {
    why = "it cannot be read";
    return std::nullopt;
  }
  // The header was checked in the first pass; take() skips the pack lines itself.
  for (std::size_t i = 0; i < kHeaderLines; ++i) (void)record.lines_->next();
  return record;
}

// Walks the record and the listing side by side. With "a" and "c" recorded, asking for "b" gives
// nothing and keeps "c" pending for the next call; asking for "c" first would have passed over "a"
// for good.
std::optional<RecordedFile> PublishRecord::take(std::string_view path) {
  for (;;) {
    if (!pending_) {
      if (!lines_) return std::nullopt;
      auto line = lines_->next();
      if (!line || line->starts_with("end\t")) {
        // From here on every call gives nothing, so the remaining files are read.
        lines_.reset();
        return std::nullopt;
      }
      if (line->starts_with("pack\t")) continue;
      pending_ = parseFile(*line);
      if (!pending_) {  // changed since it was checked
        lines_.reset();
        return std::nullopt;
      }
    }
    if (pending_->path < path) {
      pending_.reset();
      continue;
    }
    if (pending_->path > path) return std::nullopt;
    auto found = std::move(pending_);
    // A moved-from optional still counts as holding a value; without the reset the next call would
    // compare against an emptied entry.
    pending_.reset();
    return found;
  }
}

// An equal stamp is not enough: a file changed close to the recorded time could change again
// without its times showing it, so both times must lie before that moment by more than the margin.
bool PublishRecord::trusts(const RecordedFile& file, const platform::FileStatus& now) const {
  return file.stamp == now && file.stamp.modified < stampedAt_ - kRacyNanoseconds &&
         file.stamp.changed < stampedAt_ - kRacyNanoseconds;
}

// The fixed text sets this digest apart from other uses of the seed. Another signing key gives
// another record key, and open then refuses the record at its end line.
RecordKey publishRecordKey(const Ed25519KeyPair& signingKey) {
  Sha256 derive;
  derive.update(std::string_view("norv-release publish record\n"));
  derive.update(std::span<const std::uint8_t>(signingKey.seed));
  return derive.finish();
}

// Depends on the order of the chunks as well as on which they are. The hashes are joined without a
// separator, which is unambiguous while all have the same length.
std::string packKey(const std::vector<std::string>& chunkHashes) {
  Sha256 key;
  for (const auto& h : chunkHashes) key.update(h);
  return key.finishHex();
}

std::int64_t recordClock() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

Status writePublishRecord(const std::string& repo, const RecordContents& c) {
  const std::string path = repoFile(repo, kRecordFileName);
  static unsigned serial = 0;
  const std::string temp = platform::atomicWriteTemporaryPath(path, serial++);
  auto& fs = platform::realFileSystem();
  auto file = fs.createTruncate(temp);
  if (!file) return fail(file.error());
  // Each early return below leaves through this destructor, which deletes the temporary file; keep
  // is set only once the rename has given it its final name.
  struct Removal {
    const std::string& temp;
    bool keep = false;
    ~Removal() {
      if (!keep) (void)platform::realFileSystem().remove(temp);
    }
  } removal{temp};
  Sha256 digest(c.key);
  std::string text;
  // Hashes and writes the text in pieces of about 1 MiB, so memory stays small however many files
  // there are.
  auto flush = [&](bool force) -> Status {
    if (!force && text.size() < (1u << 20)) return {};
    digest.update(text);
    auto s = file->writeAll(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    text.clear();
    return s;
  };
  text += kFormat;
  text += '\n';
  text += sourceLine(c.source);
  text += '\n';
  text += chunkingLine(c.chunking);
  text += '\n';
  text += storageLine(c.settings);
  text += "\nstamped\t" + std::to_string(c.stampedAt) + "\n";
  for (const auto& p : *c.packs) {
    text += "pack\t" + p.key + "\t" + p.rawSha256 + "\t" + std::to_string(p.rawSize) + "\t" +
            (p.rawStored ? "1" : "0") + "\t" + p.sha256 + "\t" + std::to_string(p.size) + "\t" + p.encoding + "\n";
  }
  for (std::size_t i = 0; i < c.files->size(); ++i) {
    const auto& stamp = (*c.stamps)[i];
    // A file without a stamp could never be matched again, so it is left out and the next publish
    // reads it.
    if (!stamp) continue;
    const auto& f = (*c.files)[i];
    text += "file\t";
    appendEscaped(text, f.Path);
    text += "\t" + std::to_string(stamp->size) + "\t" + std::to_string(stamp->modified) + "\t" +
            std::to_string(stamp->changed) + "\t" + std::to_string(stamp->volume) + "\t" +
            std::to_string(stamp->index) + "\t" + std::to_string(stamp->mode);
    text += f.Chunks.size() == 1 && f.Chunks.front().SHA256 == f.SHA256 ? std::string("\t=") : "\t" + f.SHA256;
    for (const auto& chunk : f.Chunks) {
      // Stays 0 when the storage list has no entry for the chunk.
      std::uint64_t wire = 0;
      if (auto stored = c.storage->find(chunk.SHA256); stored != c.storage->end()) wire = stored->second.Wire;
      text += "\t" + chunk.SHA256 + ":" + std::to_string(chunk.Size) + ":" + std::to_string(wire);
    }
    text += '\n';
    if (auto s = flush(false); !s) return s;
  }
  if (auto s = flush(true); !s) return s;
  // Written directly and not through flush, which would add it to the digest; the forced flush
  // before it makes sure every earlier byte is counted.
  text = "end\t" + digest.finishHex() + "\n";
  if (auto s = file->writeAll(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())); !s) return s;
  if (auto s = file->sync(); !s) return s;
  if (auto s = file->close(); !s) return s;
  // Only after the sync and close, so the final name never stands for a half-written record; the
  // directory sync then makes the rename itself last.
  if (auto s = fs.rename(temp, path); !s) return s;
  removal.keep = true;
  return platform::syncDirectory(repo);
}

}  // namespace norv::releasetool
