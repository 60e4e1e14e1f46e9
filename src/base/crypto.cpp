#include "base/crypto.h"

#include <gcrypt.h>

#include <cstring>
#include <mutex>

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

// Reads the named MPI of a key as opaque bytes.
bool extractBytes(gcry_sexp_t key, const char* name, std::uint8_t* out, std::size_t size) {
  Sexp part;
  part.s = gcry_sexp_find_token(key, name, 0);
  if (!part.s) return false;
  std::size_t len = 0;
  const char* data = gcry_sexp_nth_data(part.s, 1, &len);
  if (!data) return false;
  // Public points may carry the 0x40 prefix of the native EdDSA form.
  if (len == size + 1 && static_cast<unsigned char>(data[0]) == 0x40) {
    ++data;
    --len;
  }
  if (len != size) return false;
  std::memcpy(out, data, size);
  return true;
}

}  // namespace

bool ed25519Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  cryptoInit();
  Sexp key, data, sig;
  if (gcry_sexp_build(&key.s, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32,
                      publicKey.data()))
    return false;
  if (gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()))
    return false;
  if (gcry_sexp_build(&sig.s, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                      signature.data() + 32))
    return false;
  return gcry_pk_verify(sig.s, data.s, key.s) == 0;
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
  Sexp sk, data, sig;
  if (auto err = gcry_sexp_build(&sk.s, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))",
                                 32, key.publicKey.data(), 32, key.seed.data()))
    return fail(gcryError("ed25519 sign", err));
  if (auto err = gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                                 static_cast<int>(message.size()), message.data()))
    return fail(gcryError("ed25519 sign", err));
  if (auto err = gcry_pk_sign(&sig.s, data.s, sk.s)) return fail(gcryError("ed25519 sign", err));
  std::array<std::uint8_t, 64> out{};
  if (!extractBytes(sig.s, "r", out.data(), 32) || !extractBytes(sig.s, "s", out.data() + 32, 32))
    return fail("ed25519 sign: unexpected signature form");
  return out;
}

}  // namespace norv
