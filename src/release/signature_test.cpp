#include "release/signature.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/crypto.h"

namespace norv::release {
namespace {

struct Signer {
  Ed25519KeyPair key = *ed25519FromSeed(std::vector<std::uint8_t>(32, 7));
  std::string pub() const { return encodeBase64(key.publicKey); }
  std::string sign(std::string_view msg) const {
    return encodeBase64(*ed25519Sign(key, std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size())));
  }
};

TEST(Signature, AcceptsSignedManifestWithLooseSignatureText) {
  Signer s;
  std::string manifest = R"({"version": "1.0.0"})";
  std::string sig = s.sign(manifest);
  for (std::string text : {sig, sig + "\n", "  " + sig + " \r\n", sig.substr(0, 40) + "\r\n" + sig.substr(40)}) {
    auto m = verifyAndParseManifest(manifest, text, "  " + s.pub() + "\n");
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(m->Version, "1.0.0");
  }
}

TEST(Signature, ErrorsOfEachStep) {
  Signer s;
  std::string manifest = R"({"version": "1.0.0"})";
  std::string sig = s.sign(manifest);
  auto err = [&](std::string_view bytes, std::string_view sigText, std::string_view key) {
    auto r = verifyAndParseManifest(bytes, sigText, key);
    return r ? std::string("OK") : r.error().message;
  };
  EXPECT_EQ(err(manifest, sig, "AAAA"), "load pubkey: bad pubkey length: 3");
  EXPECT_EQ(err(manifest, sig, std::string(40, 'A') + "AA=="), "load pubkey: bad pubkey length: 31");
  EXPECT_EQ(err(manifest, sig, "!!"), "load pubkey: illegal base64 data at input byte 0");
  EXPECT_EQ(err(manifest, "a b", s.pub()), "bad manifest .sig (base64): illegal base64 data at input byte 1");
  EXPECT_EQ(err(manifest + " ", sig, s.pub()), "manifest signature invalid");
  EXPECT_EQ(err(manifest, s.sign("other"), s.pub()), "manifest signature invalid");
  // 63 and 65 bytes
  auto raw = *decodeBase64(sig);
  EXPECT_EQ(err(manifest, encodeBase64(std::span(raw).first(63)), s.pub()), "manifest signature invalid");
  raw.push_back(0);
  EXPECT_EQ(err(manifest, encodeBase64(raw), s.pub()), "manifest signature invalid");
  std::string notJson = "not json";
  EXPECT_TRUE(err(notJson, s.sign(notJson), s.pub()).starts_with("manifest parse: "));
}

TEST(Signature, ManifestSignedByAnotherKeyIsRefused) {
  Signer ours;
  Signer theirs;
  theirs.key = *ed25519FromSeed(std::vector<std::uint8_t>(32, 8));
  std::string manifest = R"({"version": "6.6.6", "files": [{"path": "game.exe", "sha256": "00"}]})";
  std::string forged = theirs.sign(manifest);
  // The signature is sound for its own key, so the refusal below is about whose key signed it.
  ASSERT_TRUE(verifyAndParseManifest(manifest, forged, theirs.pub()).has_value());
  auto r = verifyAndParseManifest(manifest, forged, ours.pub());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "manifest signature invalid");
  // Nor does a signature of the right manifest by the right key verify under another public key.
  auto swapped = verifyAndParseManifest(manifest, ours.sign(manifest), theirs.pub());
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().message, "manifest signature invalid");
}

// An updater built with several keys (a studio moving to a new one) trusts a manifest signed by any
// of them, in either form, and still none signed by a key it does not list.
TEST(Signature, AnyKeyOfTheListVerifies) {
  Signer oldKey, newKey, stranger;
  newKey.key = *ed25519FromSeed(std::vector<std::uint8_t>(32, 8));
  stranger.key = *ed25519FromSeed(std::vector<std::uint8_t>(32, 9));
  const std::string manifest = R"({"version": "2.0.0"})";
  const std::string both = oldKey.pub() + "," + newKey.pub();
  struct Case {
    std::string keys;
    const Signer* signer;
    bool trusted;
  };
  const Case cases[] = {
      {both, &oldKey, true},          {both, &newKey, true},
      {both, &stranger, false},       {" " + newKey.pub() + " ,\n " + oldKey.pub() + "\n", &oldKey, true},
      {newKey.pub(), &oldKey, false}, {stranger.pub() + "," + stranger.pub() + "," + newKey.pub(), &newKey, true},
  };
  auto refused = [](const Result<Manifest>& r) { return !r && r.error().message == "manifest signature invalid"; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    auto classic = verifyAndParseManifest(manifest, c.signer->sign(manifest), c.keys);
    EXPECT_EQ(classic.has_value(), c.trusted) << (classic ? "" : classic.error().message);
    EXPECT_EQ(refused(classic), !c.trusted);
    // The compact form goes through the same check (its parse may fail later: not the question here).
    const std::string compact = "norv-manifest-2\n";
    EXPECT_EQ(refused(verifyAndParseCompactManifest(compact, c.signer->sign(compact), c.keys)), !c.trusted);
  }
  // A key of the list that does not decode is named as a single one is, whatever the signature.
  EXPECT_EQ(verifyAndParseManifest(manifest, oldKey.sign(manifest), oldKey.pub() + ",AAAA").error().message,
            "load pubkey: bad pubkey length: 3");
  EXPECT_EQ(verifyAndParseManifest(manifest, oldKey.sign(manifest), oldKey.pub() + ",").error().message,
            "load pubkey: bad pubkey length: 0");
  EXPECT_EQ(splitPublicKeys("  " + oldKey.pub() + "\n"), std::vector<std::string>{oldKey.pub()});
}

// A release of a few thousand files has a manifest far above 64 KiB.
TEST(Signature, LargeManifestVerifiesAndItsTailIsCovered) {
  Signer s;
  std::string manifest = R"({"version": "9.9.9", "files": [)";
  for (int i = 0; i < 3000; ++i) {
    if (i) manifest += ",";
    manifest += R"({"path": "data/file)" + std::to_string(i) + R"(.pak", "size": 1, "sha256": ")" +
                std::string(64, 'a') + R"(", "chunks": [{"sha256": ")" + std::string(64, 'b') + R"(", "size": 1}]})";
  }
  manifest += "]}";
  ASSERT_GT(manifest.size(), 4u * 65536);
  std::string sig = s.sign(manifest);
  auto m = verifyAndParseManifest(manifest, sig, s.pub());
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->Files.size(), 3000u);
  std::string tail = manifest;
  tail[tail.rfind("file2999")] = 'F';
  auto r = verifyAndParseManifest(tail, sig, s.pub());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "manifest signature invalid");
}

TEST(Signature, EverySingleByteChangeIsRefused) {
  Signer s;
  std::string manifest = R"({"version":"1","files":[{"path":"a","sha256":"00"}]})";
  std::string sig = s.sign(manifest);
  for (std::size_t i = 0; i < manifest.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string bad = manifest;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      EXPECT_FALSE(verifyAndParseManifest(bad, sig, s.pub()).has_value()) << i;
    }
  }
  for (std::size_t i = 0; i < sig.size(); ++i) {
    for (int c = 0; c < 256; ++c) {
      if (c == sig[i] || c == '\r' || c == '\n') continue;
      std::string bad = sig;
      bad[i] = static_cast<char>(c);
      if (i == sig.size() - 1 && (c == ' ' || c == '\t' || c == '\v' || c == '\f')) continue;  // trimmed away
      ASSERT_FALSE(verifyAndParseManifest(manifest, bad, s.pub()).has_value()) << "sig byte " << i << " = " << c;
    }
  }
}

}  // namespace
}  // namespace norv::release
