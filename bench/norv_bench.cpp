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
//   norv-bench big-tree DIR MIB FILES RELEASE [changed]
//       A large game of about MIB MiB in about FILES files, the shape of a real one: a few packs of
//       200-400 MiB (2.5 per GiB), a sixth of the files 4 KiB-2 MiB (most of them small), the rest
//       100 B-4 KiB in nested folders; incompressible bytes, the same on every run. RELEASE 2 and up
//       (to 255) are later releases, each differing from the one before in three files: a 4 KiB
//       overwrite in the middle of the first pack, one asset and one small file rewritten. With
//       "changed", only those three are written, to be moved over a hard-linked copy of another
//       release. Prints what it made and the files that changed.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "fileops/digest.h"
#include "platform/fs.h"
#include "release/documents.h"
#include "release/layout.h"
#include "release/signature.h"
#include "tools/release/key_file.h"

namespace {

using namespace norv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int usage() {
  std::cerr << "usage: norv-bench hash FILE... | plan MANIFEST BASE_URL CHUNK_DIR OUT_DIR |\n"
               "       make-manifest REPO KEY_PEM VERSION FILES CHUNKS_PER_FILE CHUNK_SIZE DISTINCT |\n"
               "       read-manifest MANIFEST SIG PUBKEY RUNS | small-tree DIR FILES BYTES PER_FOLDER |\n"
               "       big-tree DIR MIB FILES RELEASE [changed]\n";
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

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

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
      cfg += "url = \"" + release::objectURL(baseURL, "chunks", c.SHA256) + "\"\n";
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
    const fs::path chunk = repo / release::objectPath("chunks", names[d]);
    fs::create_directories(chunk.parent_path());
    if (!writeFile(chunk, content[d])) return 1;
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
      chunks += "        {\n          \"sha256\": \"" + names[d] +
                "\",\n          \"size\": " + std::to_string(chunkSize) + "\n        }" +
                (c + 1 < chunksPerFile ? ",\n" : "\n");
    }
    char path[64];
    std::snprintf(path, sizeof path, "data/part%05ld.pak", f);
    doc += "    {\n      \"path\": \"" + std::string(path) +
           "\",\n      \"size\": " + std::to_string(chunksPerFile * chunkSize) + ",\n      \"sha256\": \"" +
           whole.finishHex() + "\",\n      \"chunks\": [\n" + chunks + "      ]\n    }" +
           (f + 1 < files ? ",\n" : "\n");
  }
  doc += "  ]\n}\n";

  auto sig = ed25519Sign(*key, std::span(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()));
  if (!sig) return std::cerr << sig.error().message << "\n", 1;
  std::string sigText = encodeBase64(*sig) + "\n";
  std::string index = "{\n  \"latest\": \"" + version + "\",\n  \"releases\": [\n    {\n      \"version\": \"" +
                      version + "\",\n      \"manifest\": \"manifest-" + version +
                      ".json\",\n      \"created_at\": \"" + created + "\"\n    }\n  ]\n}\n";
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

// A fast generator whose output no compressor shrinks; seeded per file, so any file can be made
// again alone and the tree comes out the same with any number of threads.
struct Xoshiro {
  std::uint64_t s[4];
  explicit Xoshiro(std::uint64_t seed) {
    for (auto& w : s) {  // splitmix64
      seed += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      w = z ^ (z >> 31);
    }
  }
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t next() {
    std::uint64_t r = rotl(s[1] * 5, 7) * 9, t = s[1] << 17;
    s[2] ^= s[0], s[3] ^= s[1], s[1] ^= s[2], s[0] ^= s[3], s[2] ^= t, s[3] = rotl(s[3], 45);
    return r;
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  void fill(char* p, std::size_t n) {
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t v = next();
      std::memcpy(p, &v, 8);
    }
    if (n) {
      std::uint64_t v = next();
      std::memcpy(p, &v, n);
    }
  }
};

struct BigFile {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t seed = 0;
  bool changed = false;               // differs in release 2
  std::uint64_t editAt = UINT64_MAX;  // a later release overwrites 4 KiB here
  std::uint64_t editSeed = 0;
};

std::uint64_t seedOf(int kind, long i, int release) {
  return (static_cast<std::uint64_t>(kind) << 56) ^ (static_cast<std::uint64_t>(release) << 48) ^
         static_cast<std::uint64_t>(i) ^ 0x6e6f7276u;
}

std::vector<BigFile> bigTreePlan(std::uint64_t totalBytes, long files, int release) {
  long large = std::max(1L, static_cast<long>(totalBytes >> 30) * 5 / 2);
  long medium = std::max(1L, files / 6);
  long small = std::max(1L, files - medium - large);
  Xoshiro sizes(0x73697a6573ULL);
  std::vector<BigFile> out;
  std::uint64_t fixed = 0;
  char name[96];
  for (long i = 0; i < large; ++i) {
    std::snprintf(name, sizeof name, "paks/pak%02ld.pak", i);
    auto size = static_cast<std::uint64_t>((200 + 200 * sizes.unit()) * 1048576);
    out.push_back({name, size, seedOf(1, i, 1)});
    fixed += size;
  }
  std::vector<BigFile> smalls;
  for (long i = 0; i < small; ++i) {
    std::snprintf(name, sizeof name, "data/%ld/%ld/%ld/f%06ld.txt", i / 10000, i / 1000 % 10, i / 100 % 10, i);
    auto size = static_cast<std::uint64_t>(100 * std::pow(40.96, sizes.unit()));
    smalls.push_back({name, size, seedOf(3, i, 1)});
    fixed += size;
  }
  // The assets take what is left: 4 KiB * 512^(u^p), p found so that the sum is the rest (most
  // assets small, a few near 2 MiB, as in games).
  std::vector<double> u(static_cast<std::size_t>(medium));
  for (auto& x : u) x = sizes.unit();
  double want = totalBytes > fixed ? static_cast<double>(totalBytes - fixed) : 0;
  auto sumFor = [&](double p) {
    double s = 0;
    for (double x : u) s += 4096 * std::pow(512.0, std::pow(x, p));
    return s;
  };
  double lo = 0.01, hi = 100;
  for (int k = 0; k < 60; ++k) {
    double mid = std::sqrt(lo * hi);
    (sumFor(mid) > want ? lo : hi) = mid;
  }
  for (long i = 0; i < medium; ++i) {
    std::snprintf(name, sizeof name, "assets/%02ld/%ld/asset%05ld.bin", i / 1000, i / 100 % 10, i);
    auto size = static_cast<std::uint64_t>(4096 * std::pow(512.0, std::pow(u[static_cast<std::size_t>(i)], lo)));
    out.push_back({name, size, seedOf(2, i, 1)});
  }
  out.insert(out.end(), smalls.begin(), smalls.end());
  if (release > 1) {
    out[0].changed = true;
    out[0].editAt = out[0].size / 2 & ~std::uint64_t{4095};  // inside one write, which is 4 KiB aligned
    out[0].editSeed = seedOf(4, 0, release);
    for (auto kind : {2, 3}) {
      auto it = std::find_if(out.begin(), out.end(), [&](const BigFile& f) { return f.seed == seedOf(kind, 0, 1); });
      it->changed = true;
      it->seed = seedOf(kind, 0, release);
    }
  }
  return out;
}

bool writeBigFile(const fs::path& path, const BigFile& f, std::vector<char>& buf) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  Xoshiro gen(f.seed);
  bool ok = true;
  for (std::uint64_t at = 0; ok && at < f.size;) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), f.size - at));
    gen.fill(buf.data(), n);
    if (f.editAt >= at && f.editAt < at + n) {
      Xoshiro edit(f.editSeed);
      edit.fill(buf.data() + (f.editAt - at), std::min<std::uint64_t>(4096, at + n - f.editAt));
    }
    ok = ::write(fd, buf.data(), n) == static_cast<ssize_t>(n);
    at += n;
  }
  return ::close(fd) == 0 && ok;
}

int bigTree(const fs::path& dir, long mib, long files, int release, bool changedOnly) {
  if (mib < 1 || files < 3 || release < 1 || release > 255) return usage();
  auto plan = bigTreePlan(static_cast<std::uint64_t>(mib) << 20, files, release);
  std::vector<const BigFile*> todo;
  for (const auto& f : plan)
    if (!changedOnly || f.changed) todo.push_back(&f);
  for (const auto* f : todo) fs::create_directories((dir / f->path).parent_path());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    std::vector<char> buf(1 << 20);
    for (std::size_t i; (i = next++) < todo.size() && !failed;)
      if (!writeBigFile(dir / todo[i]->path, *todo[i], buf)) {
        std::cerr << "cannot write " << (dir / todo[i]->path) << "\n";
        failed = true;
      }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::clamp(std::thread::hardware_concurrency(), 1u, 8u); ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  if (failed) return 1;
  std::uint64_t bytes[4] = {}, count[4] = {};
  for (const auto& f : plan) {
    int kind = static_cast<int>(f.path[0] == 'p' ? 1 : f.path[0] == 'a' ? 2 : 3);
    bytes[kind] += f.size, ++count[kind];
  }
  std::printf("files=%zu bytes=%llu packs=%llu:%llu assets=%llu:%llu small=%llu:%llu written=%zu\n", plan.size(),
              static_cast<unsigned long long>(bytes[1] + bytes[2] + bytes[3]),
              static_cast<unsigned long long>(count[1]), static_cast<unsigned long long>(bytes[1]),
              static_cast<unsigned long long>(count[2]), static_cast<unsigned long long>(bytes[2]),
              static_cast<unsigned long long>(count[3]), static_cast<unsigned long long>(bytes[3]), todo.size());
  for (const auto& f : plan)
    if (f.changed) std::printf("changed %s\n", f.path.c_str());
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
  if (cmd == "big-tree" && (argc == 6 || (argc == 7 && std::string(argv[6]) == "changed")))
    return bigTree(argv[2], std::atol(argv[3]), std::atol(argv[4]), std::atoi(argv[5]), argc == 7);
  return usage();
}
