// norv-bench: helpers for the benchmark scripts in this folder. Not shipped, not run by CI.
//
//   norv-bench hash FILE...
//       SHA-256 of each file on one thread with the updater's own digest code: the single-core
//       hashing rate that the game-data pass is measured against.
//   norv-bench plan MANIFEST BASE_URL CHUNK_DIR OUT_DIR
//       What a user without the updater would run for the same release: OUT_DIR/curl.cfg (every
//       distinct chunk URL once, saved as CHUNK_DIR/<hash>) for `curl --parallel -K`, and
//       OUT_DIR/join.sh, which `cat`s the chunks of each file into place (run from the game folder).
//   norv-bench make-manifest REPO KEY_PEM VERSION FILES CHUNKS_PER_FILE CHUNK_SIZE DISTINCT
//       A signed release tree with FILES * CHUNKS_PER_FILE chunk references, laid out as norv-release
//       writes it, built from DISTINCT different chunks of CHUNK_SIZE bytes used in turn, so a
//       million-chunk manifest needs only a handful of chunk files.
//   norv-bench read-manifest MANIFEST SIG PUBKEY RUNS
//       Times reading the manifest into records (signature check and parse, then the parse alone),
//       RUNS times each; prints medians and the process's peak resident set.
//   norv-bench small-tree DIR FILES BYTES PER_FOLDER
//       FILES files of BYTES incompressible bytes each (all different), PER_FOLDER to a folder:
//       DIR/d0000/f000000.dat ... The tree of a game made of many small files.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "fileops/digest.h"
#include "platform/fs.h"
#include "release/documents.h"
#include "release/signature.h"
#include "tools/release/key_file.h"

namespace {

using namespace norv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int usage() {
  std::cerr << "usage: norv-bench hash FILE... | plan MANIFEST BASE_URL CHUNK_DIR OUT_DIR |\n"
               "       make-manifest REPO KEY_PEM VERSION FILES CHUNKS_PER_FILE CHUNK_SIZE DISTINCT |\n"
               "       read-manifest MANIFEST SIG PUBKEY RUNS | small-tree DIR FILES BYTES PER_FOLDER\n";
  return 2;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = std::move(s).str();
  return true;
}

bool writeFile(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

long peakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

int hashFiles(int argc, char** argv) {
  auto& files = platform::realFileSystem();
  std::uint64_t bytes = 0;
  auto start = Clock::now();
  for (int i = 0; i < argc; ++i) {
    auto d = fileops::fileSHA256(files, argv[i]);
    if (!d) {
      std::cerr << d.error().message << "\n";
      return 1;
    }
    bytes += fs::file_size(argv[i]);
  }
  double s = seconds(start);
  std::fprintf(stderr, "hashed %llu bytes in %.3f s: %.0f MB/s\n", static_cast<unsigned long long>(bytes), s,
               s > 0 ? bytes / s / 1e6 : 0.0);
  return 0;
}

std::string shellQuote(std::string_view s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

int plan(const std::string& manifestPath, std::string baseURL, const std::string& chunkDir, const fs::path& outDir) {
  std::string text;
  if (!readFile(manifestPath, text)) return std::cerr << "cannot read " << manifestPath << "\n", 1;
  auto m = release::parseManifest(text);
  if (!m) return std::cerr << m.error().message << "\n", 1;
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();

  std::string cfg;
  std::string join = "set -e\n";
  std::set<std::string> seen;
  for (const auto& f : m->Files) {
    auto parent = fs::path(f.Path).parent_path();
    if (!parent.empty()) join += "mkdir -p " + shellQuote(parent.string()) + "\n";
    join += "cat";
    if (f.Chunks.empty()) join += " /dev/null";
    for (const auto& c : f.Chunks) {
      join += " " + chunkDir + "/" + c.SHA256;
      if (!seen.insert(c.SHA256).second) continue;
      cfg += "url = \"" + baseURL + "/chunks/" + c.SHA256.substr(0, 2) + "/" + c.SHA256 + "\"\n";
      cfg += "output = \"" + chunkDir + "/" + c.SHA256 + "\"\n";
    }
    join += " >" + shellQuote(f.Path) + "\n";
  }
  if (!writeFile(outDir / "curl.cfg", cfg) || !writeFile(outDir / "join.sh", join)) return 1;
  std::cout << seen.size() << " chunks, " << m->Files.size() << " files\n";
  return 0;
}

// The layout of norv-release's output (two-space indentation), so the size per chunk is realistic.
int makeManifest(const fs::path& repo, const std::string& keyPath, const std::string& version, long files,
                 long chunksPerFile, long chunkSize, long distinct) {
  auto key = releasetool::readPrivateKey(keyPath);
  if (!key) return std::cerr << key.error().message << "\n", 1;
  if (files < 1 || chunksPerFile < 1 || chunkSize < 1 || distinct < 1) return usage();

  std::vector<std::string> content(distinct), names(distinct);
  for (long d = 0; d < distinct; ++d) {
    std::string seed = "norv bench chunk " + std::to_string(d) + "\n";
    while (static_cast<long>(content[d].size()) < chunkSize) content[d] += seed;
    content[d].resize(chunkSize);
    names[d] = sha256Hex(content[d]);
    fs::create_directories(repo / "chunks" / names[d].substr(0, 2));
    if (!writeFile(repo / "chunks" / names[d].substr(0, 2) / names[d], content[d])) return 1;
  }

  const std::string created = "2026-01-01T00:00:00Z";
  std::string doc;
  doc.reserve(static_cast<std::size_t>(files * chunksPerFile * 130 + files * 300 + 200));
  doc += "{\n  \"app_id\": \"norv-game\",\n  \"version\": \"" + version + "\",\n  \"created_at\": \"" + created +
         "\",\n  \"files\": [\n";
  long next = 0;
  for (long f = 0; f < files; ++f) {
    Sha256 whole;
    std::string chunks;
    for (long c = 0; c < chunksPerFile; ++c, ++next) {
      long d = next % distinct;
      whole.update(content[d]);
      chunks += "        {\n          \"sha256\": \"" + names[d] + "\",\n          \"size\": " +
                std::to_string(chunkSize) + "\n        }" + (c + 1 < chunksPerFile ? ",\n" : "\n");
    }
    char path[64];
    std::snprintf(path, sizeof path, "data/part%05ld.pak", f);
    doc += "    {\n      \"path\": \"" + std::string(path) + "\",\n      \"size\": " +
           std::to_string(chunksPerFile * chunkSize) + ",\n      \"sha256\": \"" + whole.finishHex() +
           "\",\n      \"chunks\": [\n" + chunks + "      ]\n    }" + (f + 1 < files ? ",\n" : "\n");
  }
  doc += "  ]\n}\n";

  auto sig = ed25519Sign(*key, std::span(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()));
  if (!sig) return std::cerr << sig.error().message << "\n", 1;
  std::string sigText = encodeBase64(*sig) + "\n";
  std::string index = "{\n  \"latest\": \"" + version + "\",\n  \"releases\": [\n    {\n      \"version\": \"" +
                      version + "\",\n      \"manifest\": \"manifest-" + version + ".json\",\n      \"created_at\": \"" +
                      created + "\"\n    }\n  ]\n}\n";
  bool ok = writeFile(repo / ("manifest-" + version + ".json"), doc) &&
            writeFile(repo / ("manifest-" + version + ".sig"), sigText) && writeFile(repo / "manifest.json", doc) &&
            writeFile(repo / "manifest.sig", sigText) && writeFile(repo / "index.json", index);
  if (!ok) return 1;
  std::cout << "manifest " << doc.size() << " bytes, " << files * chunksPerFile << " chunk references, " << distinct
            << " chunk files\n";
  return 0;
}

int readManifest(const std::string& manifestPath, const std::string& sigPath, const std::string& pubkey, int runs) {
  std::string text, sig;
  if (!readFile(manifestPath, text) || !readFile(sigPath, sig)) return std::cerr << "cannot read input\n", 1;
  std::vector<double> verifyParse, parseOnly;
  std::size_t chunks = 0;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    auto m = release::verifyAndParseManifest(text, sig, pubkey);
    verifyParse.push_back(seconds(start));
    if (!m) return std::cerr << m.error().message << "\n", 1;
    chunks = 0;
    for (const auto& f : m->Files) chunks += f.Chunks.size();
  }
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    auto m = release::parseManifest(text);
    parseOnly.push_back(seconds(start));
    if (!m) return std::cerr << m.error().message << "\n", 1;
  }
  std::printf("manifest_bytes=%zu chunks=%zu verify_parse_s=%.3f parse_s=%.3f peak_rss_kib=%ld\n", text.size(), chunks,
              median(verifyParse), median(parseOnly), peakRssKiB());
  return 0;
}

int smallTree(const fs::path& dir, long files, long bytes, long perFolder) {
  if (files < 1 || bytes < 1 || perFolder < 1) return usage();
  // SHA-256 in counter mode: fast, reproducible, and no two files alike.
  std::string block;
  for (long f = 0; f < files; ++f) {
    char folder[32], name[32];
    std::snprintf(folder, sizeof folder, "d%04ld", f / perFolder);
    std::snprintf(name, sizeof name, "f%06ld.dat", f);
    if (f % perFolder == 0) fs::create_directories(dir / folder);
    std::string content;
    for (long i = 0; static_cast<long>(content.size()) < bytes; ++i) {
      Digest d{};
      Sha256 h;
      h.update(std::to_string(f) + ":" + std::to_string(i));
      d = h.finish();
      content.append(reinterpret_cast<const char*>(d.data()), d.size());
    }
    content.resize(static_cast<std::size_t>(bytes));
    if (!writeFile(dir / folder / name, content))
      return std::cerr << "cannot write " << (dir / folder / name) << "\n", 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  cryptoInit();
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "hash") return hashFiles(argc - 2, argv + 2);
  if (cmd == "plan" && argc == 6) return plan(argv[2], argv[3], argv[4], argv[5]);
  if (cmd == "make-manifest" && argc == 9)
    return makeManifest(argv[2], argv[3], argv[4], std::atol(argv[5]), std::atol(argv[6]), std::atol(argv[7]),
                        std::atol(argv[8]));
  if (cmd == "read-manifest" && argc == 6) return readManifest(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  if (cmd == "small-tree" && argc == 6)
    return smallTree(argv[2], std::atol(argv[3]), std::atol(argv[4]), std::atol(argv[5]));
  return usage();
}
