/*
 * Checks SHA-256 and Ed25519 against fixed digests and signatures, then against altered input that
 * must be refused. The background hash is compared with the one-shot hash of the same bytes, and
 * the thread starter passed to it counts or refuses requests for its helper. The Ed25519 cases
 * turn hex or base64 text into bytes, derive keys from a seed, and concentrate on message lengths
 * around 64 KiB and on the range of S.
 */
#include "base/crypto.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/hex.h"

namespace norv {
namespace {

// Reads two digits at a time, so "af82" gives the bytes 0xaf and 0x82 and empty text gives no
// bytes. An odd last digit is dropped, and std::stoi throws on a pair that does not start with a
// hex digit.
std::vector<std::uint8_t> unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Sha256, KnownDigestsAndStreaming) {
  EXPECT_EQ(sha256Hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update(std::string_view("a"));
  h.update(std::string_view("bc"));
  EXPECT_EQ(h.finishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, BackgroundHashKeepsOrderAcrossSmallAndLargeBlocks) {
  std::string data(5 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  // Block sizes on both sides of the hand-over size, in two buffers used in turn as callers do.
  const std::size_t sizes[] = {1, 64 << 10, 100, (1 << 20) + 3, (64 << 10) - 1, 7, 1 << 20, 300000};
  std::string buffers[2];
  int started = 0;
  BackgroundSha256 hash([&](std::function<void()> fn) {
    ++started;
    return systemThreadStarter()(std::move(fn));
  });
  // Three computations in turn on one object: the whole data, a small piece, the whole data again.
  for (std::size_t total : {data.size(), std::size_t{1000}, data.size()}) {
    std::size_t pos = 0;
    for (int i = 0; pos < total; ++i) {
      // The last block is cut to what remains. With a total of 1000 the blocks are 1 and 999
      // bytes, both under the hand-over size, so the middle computation is hashed on this thread
      // while the helper stays idle.
      std::size_t n = std::min(sizes[i % std::size(sizes)], total - pos);
      std::string& buf = buffers[i % 2];
      // This buffer was last passed two updates ago, and the update in between waited until its
      // hashing was done, so overwriting it here does not race with the helper.
      buf.assign(data, pos, n);
      ASSERT_TRUE(hash.update(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size())));
      pos += n;
    }
    // finishHex() also resets the hash, so state left from one total would show up as a wrong
    // digest for the next.
    EXPECT_EQ(hash.finishHex(), sha256Hex(std::string_view(data).substr(0, total)));
  }
  EXPECT_EQ(started, 1);  // one helper for every computation
}

TEST(Sha256, BackgroundHashStartsNoThreadForSmallBlocksAndReportsARefusedOne) {
  int asked = 0;
  BackgroundSha256 hash([&](std::function<void()>) -> Result<std::jthread> {
    ++asked;
    return fail("cannot start a thread: Resource temporarily unavailable");
  });
  std::string small(1000, 's');
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(hash.update(std::span(reinterpret_cast<const std::uint8_t*>(small.data()), small.size())));
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(hash.finishHex(), sha256Hex(std::string(100 * 1000, 's')));
  std::string large(1 << 20, 'l');
  // At 1 MiB the block needs the helper; update() returns the starter's error before it hashes or
  // hands over anything.
  auto s = hash.update(std::span(reinterpret_cast<const std::uint8_t*>(large.data()), large.size()));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "cannot start a thread: Resource temporarily unavailable");
  EXPECT_EQ(asked, 1);
}

// RFC 8032 section 7.1, tests 1 to 3.
struct Rfc8032Vector {
  // The fields are hex text for unhex(), and an empty msg is the zero-length message. The
  // signature holds R in its first 32 bytes and S in the last 32.
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};
constexpr Rfc8032Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "55141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb"
     "00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc"
     "027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032VectorsSignAndVerify) {
  for (const auto& v : kVectors) {
    auto kp = ed25519FromSeed(unhex(v.seed));
    ASSERT_TRUE(kp.has_value());
    EXPECT_EQ(toHex(kp->publicKey), v.pub);
    auto msg = unhex(v.msg);
    auto sig = ed25519Sign(*kp, msg);
    ASSERT_TRUE(sig.has_value());
    // Ed25519 derives its nonce from the key and the message, not from random data, so the
    // signature can be compared byte for byte.
    EXPECT_EQ(toHex(*sig), v.sig);
    EXPECT_TRUE(ed25519Verify(kp->publicKey, msg, *sig));
  }
}

TEST(Ed25519, RefusesTamperingAndWrongSizes) {
  // This vector has a two-byte message; the first one has none, and badMsg[0] below needs a byte
  // to flip.
  const auto& v = kVectors[2];
  auto pub = unhex(v.pub);
  auto msg = unhex(v.msg);
  auto sig = unhex(v.sig);
  for (std::size_t i = 0; i < sig.size(); ++i) {
    auto bad = sig;
    // Bytes 0 to 31 alter R and bytes 32 to 63 alter S, so both halves are covered.
    bad[i] ^= 0x01;
    EXPECT_FALSE(ed25519Verify(pub, msg, bad)) << "signature byte " << i;
  }
  auto badMsg = msg;
  badMsg[0] ^= 0x80;
  EXPECT_FALSE(ed25519Verify(pub, badMsg, sig));
  EXPECT_FALSE(ed25519Verify(pub, msg, std::span(sig).first(63)));
  auto longer = sig;
  longer.push_back(0);
  EXPECT_FALSE(ed25519Verify(pub, msg, longer));
  // This key is a valid point of another pair, so the refusal comes from the signature equation
  // and not from decoding the key.
  EXPECT_FALSE(ed25519Verify(unhex(kVectors[0].pub), msg, sig));
}

// A message past 64 KiB, signed by another implementation: libgcrypt's own signing and verifying cut
// such a message at 64 KiB, so this is where an S-expression path would fail.
TEST(Ed25519, LongMessagesSignAndVerifyLikeAnotherImplementation) {
  auto kp = ed25519FromSeed(std::vector<std::uint8_t>(32, 0x42));
  ASSERT_TRUE(kp.has_value());
  std::vector<std::uint8_t> msg(200000);
  // The fixed signature below covers exactly these bytes, so a change to the formula or the length
  // needs a new signature.
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 7 + 3);
  auto theirs =
      decodeBase64("Wp9hLDofbaPTScXLvbcOP5xLU5Hhbop0SICHJX6U3p47vWLe7bOMiFjFym/kt/0kitF0W1SnHUTIjpMOYN/ZCA==");
  ASSERT_TRUE(theirs.has_value());
  auto ours = ed25519Sign(*kp, msg);
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(toHex(*ours), toHex(*theirs));
  EXPECT_TRUE(ed25519Verify(kp->publicKey, msg, *theirs));
  // A length kept in 16 bits would turn 200000 into 3392, and of these four flips only the one at
  // byte 0 would then be noticed.
  for (std::size_t at : {std::size_t{0}, std::size_t{65535}, std::size_t{65536}, msg.size() - 1}) {
    auto bad = msg;
    bad[at] ^= 0x01;
    EXPECT_FALSE(ed25519Verify(kp->publicKey, bad, *theirs)) << "message byte " << at;
  }
  // Dropping 65536 bytes leaves 134464, which is also 3392 modulo 65536, so a 16-bit length could
  // not tell the two messages apart.
  auto shorter = std::span(msg).first(msg.size() - 65536);
  EXPECT_FALSE(ed25519Verify(kp->publicKey, shorter, *theirs));
  // Sizes at the 64 KiB edge round-trip.
  for (std::size_t n : {65535, 65536, 65537, 131072}) {
    auto m = std::span(msg).first(n);
    auto sig = ed25519Sign(*kp, m);
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(ed25519Verify(kp->publicKey, m, *sig)) << n;
  }
}

// The signer's secret scalar and nonce are secure numbers: with the pool off (as it once was) they
// would silently take the ordinary, key-dependent arithmetic.
TEST(Ed25519, SecureMemoryIsOnForTheSignersSecrets) {
  cryptoInit();
  void* p = gcry_malloc_secure(64);
  ASSERT_NE(p, nullptr);
  // A non-null pointer alone does not show where the memory lies, and the key code chooses secure
  // numbers by this same query.
  EXPECT_TRUE(gcry_is_secure(p));
  gcry_free(p);
}

// S + L satisfies the same equation as S; only the reduced S is the signature.
TEST(Ed25519, UnreducedScalarIsRefused) {
  const auto& v = kVectors[2];
  auto sig = unhex(v.sig);
  auto order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");  // L, little-endian
  unsigned carry = 0;
  // Adds from the lowest byte up, passing the carry on: the first step is 0x18 + 0xed = 0x105,
  // which stores 0x05 and carries 1.
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned sum = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // No carry out of the top byte means S + L fits in 32 bytes, so the signature really holds that
  // sum and not a truncated one.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519Verify(unhex(v.pub), unhex(v.msg), sig));
  // The untouched signature still passes, which ties the refusal above to the changed S.
  EXPECT_TRUE(ed25519Verify(unhex(v.pub), unhex(v.msg), unhex(v.sig)));
}

}  // namespace
}  // namespace norv
