#include "tools/release/key_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "base/base64.h"
#include "release/signature.h"
#include "tools/release/documents_out.h"
#include "tools/release/test_support.h"

namespace norv::releasetool {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

bool haveOpenssl() {
  return std::system("openssl version >/dev/null 2>&1") == 0;
}

// Standard output of a shell command.
std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

Ed25519KeyPair fixedKey() {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  return *ed25519FromSeed(seed);
}

TEST(KeyFile, PemIsTheOpensslPkcs8Form) {
  auto key = fixedKey();
  std::string pem = encodePrivateKeyPem(key);
  // 48 DER bytes = 64 base64 characters, one line, exactly as openssl lays it out.
  EXPECT_EQ(pem,
            "-----BEGIN PRIVATE KEY-----\n"
            "MC4CAQAwBQYDK2VwBCIEIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f\n"
            "-----END PRIVATE KEY-----\n");
  auto back = decodePrivateKeyPem(pem);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->seed, key.seed);
  EXPECT_EQ(back->publicKey, key.publicKey);
  EXPECT_EQ(publicKeyBase64(key).size(), 44u);
}

TEST(KeyFile, ReadingAcceptsLayoutVariantsOfTheSameKey) {
  const std::string body = "MC4CAQAwBQYDK2VwBCIEIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f";
  for (const std::string& pem : {
           "-----BEGIN PRIVATE KEY-----\r\n" + body + "\r\n-----END PRIVATE KEY-----\r\n",
           "\n  -----BEGIN PRIVATE KEY-----\n" + body.substr(0, 20) + "\n" + body.substr(20) +
               "\n-----END PRIVATE KEY-----",
       }) {
    auto key = decodePrivateKeyPem(pem);
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(key->seed, fixedKey().seed);
  }
}

TEST(KeyFile, AnythingButThePlainEd25519FormIsRefused) {
  const std::string good = "MC4CAQAwBQYDK2VwBCIEIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f";
  auto pem = [](std::string label, std::string body) {
    return "-----BEGIN " + label + "-----\n" + body + "\n-----END " + label + "-----\n";
  };
  // An X25519 key: same layout, another algorithm (OID 1.3.101.110).
  auto x25519 = *decodeBase64(good);
  x25519[11] = 0x6e;
  // PKCS#8 v2 with the public key attached, as some tools write it.
  std::vector<std::uint8_t> v2 = *decodeBase64(good);
  v2[1] = 0x51;
  v2[4] = 0x01;
  v2.insert(v2.end(), {0x81, 0x21, 0x00});
  v2.insert(v2.end(), 32, 0x11);
  struct Case {
    const char* name;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {"empty", ""},
           {"public key", pem("PUBLIC KEY", "MCowBQYDK2VwAyEAA6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=")},
           {"encrypted", pem("ENCRYPTED PRIVATE KEY", good)},
           {"openssh", pem("OPENSSH PRIVATE KEY", good)},
           {"not base64", pem("PRIVATE KEY", "MC4CAQAwBQYDK2Vw*CIEIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f")},
           {"truncated", pem("PRIVATE KEY", good.substr(0, 60))},
           {"x25519", pem("PRIVATE KEY", encodeBase64(x25519))},
           {"pkcs8 v2", pem("PRIVATE KEY", encodeBase64(v2))},
           {"two blocks", pem("PRIVATE KEY", good) + pem("PRIVATE KEY", good)},
           {"headers", pem("PRIVATE KEY", "Proc-Type: 4,ENCRYPTED\n\n" + good)},
       }) {
    auto key = decodePrivateKeyPem(c.text);
    ASSERT_FALSE(key) << c.name;
    EXPECT_NE(key.error().message.find("BEGIN PRIVATE KEY"), std::string::npos)
        << c.name << ": " << key.error().message;
  }
}

TEST(KeyFile, WrittenPrivateWithoutClobbering) {
  TempDir dir;
  const std::string path = dir / "release.pem";
  mode_t old = ::umask(0);  // the file must be private whatever the umask
  auto first = writePrivateKey(path, fixedKey(), false);
  ::umask(old);
  ASSERT_TRUE(first) << first.error().message;
  if (auto mode = testing::modeOf(path)) {
    EXPECT_EQ(*mode, 0600u);
  }

  auto again = ed25519Generate();
  ASSERT_TRUE(again);
  auto refused = writePrivateKey(path, *again, false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("--force"), std::string::npos);
  EXPECT_EQ(readFile(path), encodePrivateKeyPem(fixedKey()));

  std::filesystem::permissions(path, std::filesystem::perms(0644));
  ASSERT_TRUE(writePrivateKey(path, *again, true));
  if (auto mode = testing::modeOf(path)) {
    EXPECT_EQ(*mode, 0600u);
  }
  auto read = readPrivateKey(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->seed, again->seed);
  // No temporary file is left beside the key.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.str()), {}), 1);

  // A dangling link is an existing name too: writing through it could create a file elsewhere.
  if (testing::tryCreateSymlink(dir / "elsewhere.pem", dir / "link.pem")) {
    EXPECT_FALSE(writePrivateKey(dir / "link.pem", *again, false));
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.pem"));
  }
}

TEST(KeyFile, ErrorsNameThePath) {
  TempDir dir;
  auto missing = readPrivateKey(dir / "none.pem");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find(dir / "none.pem"), std::string::npos);
  writeFile(dir / "bad.pem", "hello\n");
  auto bad = readPrivateKey(dir / "bad.pem");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("key " + (dir / "bad.pem") + ": ")) << bad.error().message;
}

TEST(KeyFile, OpensslReadsOurKeyAndWeReadItsKey) {
  if (!haveOpenssl()) GTEST_SKIP() << "openssl not installed";
  TempDir dir;
  auto ours = ed25519Generate();
  ASSERT_TRUE(ours);
  ASSERT_TRUE(writePrivateKey(dir / "ours.pem", *ours, false));
  std::string theirView =
      capture("openssl pkey -in '" + (dir / "ours.pem") + "' -pubout -outform DER | tail -c 32 | base64");
  EXPECT_EQ(theirView, publicKeyBase64(*ours) + "\n");
  // openssl writes back the very same bytes.
  EXPECT_EQ(capture("openssl pkey -in '" + (dir / "ours.pem") + "'"), readFile(dir / "ours.pem"));

  ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out '" + (dir / "theirs.pem") + "'").c_str()), 0);
  auto theirs = readPrivateKey(dir / "theirs.pem");
  ASSERT_TRUE(theirs) << theirs.error().message;
  EXPECT_EQ(publicKeyBase64(*theirs) + "\n",
            capture("openssl pkey -in '" + (dir / "theirs.pem") + "' -pubout -outform DER | tail -c 32 | base64"));

  release::Manifest manifest;
  manifest.Version = "1.0.0";
  manifest.Files.push_back({"a.txt", 1, std::string(64, 'a'), {}, "0644"});
  std::string bytes = renderManifest(manifest);
  auto sig = ed25519Sign(*theirs, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(sig);
  auto checked = release::verifyAndParseManifest(bytes, encodeBase64(*sig) + "\n", publicKeyBase64(*theirs));
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(checked->Version, "1.0.0");
}

}  // namespace
}  // namespace norv::releasetool
