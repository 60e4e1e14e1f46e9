#include "base/crypto.h"

#include <gcrypt.h>

#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/hex.h"

namespace norv {

void cryptoInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    // Secure memory buys nothing here (the updater holds only a public key) and its pool is small.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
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

Sha256::~Sha256() {
  if (state_->hd) gcry_md_close(state_->hd);
}

void Sha256::update(std::span<const std::uint8_t> data) { gcry_md_write(state_->hd, data.data(), data.size()); }

Digest Sha256::finish() {
  Digest d{};
  std::memcpy(d.data(), gcry_md_read(state_->hd, GCRY_MD_SHA256), d.size());
  return d;
}

std::string Sha256::finishHex() { return toHex(finish()); }

struct BackgroundSha256::State {
  Sha256 hash;
  std::mutex mutex;
  std::condition_variable changed;
  std::span<const std::uint8_t> pending;
  bool busy = false;  // a block is handed over and not yet hashed
  bool stop = false;
  std::thread worker;
};

BackgroundSha256::BackgroundSha256() : state_(std::make_unique<State>()) {
  state_->worker = std::thread([s = state_.get()] {
    std::unique_lock lock(s->mutex);
    for (;;) {
      s->changed.wait(lock, [&] { return s->busy || s->stop; });
      if (!s->busy) return;
      auto block = s->pending;
      lock.unlock();
      s->hash.update(block);
      lock.lock();
      s->busy = false;
      s->changed.notify_all();
    }
  });
}

BackgroundSha256::~BackgroundSha256() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->changed.notify_all();
  state_->worker.join();
}

void BackgroundSha256::update(std::span<const std::uint8_t> block) {
  // Handing a block over costs two thread switches: worth it for a large block, not for the small
  // pieces of a file made of many tiny chunks, which are hashed here once the helper is idle.
  constexpr std::size_t kHandOverMin = 64 << 10;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return !state_->busy; });
  if (block.size() < kHandOverMin) {
    state_->hash.update(block);
    return;
  }
  state_->pending = block;
  state_->busy = true;
  state_->changed.notify_all();
}

std::string BackgroundSha256::finishHex() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return !state_->busy; });
  return state_->hash.finishHex();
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

Error gcryError(std::string_view what, gcry_error_t err) {
  return Error{std::string(what) + ": " + gcry_strerror(err)};
}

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
  Mpi& operator=(Mpi&&) = delete;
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

// Ed25519 writes integers little-endian; libgcrypt reads them big-endian.
Mpi fromLittleEndian(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> be(bytes.rbegin(), bytes.rend());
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

// SHA-512 of the parts in order, read as a little-endian integer, reduced modulo L.
Mpi hashModOrder(const Curve& curve, std::initializer_list<std::span<const std::uint8_t>> parts) {
  gcry_md_hd_t md = nullptr;
  if (gcry_md_open(&md, GCRY_MD_SHA512, 0)) return Mpi{nullptr};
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

Result<Ed25519KeyPair> ed25519Generate() {
  cryptoInit();
  std::array<std::uint8_t, 32> seed{};
  gcry_randomize(seed.data(), seed.size(), GCRY_VERY_STRONG_RANDOM);
  auto kp = ed25519FromSeed(seed);
  std::memset(seed.data(), 0, seed.size());
  return kp;
}

Result<Ed25519KeyPair> ed25519FromSeed(std::span<const std::uint8_t> seed) {
  if (seed.size() != 32) return fail("ed25519 private key must be 32 bytes");
  cryptoInit();
  Ed25519KeyPair kp{};
  std::memcpy(kp.seed.data(), seed.data(), 32);
  // The public point is derived from the secret by an EC context over the secret key alone.
  Sexp sk;
  if (auto err = gcry_sexp_build(&sk.s, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))", 32,
                                 seed.data()))
    return fail(gcryError("ed25519 key", err));
  gcry_ctx_t ctx = nullptr;
  if (auto err = gcry_mpi_ec_new(&ctx, sk.s, nullptr)) return fail(gcryError("ed25519 key", err));
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
  unsigned int nbits = 0;
  const void* point = q ? gcry_mpi_get_opaque(q, &nbits) : nullptr;
  bool ok = point && nbits == 256;
  if (ok) std::memcpy(kp.publicKey.data(), point, 32);
  gcry_mpi_release(q);
  gcry_ctx_release(ctx);
  if (!ok) return fail("ed25519 key: cannot derive the public key");
  return kp;
}

Result<std::array<std::uint8_t, 64>> ed25519Sign(const Ed25519KeyPair& key, std::span<const std::uint8_t> message) {
  cryptoInit();
  Curve curve;
  if (!curve.ok()) return fail("ed25519 sign: cannot set up the curve");
  // RFC 8032, 5.1.6: the secret scalar (clamped) and the prefix from SHA-512 of the seed.
  std::array<std::uint8_t, 64> h{};
  gcry_md_hash_buffer(GCRY_MD_SHA512, h.data(), key.seed.data(), key.seed.size());
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  Mpi secret = fromLittleEndian(std::span(h).first(32));
  Mpi nonce = hashModOrder(curve, {std::span<const std::uint8_t>(h).subspan(32), message});
  std::memset(h.data(), 0, h.size());
  if (!secret.m || !nonce.m) return fail("ed25519 sign: cannot hash");
  std::array<std::uint8_t, 64> out{};
  Point r;
  gcry_mpi_ec_mul(r.p, nonce.m, curve.base.p, curve.ctx);
  if (!encodePoint(curve, r.p, out.data())) return fail("ed25519 sign: cannot encode R");
  Mpi k = hashModOrder(curve, {std::span<const std::uint8_t>(out).first(32), key.publicKey, message});
  if (!k.m) return fail("ed25519 sign: cannot hash");
  Mpi s;
  gcry_mpi_mulm(s.m, k.m, secret.m, curve.order.m);
  gcry_mpi_addm(s.m, s.m, nonce.m, curve.order.m);
  if (!toLittleEndian32(s.m, out.data() + 32)) return fail("ed25519 sign: cannot encode S");
  return out;
}

}  // namespace norv
