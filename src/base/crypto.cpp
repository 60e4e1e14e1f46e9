#include "base/crypto.h"

#include <gcrypt.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "base/secure_wipe.h"

namespace norv {

void cryptoInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    // Secure memory holds the signer's secrets: libgcrypt multiplies by a secure scalar in constant
    // time and wipes secure memory when it is freed. The pool grows when needed; it is not locked
    // into RAM where the system refuses that, which is no reason to warn on every run. The updater
    // holds only a public key and never draws from it.
    gcry_control(GCRYCTL_DISABLE_SECMEM_WARN, 0);
    gcry_control(GCRYCTL_INIT_SECMEM, 16384, 0);
    gcry_control(GCRYCTL_AUTO_EXPAND_SECMEM, 16384, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

struct Sha256::State {
  gcry_md_hd_t hd = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  cryptoInit();
  gcry_md_open(&state_->hd, GCRY_MD_SHA256, 0);
}

Sha256::Sha256(std::span<const std::uint8_t> hmacKey) : state_(std::make_unique<State>()) {
  cryptoInit();
  gcry_md_open(&state_->hd, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC);
  gcry_md_setkey(state_->hd, hmacKey.data(), hmacKey.size());
}

Sha256::~Sha256() {
  if (state_->hd) gcry_md_close(state_->hd);
}

void Sha256::update(std::span<const std::uint8_t> data) {
  gcry_md_write(state_->hd, data.data(), data.size());
}

Digest Sha256::finish() {
  Digest d{};
  std::memcpy(d.data(), gcry_md_read(state_->hd, GCRY_MD_SHA256), d.size());
  return d;
}

std::string Sha256::finishHex() {
  return toHex(finish());
}

void Sha256::reset() {
  gcry_md_reset(state_->hd);
}

struct BackgroundSha256::State {
  ThreadStarter start;
  Sha256 hash;
  std::mutex mutex;
  std::condition_variable changed;
  std::span<const std::uint8_t> pending;
  bool busy = false;  // a block is handed over and not yet hashed
  bool stop = false;
  std::jthread worker;  // started with the first large block
};

BackgroundSha256::BackgroundSha256(ThreadStarter start) : state_(std::make_unique<State>()) {
  state_->start = std::move(start);
}

BackgroundSha256::~BackgroundSha256() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->changed.notify_all();
  if (state_->worker.joinable()) state_->worker.join();
}

Status BackgroundSha256::update(std::span<const std::uint8_t> block) {
  // Handing a block over costs two thread switches: worth it for a large block, not for the small
  // pieces of a file made of many tiny chunks, which are hashed here once the helper is idle.
  constexpr std::size_t kHandOverMin = 64 << 10;
  State* s = state_.get();
  if (block.size() >= kHandOverMin && !s->worker.joinable()) {
    auto started = s->start([s] {
      std::unique_lock lock(s->mutex);
      for (;;) {
        s->changed.wait(lock, [&] { return s->busy || s->stop; });
        if (!s->busy) return;
        auto pending = s->pending;
        lock.unlock();
        s->hash.update(pending);
        lock.lock();
        s->busy = false;
        s->changed.notify_all();
      }
    });
    if (!started) return fail(started.error());
    s->worker = std::move(*started);
  }
  std::unique_lock lock(s->mutex);
  s->changed.wait(lock, [&] { return !s->busy; });
  if (block.size() < kHandOverMin) {
    s->hash.update(block);
    return {};
  }
  s->pending = block;
  s->busy = true;
  s->changed.notify_all();
  return {};
}

std::string BackgroundSha256::finishHex() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return !state_->busy; });
  std::string hex = state_->hash.finishHex();
  state_->hash.reset();
  return hex;
}

std::string sha256Hex(std::span<const std::uint8_t> data) {
  cryptoInit();
  Digest d{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, d.data(), data.data(), data.size());
  return toHex(d);
}

std::string sha256Hex(std::string_view data) {
  return sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

namespace {

struct Sexp {
  gcry_sexp_t s = nullptr;
  ~Sexp() {
    if (s) gcry_sexp_release(s);
  }
};

// libgcrypt keeps the length of an S-expression datum in 16 bits: a message handed to gcry_pk_sign or
// gcry_pk_verify inside "(value %b)" is cut to its length modulo 65536, and the rest of it is read as
// S-expression structure (a manifest above 64 KiB made libgcrypt abort). So the Ed25519 equations of
// RFC 8032 are evaluated here, with libgcrypt's curve arithmetic and a streamed SHA-512, which take a
// message of any length.

struct Mpi {
  gcry_mpi_t m = nullptr;
  Mpi() : m(gcry_mpi_new(0)) {}
  explicit Mpi(gcry_mpi_t owned) : m(owned) {}
  Mpi(Mpi&& other) noexcept : m(std::exchange(other.m, nullptr)) {}
  Mpi& operator=(Mpi&& other) noexcept {
    if (this != &other) {
      gcry_mpi_release(m);
      m = std::exchange(other.m, nullptr);
    }
    return *this;
  }
  ~Mpi() { gcry_mpi_release(m); }
};

struct Point {
  gcry_mpi_point_t p = nullptr;
  Point() : p(gcry_mpi_point_new(0)) {}
  explicit Point(gcry_mpi_point_t owned) : p(owned) {}
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;
  ~Point() { gcry_mpi_point_release(p); }
};

// The curve, its base point B and the group order L.
struct Curve {
  gcry_ctx_t ctx = nullptr;
  Point base{nullptr};
  Mpi order{nullptr};
  Curve() {
    if (gcry_mpi_ec_new(&ctx, nullptr, "Ed25519")) return;
    base.p = gcry_mpi_ec_get_point("g", ctx, 1);
    order.m = gcry_mpi_ec_get_mpi("n", ctx, 1);
  }
  Curve(const Curve&) = delete;
  Curve& operator=(const Curve&) = delete;
  ~Curve() {
    if (ctx) gcry_ctx_release(ctx);
  }
  [[nodiscard]] bool ok() const { return ctx && base.p && order.m; }
};

// Bytes in libgcrypt's secure memory: wiped when freed.
class SecureBytes {
 public:
  explicit SecureBytes(std::size_t size)
      : data_(static_cast<std::uint8_t*>(gcry_malloc_secure(size))), size_(data_ ? size : 0) {}
  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;
  ~SecureBytes() { gcry_free(data_); }
  [[nodiscard]] bool ok() const { return data_ != nullptr; }
  [[nodiscard]] std::span<std::uint8_t> span() { return {data_, size_}; }

 private:
  std::uint8_t* data_;
  std::size_t size_;
};

// Ed25519 writes integers little-endian; libgcrypt reads them big-endian. Bytes that lie in secure
// memory give a secure number (gcry_mpi_scan decides by where its input lies), so the reversed
// copy of a secret is made there too.
Mpi fromLittleEndian(std::span<const std::uint8_t> bytes) {
  const bool secret = gcry_is_secure(bytes.data());
  SecureBytes secureCopy(secret ? bytes.size() : 0);
  std::vector<std::uint8_t> plainCopy(secret ? 0 : bytes.size());
  std::span<std::uint8_t> be = secret ? secureCopy.span() : std::span<std::uint8_t>(plainCopy);
  if (be.size() != bytes.size()) return Mpi{nullptr};
  std::reverse_copy(bytes.begin(), bytes.end(), be.begin());
  gcry_mpi_t m = nullptr;
  if (gcry_mpi_scan(&m, GCRYMPI_FMT_USG, be.data(), be.size(), nullptr)) return Mpi{nullptr};
  return Mpi{m};
}

bool toLittleEndian32(gcry_mpi_t m, std::uint8_t* out) {
  std::uint8_t be[32];
  std::size_t n = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, be, sizeof be, &n, m)) return false;
  std::memset(out, 0, 32);
  for (std::size_t i = 0; i < n; ++i) out[i] = be[n - 1 - i];
  return true;
}

// The 32-byte encoding of a point: y little-endian, the low bit of x in the top bit.
bool encodePoint(const Curve& curve, gcry_mpi_point_t p, std::uint8_t* out) {
  Mpi x, y;
  if (gcry_mpi_ec_get_affine(x.m, y.m, p, curve.ctx)) return false;
  if (!toLittleEndian32(y.m, out)) return false;
  if (gcry_mpi_test_bit(x.m, 0)) out[31] |= 0x80;
  return true;
}

// SHA-512 of the parts in order, read as a little-endian integer, reduced modulo L. With secret
// set, the hash state and the number live in secure memory (the nonce of a signature).
Mpi hashModOrder(const Curve& curve, std::initializer_list<std::span<const std::uint8_t>> parts, bool secret = false) {
  gcry_md_hd_t md = nullptr;
  if (gcry_md_open(&md, GCRY_MD_SHA512, secret ? GCRY_MD_FLAG_SECURE : 0)) return Mpi{nullptr};
  for (auto part : parts) gcry_md_write(md, part.data(), part.size());
  Mpi h = fromLittleEndian(std::span(gcry_md_read(md, GCRY_MD_SHA512), 64));
  gcry_md_close(md);
  if (h.m) gcry_mpi_mod(h.m, h.m, curve.order.m);
  return h;
}

}  // namespace

bool ed25519Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  cryptoInit();
  Curve curve;
  if (!curve.ok()) return false;
  auto r = signature.first(32);
  Mpi s = fromLittleEndian(signature.subspan(32));
  // S must be reduced: S + L would verify as well and make signatures malleable.
  if (!s.m || gcry_mpi_cmp(s.m, curve.order.m) >= 0) return false;
  Point a;
  Mpi encodedA{gcry_mpi_set_opaque_copy(nullptr, publicKey.data(), 256)};
  if (!encodedA.m || gcry_mpi_ec_decode_point(a.p, encodedA.m, curve.ctx)) return false;
  Mpi k = hashModOrder(curve, {r, publicKey, message});
  if (!k.m) return false;
  // [S]B - [k]A must encode to R exactly; the encoding is canonical, so an R written otherwise fails.
  Point sb, ka, check;
  gcry_mpi_ec_mul(sb.p, s.m, curve.base.p, curve.ctx);
  gcry_mpi_ec_mul(ka.p, k.m, a.p, curve.ctx);
  gcry_mpi_ec_sub(check.p, sb.p, ka.p, curve.ctx);
  std::uint8_t encoded[32];
  if (!encodePoint(curve, check.p, encoded)) return false;
  return std::memcmp(encoded, r.data(), 32) == 0;
}

Ed25519KeyPair::~Ed25519KeyPair() {
  secureWipe(seed);
}

Result<Ed25519KeyPair> ed25519Generate() {
  cryptoInit();
  std::array<std::uint8_t, 32> seed{};
  WipeOnExit wipeSeed(seed);
  gcry_randomize(seed.data(), seed.size(), GCRY_VERY_STRONG_RANDOM);
  return ed25519FromSeed(seed);
}

namespace {

// RFC 8032, 5.1.5: the secret scalar a (the clamped first half of SHA-512 of the seed) and the
// prefix (its second half), both in secure memory.
struct ExpandedSecret {
  SecureBytes digest{64};
  Mpi scalar{nullptr};
  [[nodiscard]] std::span<const std::uint8_t> prefix() { return digest.span().subspan(32); }
};

bool expandSeed(std::span<const std::uint8_t> seed, ExpandedSecret& out) {
  if (!out.digest.ok()) return false;
  gcry_md_hd_t md = nullptr;
  if (gcry_md_open(&md, GCRY_MD_SHA512, GCRY_MD_FLAG_SECURE)) return false;
  gcry_md_write(md, seed.data(), seed.size());
  auto h = out.digest.span();
  std::memcpy(h.data(), gcry_md_read(md, GCRY_MD_SHA512), 64);
  gcry_md_close(md);  // secure state: wiped as it is freed
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  out.scalar = fromLittleEndian(h.first(32));
  return out.scalar.m != nullptr;
}

}  // namespace

Result<Ed25519KeyPair> ed25519FromSeed(std::span<const std::uint8_t> seed) {
  if (seed.size() != 32) return fail("ed25519 private key must be 32 bytes");
  cryptoInit();
  Curve curve;
  if (!curve.ok()) return fail("ed25519 key: cannot set up the curve");
  ExpandedSecret secret;
  if (!expandSeed(seed, secret)) return fail("ed25519 key: cannot hash the seed");
  Ed25519KeyPair kp{};
  std::memcpy(kp.seed.data(), seed.data(), 32);
  // A = [a]B; a secure scalar takes libgcrypt's constant-time multiplication.
  Point a;
  gcry_mpi_ec_mul(a.p, secret.scalar.m, curve.base.p, curve.ctx);
  if (!encodePoint(curve, a.p, kp.publicKey.data())) return fail("ed25519 key: cannot derive the public key");
  return kp;
}

Result<std::array<std::uint8_t, 64>> ed25519Sign(const Ed25519KeyPair& key, std::span<const std::uint8_t> message) {
  cryptoInit();
  Curve curve;
  if (!curve.ok()) return fail("ed25519 sign: cannot set up the curve");
  // RFC 8032, 5.1.6. Every number that depends on the seed (a, r and k*a) is a secure number: its
  // multiplication by a point runs in constant time, and its memory is wiped when it is freed.
  ExpandedSecret secret;
  if (!expandSeed(key.seed, secret)) return fail("ed25519 sign: cannot hash the key");
  Mpi nonce = hashModOrder(curve, {secret.prefix(), message}, true);
  if (!nonce.m) return fail("ed25519 sign: cannot hash");
  std::array<std::uint8_t, 64> out{};
  Point r;
  gcry_mpi_ec_mul(r.p, nonce.m, curve.base.p, curve.ctx);
  if (!encodePoint(curve, r.p, out.data())) return fail("ed25519 sign: cannot encode R");
  Mpi k = hashModOrder(curve, {std::span<const std::uint8_t>(out).first(32), key.publicKey, message});
  if (!k.m) return fail("ed25519 sign: cannot hash");
  Mpi s{gcry_mpi_snew(256)};
  gcry_mpi_mulm(s.m, k.m, secret.scalar.m, curve.order.m);
  gcry_mpi_addm(s.m, s.m, nonce.m, curve.order.m);
  if (!toLittleEndian32(s.m, out.data() + 32)) return fail("ed25519 sign: cannot encode S");
  return out;
}

}  // namespace norv
