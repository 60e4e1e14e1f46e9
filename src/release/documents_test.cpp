/*
 * Pins down how release JSON is turned into structs, by feeding literal documents to
 * parseManifest, parseCompactManifest and parseIndex and checking fields or the refusal. Two
 * policies run through the cases: records an update depends on are strict about types, while hint
 * objects (chunking, packs, removed, the index's manifest) read as absent when their shape is
 * unknown. Syntax errors refuse the document in both. The tests share no state; each parses its
 * own text, and loops stream the input into the failure message so that the failing variant can be
 * told apart.
 */
#include "release/documents.h"

#include <gtest/gtest.h>

namespace norv::release {
namespace {

// Mixes key spellings ("FILES", "SHA256") with keys the structs don't have ("extra", "more"), so
// one document shows that names match without regard to case and that unknown values are skipped
// at every depth.
TEST(Documents, ManifestReadsEveryFieldAndKeyCaseRules) {
  auto m = parseManifest(R"({
    "app_id": "norv", "version": "1.2.0", "created_at": "2026-01-01T00:00:00Z", "extra": {"x": [1, {"y": null}]},
    "FILES": [
      {"path": "data/a.pak", "size": -1, "SHA256": "ab", "chunks": [{"sha256": "c1", "size": 3, "more": true}], "mode": "0644"},
      {"path": "b", "Path": "ignored-later?", "chunks": null},
      null
    ],
    "self": {"path": "norv-updater.exe", "sha256": "ff", "version": "2", "size": 9}
  })");
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->AppID, "norv");
  EXPECT_EQ(m->Version, "1.2.0");
  // The null element counts, so two objects and a null make 3. ASSERT rather than EXPECT, because
  // the indexing below would run past the end of a shorter list.
  ASSERT_EQ(m->Files.size(), 3u);
  EXPECT_EQ(m->Files[0].Path, "data/a.pak");
  // The reader passes a negative size through unchanged: range checks are left to whoever uses the
  // manifest.
  EXPECT_EQ(m->Files[0].Size, -1);
  EXPECT_EQ(m->Files[0].SHA256, "ab");
  ASSERT_EQ(m->Files[0].Chunks.size(), 1u);
  EXPECT_EQ(m->Files[0].Chunks[0].SHA256, "c1");
  EXPECT_EQ(m->Files[0].Mode, "0644");
  // Both keys match the field; the later one wins, as each assignment overwrites.
  EXPECT_EQ(m->Files[1].Path, "ignored-later?");
  EXPECT_TRUE(m->Files[1].Chunks.empty());
  // A null in a list of records takes a slot and leaves that record at its defaults, rather than
  // being dropped or failing the parse.
  EXPECT_EQ(m->Files[2].Path, "");
  ASSERT_TRUE(m->Self.has_value());
  EXPECT_EQ(m->Self->Path, "norv-updater.exe");
  EXPECT_EQ(m->Self->SHA256, "ff");
}

TEST(Documents, ExactKeyWinsOverCaseInsensitiveMatch) {
  // Both spellings feed the same field, and the exact one stands last here, so "exact" overwrites
  // "upper".
  auto m = parseManifest(R"({"VERSION": "upper", "version": "exact"})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Version, "exact");
}

TEST(Documents, SelfAbsentNullOrEmptyObject) {
  EXPECT_FALSE(parseManifest(R"({})")->Self.has_value());
  EXPECT_FALSE(parseManifest(R"({"self": null})")->Self.has_value());
  // An empty object still counts as present, unlike null or a missing key. Code that tests Self
  // for presence therefore has to cope with an empty Path.
  auto empty = parseManifest(R"({"self": {}})");
  ASSERT_TRUE(empty->Self.has_value());
  EXPECT_EQ(empty->Self->Path, "");
  // A bare null at the top level reads as a manifest with nothing set, although other non-objects
  // such as [] and 1 are refused in RejectedDocuments.
  EXPECT_TRUE(parseManifest("null").has_value());
  EXPECT_TRUE(parseManifest(" {} \n\t").has_value());
}

// Case is ignored for the outer key and for the inner ones alike, and an unknown member such as
// "future" doesn't make the object unreadable.
TEST(Documents, ChunkingObjectIsReadWithItsKeyRules) {
  auto m = parseManifest(R"({"Chunking": {"METHOD": "norv-cdc-v1", "min": 262144, "avg": 1048576, "max": 4194304,
                                           "future": {"table": [1, 2]}}})");
  ASSERT_TRUE(m.has_value()) << m.error().message;
  ASSERT_TRUE(m->Chunking.has_value());
  EXPECT_EQ(m->Chunking->Method, "norv-cdc-v1");
  EXPECT_EQ(m->Chunking->Min, 262144);
  EXPECT_EQ(m->Chunking->Avg, 1048576);
  EXPECT_EQ(m->Chunking->Max, 4194304);
  EXPECT_FALSE(parseManifest(R"({})")->Chunking.has_value());
  EXPECT_FALSE(parseManifest(R"({"chunking": null})")->Chunking.has_value());
  auto empty = parseManifest(R"({"chunking": {}})");
  // Presence says only that an object was there; its method may be empty, so a user must compare
  // Method and not rely on has_value alone.
  ASSERT_TRUE(empty->Chunking.has_value());
  EXPECT_EQ(empty->Chunking->Method, "");
}

TEST(Documents, ChunkingOfAnotherShapeReadsAsAbsentAndTheRestStillReads) {
  // The object is a hint for a method this build may not know: a shape it cannot read must not turn
  // an update that works without it into a failed one. Everything around it is read as usual.
  const char* values[] = {
      R"(5)",
      R"("norv-cdc-v1")",
      R"(true)",
      R"([1, [2, {"a": 3}]])",
      R"({"method": 5})",
      R"({"method": "m", "min": "262144"})",
      R"({"method": "m", "min": 1.5, "avg": 3})",
      R"({"max": 1e3})",
      R"({"min": 9223372036854775808})",
      R"({"method": "m", "min": {"a": [1, {"b": []}]}, "avg": 3})",
      R"({"method": "m", "avg": [1, {"x": [2]}], "max": 4})",
      R"({"method": "m", "min": 1, "avg": 2, "max": 3, "method": ["v2"]})",
  };
  for (const char* v : values) {
    // The value under test comes first and ordinary fields follow it. They can only be read if the
    // parser consumed the whole unwanted value, nested lists included, and resumed at the right
    // comma.
    std::string doc =
        std::string(R"({"chunking": )") + v +
        R"(, "files": [{"path": "a", "chunks": [{"sha256": "c1"}]}], "version": "7", "self": {"path": "u"}})";
    auto m = parseManifest(doc);
    ASSERT_TRUE(m.has_value()) << v << ": " << m.error().message;
    // One unreadable member discards the whole object. In the last variant min, avg and max have
    // already been read when the method turns out to be a list, and none of them may survive.
    EXPECT_FALSE(m->Chunking.has_value()) << v;
    ASSERT_EQ(m->Files.size(), 1u) << v;
    EXPECT_EQ(m->Files[0].Path, "a") << v;
    ASSERT_EQ(m->Files[0].Chunks.size(), 1u) << v;
    EXPECT_EQ(m->Version, "7") << v;
    ASSERT_TRUE(m->Self.has_value()) << v;
    EXPECT_EQ(m->Self->Path, "u") << v;
  }
  // A syntax error is no shape: the document is still refused.
  EXPECT_FALSE(parseManifest(R"({"chunking": {"min": 01}})").has_value());
  // The trailing comma is malformed even inside a value that would be ignored for its shape, so
  // leniency about types doesn't extend to syntax.
  EXPECT_FALSE(parseManifest(R"({"chunking": [1,]})").has_value());
  // The other records stay strict.
  EXPECT_FALSE(parseManifest(R"({"chunking": 5, "version": 1})").has_value());
}

TEST(Documents, PacksObjectIsReadWithItsKeyRules) {
  auto m =
      parseManifest(R"({"files": [{"path": "a", "chunks": [{"sha256": "c1", "size": 2}, {"sha256": "c2", "size": 3}]}],
    "Packs": {"FORMAT": "norv-packs-v1", "later": [{"x": 1}], "list": [
      {"sha256": "p1", "size": 5, "Encoding": "identity", "chunks": [0, 1], "offsets": [0, 2], "extra": {"y": [2]}},
      {"sha256": "p2", "chunks": null},
      null]}})");
  ASSERT_TRUE(m.has_value()) << m.error().message;
  ASSERT_TRUE(m->Packs.has_value());
  EXPECT_EQ(m->Packs->Format, "norv-packs-v1");
  // Two packs and a null give 3 entries; the null one keeps default fields, as in the files list.
  ASSERT_EQ(m->Packs->List.size(), 3u);
  const auto& p = m->Packs->List[0];
  EXPECT_EQ(p.SHA256, "p1");
  EXPECT_EQ(p.Size, 5);
  EXPECT_EQ(p.Encoding, "identity");
  EXPECT_EQ(p.Chunks, (std::vector<std::int64_t>{0, 1}));
  // Chunks and Offsets are separate lists of equal length in this pack: the entry 1 in Chunks
  // stands beside the offset 2 in Offsets. The parser just stores both.
  EXPECT_EQ(p.Offsets, (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(m->Packs->List[1].SHA256, "p2");
  EXPECT_TRUE(m->Packs->List[1].Chunks.empty());
  EXPECT_EQ(m->Packs->List[2].SHA256, "");
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_FALSE(parseManifest(R"({})")->Packs.has_value());
  EXPECT_FALSE(parseManifest(R"({"packs": null})")->Packs.has_value());
  // Integers up to the 64-bit limit, and a list given twice keeps only the later one.
  auto big = parseManifest(R"({"packs": {"list": [{"chunks": [1, 2], "chunks": [9223372036854775807, -3]}]}})");
  ASSERT_TRUE(big.has_value()) << big.error().message;
  // The second "chunks" replaces the first instead of adding to it, so 2 numbers remain and not 4.
  // The largest 64-bit value and a negative one both pass; one more than that limit makes packs
  // absent in the next test.
  EXPECT_EQ(big->Packs->List[0].Chunks, (std::vector<std::int64_t>{INT64_MAX, -3}));
}

TEST(Documents, PacksOfAnotherShapeReadAsAbsentAndTheRestStillReads) {
  // A later publisher may describe packs otherwise (compressed, indexed another way): an updater
  // that cannot read the description fetches every chunk on its own, as it did before packs.
  const char* values[] = {
      R"(5)",
      R"("norv-packs-v2")",
      R"([{"sha256": "p1"}])",
      R"({"format": 2})",
      R"({"list": {"sha256": "p1"}})",
      R"({"list": [5]})",
      R"({"list": [{"sha256": "p1", "size": "5"}]})",
      R"({"list": [{"chunks": [0, 1.5]}]})",
      R"({"list": [{"chunks": [0, "1"]}]})",
      R"({"list": [{"chunks": [0, null]}]})",
      R"({"list": [{"chunks": [0, [1]]}]})",
      R"({"list": [{"offsets": [0, {"at": 1}]}]})",
      R"({"list": [{"offsets": [9223372036854775808]}]})",
      R"({"list": [{"offsets": 0}]})",
      R"({"list": [{"chunks": [0], "encoding": {"name": "zlib", "level": [9]}}]})",
      R"({"format": "norv-packs-v1", "list": [{"sha256": "p1", "chunks": [0]}, {"sha256": ["p2"]}]})",
  };
  for (const char* v : values) {
    // Chunking follows packs here, so the check further down also shows that dropping one hint
    // leaves the other intact.
    std::string doc = std::string(R"({"packs": )") + v +
                      R"(, "files": [{"path": "a", "chunks": [{"sha256": "c1"}]}], "version": "7",
                         "chunking": {"method": "m"}, "self": {"path": "u"}})";
    auto m = parseManifest(doc);
    ASSERT_TRUE(m.has_value()) << v << ": " << m.error().message;
    // All or nothing: a good first pack followed by one with a list for its digest leaves no packs
    // at all. A null among the integers does the same, although a null in place of a whole pack is
    // accepted.
    EXPECT_FALSE(m->Packs.has_value()) << v;
    ASSERT_EQ(m->Files.size(), 1u) << v;
    ASSERT_EQ(m->Files[0].Chunks.size(), 1u) << v;
    EXPECT_EQ(m->Version, "7") << v;
    ASSERT_TRUE(m->Chunking.has_value()) << v;
    ASSERT_TRUE(m->Self.has_value()) << v;
    EXPECT_EQ(m->Self->Path, "u") << v;
  }
  EXPECT_FALSE(parseManifest(R"({"packs": {"list": [{"chunks": [1,]}]}})").has_value());
  // Ignoring packs doesn't loosen the rest: a number for the version still refuses the document.
  EXPECT_FALSE(parseManifest(R"({"packs": 5, "version": 1})").has_value());
}

TEST(Documents, RemovedListIsReadWithItsKeyRules) {
  auto m = parseManifest(R"({"Removed": [{"path": "old.txt", "SHA256": ["a1", "b2"], "future": [1, {"x": 2}]},
                                          {"PATH": "data/x.pak", "sha256": null}, null,
                                          {"path": "y", "sha256": ["c3"], "sha256": []}]})");
  ASSERT_TRUE(m.has_value()) << m.error().message;
  // Three objects and a null make 4 entries, the null one having an empty path. Code that acts on
  // this list must expect such an entry.
  ASSERT_EQ(m->Removed.size(), 4u);
  EXPECT_EQ(m->Removed[0].Path, "old.txt");
  EXPECT_EQ(m->Removed[0].SHA256, (std::vector<std::string>{"a1", "b2"}));
  EXPECT_EQ(m->Removed[1].Path, "data/x.pak");
  EXPECT_TRUE(m->Removed[1].SHA256.empty());
  EXPECT_EQ(m->Removed[2].Path, "");
  // A list given twice keeps only the later one.
  EXPECT_TRUE(m->Removed[3].SHA256.empty());
  // Removed is a plain list with no presence flag, so a missing key, a null, an empty list and an
  // unreadable shape all look the same to the caller.
  EXPECT_TRUE(parseManifest(R"({})")->Removed.empty());
  EXPECT_TRUE(parseManifest(R"({"removed": null})")->Removed.empty());
}

TEST(Documents, RemovedOfAnotherShapeReadsAsAbsentAndTheRestStillReads) {
  // Only a hint that saves players' disks: a shape this build cannot read removes nothing, and the
  // update goes on as without the list.
  const char* values[] = {
      R"(5)",
      R"("old.txt")",
      R"({"path": "old.txt"})",
      R"([1])",
      R"([[]])",
      R"([{"path": 5}])",
      R"([{"path": "a", "sha256": "a1"}])",
      R"([{"path": "a", "sha256": [1]}])",
      R"([{"path": "a", "sha256": [{"a": [1]}]}])",
      R"([{"path": "a", "sha256": [["a1"]]}])",
      R"([{"path": "a", "sha256": ["a1"]}, 7])",
      R"([{"path": "a", "sha256": ["a1"]}, {"path": {"deep": [1, {"x": []}]}}])",
      R"([{"path": "a", "sha256": ["a1", null]}])",
  };
  for (const char* v : values) {
    std::string doc =
        std::string(R"({"removed": )") + v +
        R"(, "files": [{"path": "a", "chunks": [{"sha256": "c1"}]}], "version": "7", "self": {"path": "u"}})";
    auto m = parseManifest(doc);
    ASSERT_TRUE(m.has_value()) << v << ": " << m.error().message;
    // A bad entry empties the list even when a good one came before it, as with the valid "a"
    // followed by 7. A half-read list would name some files for removal and silently leave out
    // others.
    EXPECT_TRUE(m->Removed.empty()) << v;
    ASSERT_EQ(m->Files.size(), 1u) << v;
    ASSERT_EQ(m->Files[0].Chunks.size(), 1u) << v;
    EXPECT_EQ(m->Version, "7") << v;
    ASSERT_TRUE(m->Self.has_value()) << v;
    EXPECT_EQ(m->Self->Path, "u") << v;
  }
  // A syntax error is no shape: the document is still refused.
  EXPECT_FALSE(parseManifest(R"({"removed": [{"sha256": [01]}]})").has_value());
}

TEST(Documents, RejectedDocuments) {
  const char* rejected[] = {
      R"({"files": [{"size": 12.0}]})",  // fraction
      R"({"files": [{"size": 1e3}]})",   // exponent
      R"({"files": [{"size": 9223372036854775808}]})",
      R"({"files": [{"size": "12"}]})",               // text for an integer
      R"({"version": 1})",                            // number for a text
      R"({"files": {}})",                             // object for a list
      R"({"files": [{"chunks": [{"size": 1.5}]}]})",  // deep in a field nobody reads
      R"({"self": []})",
      R"({"self": "x"})",
      R"({"app_id": true})",
      R"([])",
      R"(1)",
      R"({} {})",            // a second value
      R"({}x)",              // trailing garbage
      "\xEF\xBB\xBF{}",      // byte-order mark
      R"({"version": "1")",  // syntax
      "",
  };
  for (const char* doc : rejected) EXPECT_FALSE(parseManifest(doc).has_value()) << doc;
  // The lower limit of a signed 64-bit integer is accepted, while 9223372036854775808, one above
  // the upper limit, is in the rejected list. A reader that parsed the digits first and negated
  // afterwards would overflow on this value.
  EXPECT_TRUE(parseManifest(R"({"files": [{"size": -9223372036854775808}]})").has_value());
  // Negative zero has neither fraction nor exponent, so it counts as an integer.
  EXPECT_TRUE(parseManifest(R"({"files": [{"size": -0}]})").has_value());
  // A NUL byte ends nothing: what follows it is still trailing garbage.
  EXPECT_FALSE(parseManifest(std::string("{}\0{\"x\"", 6)).has_value());
}

TEST(Documents, SyntaxErrorsSayWhatAndWhere) {
  struct Case {
    std::string doc, message;
  };
  // Positions count bytes from zero and point at the offending character. In {"a": 01} the 0 at
  // byte 6 is a complete number, so the 1 at byte 7 is what is unexpected. Input that ends too
  // early gets a message with no position.
  const Case cases[] = {
      {R"({"version": "1"x})", "invalid character 'x' after object key:value pair (at byte 15)"},
      {R"({"extra": [1,]})", "invalid character ']' looking for beginning of value (at byte 13)"},
      {R"({"a" 1})", "invalid character '1' after object key (at byte 5)"},
      {R"({"a": tru})", "invalid character '}' in literal true (expecting 'e') (at byte 9)"},
      {R"({"a": 01})", "invalid character '1' after object key:value pair (at byte 7)"},
      {R"({"a": "\x"})", "invalid character 'x' in string escape code (at byte 8)"},
      {"{\"a\": \"\t\"}", "invalid character '\\t' in string literal (at byte 7)"},
      {R"({"a": [)", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto m = parseManifest(c.doc);
    ASSERT_FALSE(m.has_value()) << c.doc;
    // Compares the full text, so rewording a message or shifting its position by one fails the
    // test.
    EXPECT_EQ(m.error().message, c.message) << c.doc;
  }
}

TEST(Documents, ValuesNobodyReadsAreOnlyCheckedForSyntax) {
  // Deep nesting costs no memory per level, and a number beyond any machine type is valid JSON.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  // A reader that recursed once for each bracket would risk exhausting the stack at a million
  // levels. The number 1e999 passes because it is skipped and not converted.
  EXPECT_TRUE(parseManifest(R"({"extra": )" + deep + R"(, "big": 1e999, "version": "v"})").has_value());
  // Cutting at 1,500,000 characters keeps every opening bracket but only 500,000 closing ones, so
  // the final brace arrives while 500,000 lists are still open.
  EXPECT_FALSE(parseManifest(R"({"extra": )" + deep.substr(0, 1'500'000) + "}").has_value());
  // The same number is refused once it lands in a field that is read as an integer.
  EXPECT_FALSE(parseManifest(R"({"files": [{"size": 1e999}]})").has_value());
}

TEST(Documents, CompactManifestReadsIntoTheManifestAClassicOneGives) {
  auto m = parseCompactManifest(R"({"format": "norv-manifest-2", "app_id": "g", "version": "1.1.0",
    "created_at": "2027-01-01T00:00:00Z", "raw_chunks": 0,
    "files": [{"p": "one.txt", "c": [{"h": "aa", "s": 3, "z": 2}]},
              {"p": "two.bin", "h": "ff", "m": "0755",
               "c": [{"h": "bb", "s": 4, "p": [{"b": "cc", "z": 1}, {"b": "dd", "z": 0}]}, {"h": "aa", "s": 3, "z": 2},
                     {"h": "bb", "s": 4}]},
              {"p": "empty", "h": "e3"}, {"p": "plain", "c": [{"h": "ee", "s": 5}]}],
    "self": {"path": "one.txt", "sha256": "aa", "version": "9"},
    "removed": [{"path": "old.txt", "sha256": ["01"]}]})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Version, "1.1.0");
  // The flag is written as a number in the document, and 0 reads as false.
  EXPECT_FALSE(m->RawChunks);
  ASSERT_EQ(m->Files.size(), 4u);
  EXPECT_EQ(m->Files[0].SHA256, "aa");  // one chunk: its digest is the file's
  EXPECT_EQ(m->Files[0].Size, 3);
  // A file of several chunks has to bring its own digest in "h", since no single chunk stands for
  // it. The refused list below includes a file with two chunks and no "h".
  EXPECT_EQ(m->Files[1].SHA256, "ff");
  EXPECT_EQ(m->Files[1].Mode, "0755");
  // No file size is written in the compact form; it is the sum over the chunks, repeats included:
  // 4 + 3 + 4 = 11.
  EXPECT_EQ(m->Files[1].Size, 11);
  ASSERT_EQ(m->Files[1].Chunks.size(), 3u);
  EXPECT_EQ(m->Files[1].Chunks[1].SHA256, "aa");
  EXPECT_EQ(m->Files[1].Chunks[2].Size, 4);
  EXPECT_TRUE(m->Files[2].Chunks.empty());
  // Storage is keyed by chunk digest and holds only chunks with something to say about transfer:
  // "aa" has a wire size and "bb" has patches. The later bare mention of "bb" doesn't wipe its
  // entry, and "ee" has neither and gets none.
  EXPECT_EQ(m->Storage.size(), 2u);
  EXPECT_EQ(m->Storage.at("aa").Wire, 2u);
  ASSERT_EQ(m->Storage.at("bb").Patches.size(), 1u);  // a patch of no bytes is none
  EXPECT_EQ(m->Storage.at("bb").Patches[0].Base, "cc");
  EXPECT_FALSE(m->Storage.contains("ee"));
  ASSERT_TRUE(m->Self);
  EXPECT_EQ(m->Self->Version, "9");
  ASSERT_EQ(m->Removed.size(), 1u);

  // What does not describe a release is refused.
  for (const char* bad : {
           R"({"format": "norv-manifest-3", "files": []})",
           R"({"format": "norv-manifest-2", "files": [{"p": "x", "c": [{"h": "aa", "s": 1}, {"h": "bb", "s": 1}]}]})",
           R"({"format": "norv-manifest-2", "files": [{"p": "x", "c": [{"h": 5}]}]})",
           R"({"format": "norv-manifest-2", "files": [{"p": "x", "c": [0]}]})",
       })
    EXPECT_FALSE(parseCompactManifest(bad)) << bad;
}

TEST(Documents, TheIndexesManifestHintIsAHintOnly) {
  auto index = parseIndex(R"({"latest": "1.1.0", "releases": [], "manifest": {"format": "norv-manifest-2",
    "version": "1.1.0", "sha256": "ab", "size": 10, "wire": 4, "signature": "c2ln", "patches": [{"from": "0123456789abcdef", "wire": 2}]}})");
  ASSERT_TRUE(index) << index.error().message;
  ASSERT_TRUE(index->Manifest);
  // A two-character digest is read as it stands. The parser checks types only;
  // fetchVersionedManifest's compact road demands 64 hex digits before it uses the hint.
  EXPECT_EQ(index->Manifest->SHA256, "ab");
  EXPECT_EQ(index->Manifest->Version, "1.1.0");
  EXPECT_EQ(index->Manifest->Size, 10);
  EXPECT_EQ(index->Manifest->Wire, 4);
  EXPECT_EQ(index->Manifest->Signature, "c2ln");
  ASSERT_EQ(index->Manifest->Patches.size(), 1u);
  // The compact road compares this text with the first 16 hex digits of the digest of its own copy
  // to find a patch that fits.
  EXPECT_EQ(index->Manifest->Patches[0].From, "0123456789abcdef");
  // Another shape reads as absent; the index itself still reads.
  for (const char* other : {R"({"latest": "1.1.0", "manifest": "manifest-1.1.0.zst"})",
                            R"({"latest": "1.1.0", "manifest": {"size": "10"}})",
                            R"({"latest": "1.1.0", "manifest": {"patches": [{"from": 1}]}})"}) {
    auto i = parseIndex(other);
    ASSERT_TRUE(i) << other;
    EXPECT_EQ(i->Latest, "1.1.0");
    // With no hint, fetchVersionedManifest goes straight to the classic manifest of Latest.
    // Failing the index instead would send it to the fallback manifest.json.
    EXPECT_FALSE(i->Manifest) << other;
  }
}

TEST(Documents, IndexRejectsWrongTypesInReleases) {
  auto good =
      parseIndex(R"({"latest": "2.0.1", "releases": [{"version": "2.0.1", "manifest": "m", "created_at": "t"}]})");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->Latest, "2.0.1");
  // Releases are strict, unlike the manifest hint: one version given as a number refuses the whole
  // index.
  EXPECT_FALSE(parseIndex(R"({"latest": "2.0.1", "releases": [{"version": 2}]})").has_value());
  EXPECT_EQ(parseIndex(R"({"Latest": "x"})")->Latest, "x");
}

TEST(Documents, InvalidUtf8BecomesReplacementCharacter) {
  auto m = parseManifest("{\"version\": \"a\xff\xC3\xA9\xED\xA0\x80z\"}");
  ASSERT_TRUE(m.has_value()) << m.error().message;
  // Each bad byte becomes its own U+FFFD (EF BF BD). FF gives one; ED A0 80, a surrogate written
  // as UTF-8, gives three; the valid pair C3 A9 between them is kept.
  EXPECT_EQ(m->Version, "a\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");
  auto lone = parseManifest(R"({"version": "x\ud800y\udc00\ud83d\ude00"})");
  ASSERT_TRUE(lone.has_value()) << lone.error().message;
  // A surrogate escape without its partner becomes one U+FFFD, whether high (d800) or low (dc00).
  // The proper pair d83d, de00 combines to U+1F600, which is F0 9F 98 80 in UTF-8.
  EXPECT_EQ(lone->Version, "x\xEF\xBF\xBDy\xEF\xBF\xBD\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace norv::release
