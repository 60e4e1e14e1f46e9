#pragma once
// SHA-256 and Ed25519 through libgcrypt (it uses the CPU's SHA extensions where present).
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/threads.h"

namespace norv {

using Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256. Not thread-safe; one instance per computation.
class Sha256 {
 public:
  Sha256();
  // HMAC-SHA-256 (RFC 2104) keyed with 'hmacKey': a digest that only a holder of the key can make.
  explicit Sha256(std::span<const std::uint8_t> hmacKey);
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  // Ends the computation; the object must not be updated afterwards.
  [[nodiscard]] Digest finish();
  [[nodiscard]] std::string finishHex();
  // Starts a new computation on the same object.
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SHA-256 on a helper thread, so a caller that copies data block by block overlaps its next read and
// write with the hashing of the block before (hashing is the slowest step of a copy from the page
// cache). update() returns once the previous block is hashed and this one is handed over: the caller
// keeps the block unchanged until its next update() or finishHex(), so two buffers used in turn
// suffice. Small blocks are hashed on the calling thread, in order, and the helper is started only
// for the first block worth handing over: a file of small chunks costs no thread. One object serves
// one computation after another (finishHex() starts the next) and keeps its helper for them all.
// Not thread-safe: one caller at a time.
class BackgroundSha256 {
 public:
  explicit BackgroundSha256(ThreadStarter start);
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  // Error only when the helper is needed and the system refuses it: the block is then not hashed
  // and this computation is lost (the next one starts after finishHex()).
  [[nodiscard]] Status update(std::span<const std::uint8_t> block);
  // The digest of the blocks since the previous finishHex(); the object is then ready for another.
  [[nodiscard]] std::string finishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

[[nodiscard]] std::string sha256Hex(std::span<const std::uint8_t> data);
[[nodiscard]] std::string sha256Hex(std::string_view data);

// Pure Ed25519 (RFC 8032: no pre-hash, no context). False for any failure, including a signature
// that is not 64 bytes or a key that is not a valid point.
[[nodiscard]] bool ed25519Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                                 std::span<const std::uint8_t> signature);

// The seed is wiped when a key pair (or any copy of it) is destroyed.
struct Ed25519KeyPair {
  std::array<std::uint8_t, 32> seed;  // the private key as RFC 8032 defines it
  std::array<std::uint8_t, 32> publicKey;
  ~Ed25519KeyPair();
};

// Signing and key derivation compute with the secret scalar and the nonce only as libgcrypt secure
// numbers (constant-time point multiplication, wiped on release); the seed's expansions are wiped.
[[nodiscard]] Result<Ed25519KeyPair> ed25519Generate();
[[nodiscard]] Result<Ed25519KeyPair> ed25519FromSeed(std::span<const std::uint8_t> seed);
[[nodiscard]] Result<std::array<std::uint8_t, 64>> ed25519Sign(const Ed25519KeyPair& key,
                                                               std::span<const std::uint8_t> message);

// Initialises libgcrypt once; safe to call from any thread, any number of times.
void cryptoInit();

}  // namespace norv
