/*
 * Fills the index and manifest records straight from JSON text, without building a document tree.
 * Each parse function hands read a constant table and an empty object; read drives json::scan,
 * whose events reach Reader. Reader keeps a stack of the objects and arrays being read, works out
 * from its top where the next value belongs, and stores it through the table's accessor. A value
 * of the wrong type ends the scan unless a lenient field encloses it, which is then reset and
 * skipped. Compact manifests pass through CompactManifest, which converts their files during the
 * scan.
 */
#include "release/documents.h"

#include <span>

#include "base/unicode.h"
#include "release/json_scan.h"

namespace norv::release {
namespace {

// ---- Record descriptions: which key fills which field, with which JSON type. ----

enum class FieldType { text, integer, list, integerList, textList, optRecord };

// Declared ahead because the two types refer to each other: a field points to the record it holds,
// and a record spans its fields.
struct RecordSpec;

// The tables below name what they set (designated initializers): a key is one entry whatever its
// type, and every member left out is null.
struct FieldSpec {
  std::string_view key;
  FieldType type;
  // The accessors take the record that owns the field, as an untyped pointer. Reader picks the
  // accessor by type and calls it without a null check, so an entry has to set those its type
  // needs: list and optRecord need reset, element and record together.
  std::string* (*text)(void*) = nullptr;
  std::int64_t* (*integer)(void*) = nullptr;
  void (*reset)(void*) = nullptr;      // list: clear; optRecord: no record
  void* (*element)(void*) = nullptr;   // list: append one; optRecord: the record, made when absent
  const RecordSpec* record = nullptr;  // element or record type
  // An optional record that is only a hint: a type error at it or anywhere inside it drops the
  // record (reset) and skips the rest of its value instead of rejecting the document.
  bool lenient = false;
  std::vector<std::int64_t>* (*integers)(void*) = nullptr;  // integerList: the list
  std::vector<std::string>* (*texts)(void*) = nullptr;      // textList: the list
};

// The name appears in error messages alone; matching goes by the keys of the fields.
struct RecordSpec {
  std::string_view name;
  std::span<const FieldSpec> fields;
};

// The cast is unchecked. It holds because a table is paired with its type in two places: where a
// parse function passes the root object, and where a field's element accessor returns the type
// that its record table describes. Changing one side of such a pair means changing the other.
template <class T>
T& as(void* p) {
  return *static_cast<T*>(p);
}

constexpr FieldSpec kReleaseItemFields[] = {
    {.key = "version", .type = FieldType::text, .text = [](void* p) { return &as<ReleaseItem>(p).Version; }},
    {.key = "manifest", .type = FieldType::text, .text = [](void* p) { return &as<ReleaseItem>(p).Manifest; }},
    {.key = "created_at", .type = FieldType::text, .text = [](void* p) { return &as<ReleaseItem>(p).CreatedAt; }},
};
constexpr RecordSpec kReleaseItem{"ReleaseItem", kReleaseItemFields};

// A type error in here, such as a string for "wire", climbs to the index's lenient "manifest"
// field and drops that whole hint, not just the one patch.
constexpr FieldSpec kManifestPatchHintFields[] = {
    {.key = "from", .type = FieldType::text, .text = [](void* p) { return &as<ManifestPatchHint>(p).From; }},
    {.key = "wire", .type = FieldType::integer, .integer = [](void* p) { return &as<ManifestPatchHint>(p).Wire; }},
};
constexpr RecordSpec kManifestPatchHint{"ManifestPatchHint", kManifestPatchHintFields};

constexpr FieldSpec kManifestHintFields[] = {
    {.key = "format", .type = FieldType::text, .text = [](void* p) { return &as<ManifestHint>(p).Format; }},
    {.key = "version", .type = FieldType::text, .text = [](void* p) { return &as<ManifestHint>(p).Version; }},
    {.key = "sha256", .type = FieldType::text, .text = [](void* p) { return &as<ManifestHint>(p).SHA256; }},
    {.key = "size", .type = FieldType::integer, .integer = [](void* p) { return &as<ManifestHint>(p).Size; }},
    {.key = "wire", .type = FieldType::integer, .integer = [](void* p) { return &as<ManifestHint>(p).Wire; }},
    {.key = "signature", .type = FieldType::text, .text = [](void* p) { return &as<ManifestHint>(p).Signature; }},
    {.key = "patches",
     .type = FieldType::list,
     .reset = [](void* p) { as<ManifestHint>(p).Patches.clear(); },
     .element = [](void* p) -> void* { return &as<ManifestHint>(p).Patches.emplace_back(); },
     .record = &kManifestPatchHint},
};
constexpr RecordSpec kManifestHint{"ManifestHint", kManifestHintFields};

// A list's element accessor returns a pointer into the vector, which the next emplace_back may
// invalidate. That works because Reader closes one element before it asks for the next, and so
// holds no pointer to an earlier one.
constexpr FieldSpec kIndexFields[] = {
    {.key = "latest", .type = FieldType::text, .text = [](void* p) { return &as<IndexFile>(p).Latest; }},
    {.key = "releases",
     .type = FieldType::list,
     .reset = [](void* p) { as<IndexFile>(p).Releases.clear(); },
     .element = [](void* p) -> void* { return &as<IndexFile>(p).Releases.emplace_back(); },
     .record = &kReleaseItem},
    {.key = "manifest",
     .type = FieldType::optRecord,
     .reset = [](void* p) { as<IndexFile>(p).Manifest.reset(); },
     .element = [](void* p) -> void* {
       auto& i = as<IndexFile>(p);
       // Made only when absent, so a repeated key adds to the record: {"size":5} followed by a
       // second object {"wire":7} leaves both fields set. Lists differ, since Reader resets them
       // whenever their array opens.
       if (!i.Manifest) i.Manifest.emplace();
       return &*i.Manifest;
     },
     .record = &kManifestHint,
     .lenient = true},
};
constexpr RecordSpec kIndex{"IndexFile", kIndexFields};

constexpr FieldSpec kChunkFields[] = {
    {.key = "sha256", .type = FieldType::text, .text = [](void* p) { return &as<Chunk>(p).SHA256; }},
    {.key = "size", .type = FieldType::integer, .integer = [](void* p) { return &as<Chunk>(p).Size; }},
};
constexpr RecordSpec kChunk{"Chunk", kChunkFields};

constexpr FieldSpec kFileEntryFields[] = {
    {.key = "path", .type = FieldType::text, .text = [](void* p) { return &as<FileEntry>(p).Path; }},
    {.key = "size", .type = FieldType::integer, .integer = [](void* p) { return &as<FileEntry>(p).Size; }},
    {.key = "sha256", .type = FieldType::text, .text = [](void* p) { return &as<FileEntry>(p).SHA256; }},
    {.key = "chunks",
     .type = FieldType::list,
     .reset = [](void* p) { as<FileEntry>(p).Chunks.clear(); },
     .element = [](void* p) -> void* { return &as<FileEntry>(p).Chunks.emplace_back(); },
     .record = &kChunk},
    {.key = "mode", .type = FieldType::text, .text = [](void* p) { return &as<FileEntry>(p).Mode; }},
};
constexpr RecordSpec kFileEntry{"FileEntry", kFileEntryFields};

constexpr FieldSpec kSelfFields[] = {
    {.key = "version", .type = FieldType::text, .text = [](void* p) { return &as<SelfInfo>(p).Version; }},
    {.key = "path", .type = FieldType::text, .text = [](void* p) { return &as<SelfInfo>(p).Path; }},
    {.key = "sha256", .type = FieldType::text, .text = [](void* p) { return &as<SelfInfo>(p).SHA256; }},
    {.key = "size", .type = FieldType::integer, .integer = [](void* p) { return &as<SelfInfo>(p).Size; }},
};
constexpr RecordSpec kSelf{"SelfInfo", kSelfFields};

constexpr FieldSpec kChunkingFields[] = {
    {.key = "method", .type = FieldType::text, .text = [](void* p) { return &as<ChunkingInfo>(p).Method; }},
    {.key = "min", .type = FieldType::integer, .integer = [](void* p) { return &as<ChunkingInfo>(p).Min; }},
    {.key = "avg", .type = FieldType::integer, .integer = [](void* p) { return &as<ChunkingInfo>(p).Avg; }},
    {.key = "max", .type = FieldType::integer, .integer = [](void* p) { return &as<ChunkingInfo>(p).Max; }},
};
constexpr RecordSpec kChunking{"ChunkingInfo", kChunkingFields};

// The two integer lists are filled independently of each other; nothing here compares their
// lengths.
constexpr FieldSpec kPackFields[] = {
    {.key = "sha256", .type = FieldType::text, .text = [](void* p) { return &as<PackInfo>(p).SHA256; }},
    {.key = "size", .type = FieldType::integer, .integer = [](void* p) { return &as<PackInfo>(p).Size; }},
    {.key = "encoding", .type = FieldType::text, .text = [](void* p) { return &as<PackInfo>(p).Encoding; }},
    {.key = "chunks", .type = FieldType::integerList, .integers = [](void* p) { return &as<PackInfo>(p).Chunks; }},
    {.key = "offsets", .type = FieldType::integerList, .integers = [](void* p) { return &as<PackInfo>(p).Offsets; }},
};
constexpr RecordSpec kPack{"PackInfo", kPackFields};

constexpr FieldSpec kPacksFields[] = {
    {.key = "format", .type = FieldType::text, .text = [](void* p) { return &as<PacksInfo>(p).Format; }},
    {.key = "list",
     .type = FieldType::list,
     .reset = [](void* p) { as<PacksInfo>(p).List.clear(); },
     .element = [](void* p) -> void* { return &as<PacksInfo>(p).List.emplace_back(); },
     .record = &kPack},
};
constexpr RecordSpec kPacks{"PacksInfo", kPacksFields};

// The digests must come as an array even when there is one. A bare string is a type error, and
// since "removed" is lenient it empties the whole list, entries already read included.
constexpr FieldSpec kRemovedFileFields[] = {
    {.key = "path", .type = FieldType::text, .text = [](void* p) { return &as<RemovedFile>(p).Path; }},
    {.key = "sha256", .type = FieldType::textList, .texts = [](void* p) { return &as<RemovedFile>(p).SHA256; }},
};
constexpr RecordSpec kRemovedFile{"RemovedFile", kRemovedFileFields};

// "files" and "self" are not lenient, so a wrong type anywhere inside them rejects the manifest,
// while "chunking", "packs" and "removed" merely read as absent. Storage and RawChunks have no key
// here and keep their defaults.
constexpr FieldSpec kManifestFields[] = {
    {.key = "app_id", .type = FieldType::text, .text = [](void* p) { return &as<Manifest>(p).AppID; }},
    {.key = "version", .type = FieldType::text, .text = [](void* p) { return &as<Manifest>(p).Version; }},
    {.key = "created_at", .type = FieldType::text, .text = [](void* p) { return &as<Manifest>(p).CreatedAt; }},
    {.key = "files",
     .type = FieldType::list,
     .reset = [](void* p) { as<Manifest>(p).Files.clear(); },
     .element = [](void* p) -> void* { return &as<Manifest>(p).Files.emplace_back(); },
     .record = &kFileEntry},
    {.key = "self",
     .type = FieldType::optRecord,
     .reset = [](void* p) { as<Manifest>(p).Self.reset(); },
     .element = [](void* p) -> void* {
       auto& m = as<Manifest>(p);
       if (!m.Self) m.Self.emplace();
       return &*m.Self;
     },
     .record = &kSelf},
    {.key = "chunking",
     .type = FieldType::optRecord,
     .reset = [](void* p) { as<Manifest>(p).Chunking.reset(); },
     .element = [](void* p) -> void* {
       auto& m = as<Manifest>(p);
       if (!m.Chunking) m.Chunking.emplace();
       return &*m.Chunking;
     },
     .record = &kChunking,
     .lenient = true},
    {.key = "packs",
     .type = FieldType::optRecord,
     .reset = [](void* p) { as<Manifest>(p).Packs.reset(); },
     .element = [](void* p) -> void* {
       auto& m = as<Manifest>(p);
       if (!m.Packs) m.Packs.emplace();
       return &*m.Packs;
     },
     .record = &kPacks,
     .lenient = true},
    {.key = "removed",
     .type = FieldType::list,
     .reset = [](void* p) { as<Manifest>(p).Removed.clear(); },
     .element = [](void* p) -> void* { return &as<Manifest>(p).Removed.emplace_back(); },
     .record = &kRemovedFile,
     .lenient = true},
};
constexpr RecordSpec kManifest{"Manifest", kManifestFields};

// ---- The compact manifest: its own records, turned into a Manifest once read. ----

struct CompactPatch {
  std::string Base;
  std::int64_t Wire = 0;
};
struct CompactChunk {
  std::string SHA256;
  std::int64_t Size = 0;
  std::int64_t Wire = 0;
  std::vector<CompactPatch> Patches;
};
// There is no size among the keys of a compact file; endFile adds up the sizes of its chunks
// instead.
struct CompactFile {
  std::string Path;
  std::string SHA256;
  std::string Mode;
  std::vector<CompactChunk> Chunks;
};
// The files are turned into the manifest's one by one as they are read (each when the next one
// starts, and the last at the end), so that a large release is never held in both forms at once.
struct CompactManifest {
  std::string Format;
  std::string AppID;
  std::string Version;
  std::string CreatedAt;
  // An integer, not a JSON bool: 0 means false and any other number true. The default of 1 makes
  // an absent key mean that raw copies exist.
  std::int64_t RawChunks = 1;
  std::optional<ChunkingInfo> Chunking;
  std::optional<SelfInfo> Self;
  std::optional<PacksInfo> Packs;
  std::vector<RemovedFile> Removed;

  // Where finished files and their storage go. It must be set before the scan starts, because
  // startFiles and endFile use it without a check.
  Manifest* out = nullptr;
  CompactFile file;  // the one being read
  // True while file holds an entry that has not been turned into a manifest entry yet.
  bool reading = false;
  std::optional<Error> failure;  // the first file that cannot be turned into an entry

  // Runs when the "files" array opens or is null. A second "files" key therefore starts over:
  // entries, storage and any failure of the earlier list are dropped, and clearing reading keeps
  // that list's last file from being added to the new one.
  void startFiles() {
    out->Files.clear();
    out->Storage.clear();
    reading = false;
    failure.reset();
  }
  // Hands out the same member for each file, so the previous one has to be converted before it is
  // overwritten. A null element also comes through here and becomes an empty file, which endFile
  // then records as a failure because it has neither digest nor chunk.
  CompactFile* nextFile() {
    endFile();
    file = CompactFile{};
    reading = true;
    return &file;
  }
  void endFile();
};

constexpr FieldSpec kCompactPatchFields[] = {
    {.key = "b", .type = FieldType::text, .text = [](void* p) { return &as<CompactPatch>(p).Base; }},
    {.key = "z", .type = FieldType::integer, .integer = [](void* p) { return &as<CompactPatch>(p).Wire; }},
};
constexpr RecordSpec kCompactPatch{"CompactPatch", kCompactPatchFields};

// The short keys depend on the record they stand in: "p" is a list of patches here but the path in
// a file, and "z" counts compressed bytes both here and in a patch.
constexpr FieldSpec kCompactChunkFields[] = {
    {.key = "h", .type = FieldType::text, .text = [](void* p) { return &as<CompactChunk>(p).SHA256; }},
    {.key = "s", .type = FieldType::integer, .integer = [](void* p) { return &as<CompactChunk>(p).Size; }},
    {.key = "z", .type = FieldType::integer, .integer = [](void* p) { return &as<CompactChunk>(p).Wire; }},
    {.key = "p",
     .type = FieldType::list,
     .reset = [](void* p) { as<CompactChunk>(p).Patches.clear(); },
     .element = [](void* p) -> void* { return &as<CompactChunk>(p).Patches.emplace_back(); },
     .record = &kCompactPatch},
};
constexpr RecordSpec kCompactChunk{"CompactChunk", kCompactChunkFields};

constexpr FieldSpec kCompactFileFields[] = {
    {.key = "p", .type = FieldType::text, .text = [](void* p) { return &as<CompactFile>(p).Path; }},
    {.key = "h", .type = FieldType::text, .text = [](void* p) { return &as<CompactFile>(p).SHA256; }},
    {.key = "m", .type = FieldType::text, .text = [](void* p) { return &as<CompactFile>(p).Mode; }},
    {.key = "c",
     .type = FieldType::list,
     .reset = [](void* p) { as<CompactFile>(p).Chunks.clear(); },
     .element = [](void* p) -> void* { return &as<CompactFile>(p).Chunks.emplace_back(); },
     .record = &kCompactChunk},
};
constexpr RecordSpec kCompactFile{"CompactFile", kCompactFileFields};

// These entries write to the intermediate record, except "files", whose accessors feed the
// manifest behind out while the scan is still running.
constexpr FieldSpec kCompactManifestFields[] = {
    {.key = "format", .type = FieldType::text, .text = [](void* p) { return &as<CompactManifest>(p).Format; }},
    {.key = "app_id", .type = FieldType::text, .text = [](void* p) { return &as<CompactManifest>(p).AppID; }},
    {.key = "version", .type = FieldType::text, .text = [](void* p) { return &as<CompactManifest>(p).Version; }},
    {.key = "created_at", .type = FieldType::text, .text = [](void* p) { return &as<CompactManifest>(p).CreatedAt; }},
    {.key = "raw_chunks",
     .type = FieldType::integer,
     .integer = [](void* p) { return &as<CompactManifest>(p).RawChunks; }},
    {.key = "chunking",
     .type = FieldType::optRecord,
     .reset = [](void* p) { as<CompactManifest>(p).Chunking.reset(); },
     .element = [](void* p) -> void* {
       auto& m = as<CompactManifest>(p);
       if (!m.Chunking) m.Chunking.emplace();
       return &*m.Chunking;
     },
     .record = &kChunking,
     .lenient = true},
    {.key = "files",
     .type = FieldType::list,
     .reset = [](void* p) { as<CompactManifest>(p).startFiles(); },
     .element = [](void* p) -> void* { return as<CompactManifest>(p).nextFile(); },
     .record = &kCompactFile},
    {.key = "self",
     .type = FieldType::optRecord,
     .reset = [](void* p) { as<CompactManifest>(p).Self.reset(); },
     .element = [](void* p) -> void* {
       auto& m = as<CompactManifest>(p);
       if (!m.Self) m.Self.emplace();
       return &*m.Self;
     },
     .record = &kSelf},
    {.key = "packs",
     .type = FieldType::optRecord,
     .reset = [](void* p) { as<CompactManifest>(p).Packs.reset(); },
     .element = [](void* p) -> void* {
       auto& m = as<CompactManifest>(p);
       if (!m.Packs) m.Packs.emplace();
       return &*m.Packs;
     },
     .record = &kPacks,
     .lenient = true},
    {.key = "removed",
     .type = FieldType::list,
     .reset = [](void* p) { as<CompactManifest>(p).Removed.clear(); },
     .element = [](void* p) -> void* { return &as<CompactManifest>(p).Removed.emplace_back(); },
     .record = &kRemovedFile,
     .lenient = true},
};
constexpr RecordSpec kCompactManifest{"CompactManifest", kCompactManifestFields};

// The exact pass covers the whole table before letter case is ignored, so "SHA256" finds "sha256"
// only after no exact match turned up. The result points into a constant table and stays valid;
// null marks an unknown key, whose value is skipped.
const FieldSpec* findField(const RecordSpec& spec, std::string_view key) {
  for (const auto& f : spec.fields)
    if (f.key == key) return &f;
  for (const auto& f : spec.fields)
    if (equalFold(f.key, key)) return &f;
  return nullptr;
}

// Names for error messages. The three list types share "array", since the message tells the JSON
// type that was expected and not what its elements are.
std::string_view typeName(FieldType t) {
  switch (t) {
    case FieldType::text:
      return "string";
    case FieldType::integer:
      return "int64";
    case FieldType::list:
      return "array";
    case FieldType::integerList:
      return "array";
    case FieldType::textList:
      return "array";
    case FieldType::optRecord:
      return "object";
  }
  return "";
}

// ---- The SAX reader that fills records directly, with no document tree. ----

class Reader {
 public:
  Reader(const RecordSpec& root, void* obj) : root_(root), rootObj_(obj) {}

  std::optional<Error> error;

  // What null does depends on where it stands. In a list of numbers or strings it is a type error,
  // while in a list of records it adds an empty one.
  bool null() {
    Target t = target();
    switch (t.kind) {
      case Target::skip:
      case Target::unknown:
      case Target::root:  // null leaves the record empty
        return true;
      case Target::element:
        t.field->element(t.owner);  // a null element is an empty record
        return true;
      case Target::number:
        return typeError("null", "int64", t);
      case Target::word:
        return typeError("null", "string", t);
      case Target::named:
        // Lists and optional records are emptied, but a text or integer is left untouched, so
        // {"size":5,"size":null} still gives 5.
        if (t.field->type == FieldType::list || t.field->type == FieldType::optRecord) t.field->reset(t.owner);
        if (t.field->type == FieldType::integerList) t.field->integers(t.owner)->clear();
        if (t.field->type == FieldType::textList) t.field->texts(t.owner)->clear();
        return true;
    }
    return true;
  }
  // No field type takes a bool, so "raw_chunks": false is a type error that rejects the document;
  // the number 0 is what it takes.
  bool boolean(bool) { return scalar("bool"); }
  bool number_integer(std::int64_t v) {
    Target t = target();
    if (t.kind == Target::named && t.field->type == FieldType::integer) {
      *t.field->integer(t.owner) = v;
      return true;
    }
    if (t.kind == Target::number) {
      t.field->integers(t.owner)->push_back(v);
      return true;
    }
    return scalar("number " + std::to_string(v));
  }
  bool number_unsigned(std::uint64_t v) {
    Target t = target();
    const bool one = t.kind == Target::named && t.field->type == FieldType::integer;
    if (one || t.kind == Target::number) {
      // The largest value that fits is 9223372036854775807; one more is a type error. The check
      // applies just to numbers that get stored, so a larger one under an unknown key passes.
      if (v > static_cast<std::uint64_t>(INT64_MAX)) {
        return typeError("number " + std::to_string(v), "int64 (out of range)", t);
      }
      if (one) {
        *t.field->integer(t.owner) = static_cast<std::int64_t>(v);
      } else {
        t.field->integers(t.owner)->push_back(static_cast<std::int64_t>(v));
      }
      return true;
    }
    return scalar("number " + std::to_string(v));
  }
  // No field takes a float, so this is a type error wherever the value is not skipped. The
  // number's own text goes into the message.
  bool number_float(std::string_view s) { return scalar("number " + std::string(s)); }
  bool string(std::string& v) {
    Target t = target();
    if (t.kind == Target::named && t.field->type == FieldType::text) {
      // Copied, not moved: v is the scanner's buffer, which keeps its capacity only if left in
      // place. Moving it out would regrow a buffer for every string and leave each field holding a
      // block larger than its text.
      *t.field->text(t.owner) = v;
      return true;
    }
    if (t.kind == Target::word) {
      t.field->texts(t.owner)->push_back(v);
      return true;
    }
    return scalar("string");
  }
  bool start_object() {
    Target t = target();
    switch (t.kind) {
      case Target::skip:
      case Target::unknown:
        // From here on, nested levels are counted until their closing events bring the depth back
        // to 0.
        ++skipDepth_;
        return true;
      case Target::root:
        // The root frame has no openedBy, so an error outside every lenient field finds nothing to
        // absorb it and rejects the document.
        stack_.push_back({Frame::record, &root_, rootObj_});
        return true;
      case Target::element:
        // openedBy stays unset for an element, because the list's frame below it already carries
        // the field that may absorb an error.
        stack_.push_back({Frame::record, t.field->record, t.field->element(t.owner)});
        return true;
      case Target::number:
        return typeError("object", "int64", t, true);
      case Target::word:
        return typeError("object", "string", t, true);
      case Target::named:
        if (t.field->type != FieldType::optRecord) return typeError("object", typeName(t.field->type), t, true);
        // Remembers the field and the record that holds it, so that typeError can reset the field
        // from any depth inside.
        stack_.push_back(
            {Frame::record, t.field->record, t.field->element(t.owner), nullptr, nullptr, {}, t.field, t.owner});
        return true;
    }
    return true;
  }
  // Sets the target for the value that follows. pending is not cleared after that value, since the
  // next key replaces it before another value can arrive. The key is copied as the document spells
  // it, for use in messages.
  bool key(std::string& k) {
    if (skipDepth_ > 0) return true;
    Frame& f = stack_.back();
    if (f.kind == Frame::record) {
      f.pending = findField(*f.spec, k);
      f.pendingKey = k;
    }
    return true;
  }
  // Skipped levels lie inside the frames on the stack, so while the depth is above 0 a closing
  // event belongs to them and must leave the stack alone.
  bool end_object() {
    if (skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    stack_.pop_back();
    return true;
  }
  bool start_array() {
    Target t = target();
    switch (t.kind) {
      case Target::skip:
      case Target::unknown:
        ++skipDepth_;
        return true;
      case Target::root:
      case Target::element:
        return typeError("array", "object", t, true);
      case Target::number:
        return typeError("array", "int64", t, true);
      case Target::word:
        return typeError("array", "string", t, true);
      case Target::named:
        // Cleared on opening, so a repeated key replaces the earlier numbers instead of adding to
        // them. The frame sets no openedBy: an error among the numbers is absorbed, if at all, by
        // a lenient field further out, as "packs" is for a pack's lists.
        if (t.field->type == FieldType::integerList) {
          t.field->integers(t.owner)->clear();
          stack_.push_back({Frame::integers, nullptr, t.owner, t.field});
          return true;
        }
        if (t.field->type == FieldType::textList) {
          t.field->texts(t.owner)->clear();
          stack_.push_back({Frame::texts, nullptr, t.owner, t.field});
          return true;
        }
        if (t.field->type != FieldType::list) return typeError("array", typeName(t.field->type), t, true);
        t.field->reset(t.owner);
        // The list's field opens it, so that a lenient list is dropped whole from anywhere inside.
        stack_.push_back({Frame::list, nullptr, t.owner, t.field, nullptr, {}, t.field, t.owner});
        return true;
    }
    return true;
  }
  bool end_array() {
    if (skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

 private:
  // One object or array that is open and being read into a record.
  struct Frame {
    enum Kind { record, list, integers, texts } kind;
    const RecordSpec* spec = nullptr;
    // For a record frame this is the record being filled; for the three array kinds it is the
    // record that owns the list, which the accessors of listField expect.
    void* obj = nullptr;
    const FieldSpec* listField = nullptr;  // list, integers, texts frames: the field whose elements arrive
    const FieldSpec* pending = nullptr;    // record frames: the field of the current key
    std::string pendingKey;
    const FieldSpec* openedBy = nullptr;  // record and list frames of a named field: that field
    void* openerOwner = nullptr;          // and the record that holds it
  };
  // Where the value of the current event belongs. skip means inside a value being passed over,
  // unknown means directly under a key that no field matches.
  struct Target {
    enum Kind { root, named, element, number, word, unknown, skip } kind;
    const FieldSpec* field = nullptr;
    void* owner = nullptr;
    // Points into stack_, so it is valid until a frame is pushed or removed. typeError reads it
    // only on the path where the stack has been left as it was.
    const Frame* frame = nullptr;
  };

  // Looks at the state without changing it, which is why scalar can call it again after its caller
  // did and get the same answer. The skip depth comes first, because the top frame says nothing
  // about a value nested in a skipped one.
  Target target() const {
    if (skipDepth_ > 0) return {Target::skip};
    if (stack_.empty()) return {Target::root};
    const Frame& f = stack_.back();
    switch (f.kind) {
      case Frame::list:
        return {Target::element, f.listField, f.obj, &f};
      case Frame::integers:
        return {Target::number, f.listField, f.obj, &f};
      case Frame::texts:
        return {Target::word, f.listField, f.obj, &f};
      case Frame::record:
        if (!f.pending) return {Target::unknown};
        return {Target::named, f.pending, f.obj, &f};
    }
    return {Target::skip};
  }

  // Reached by values that their place does not take. Skipped and unknown places accept anything;
  // elsewhere it is a type error, such as "json: cannot unmarshal number 5 into field
  // IndexFile.latest of type string".
  bool scalar(const std::string& got) {
    Target t = target();
    if (t.kind == Target::skip || t.kind == Target::unknown) return true;
    std::string_view want = t.kind == Target::named    ? typeName(t.field->type)
                            : t.kind == Target::number ? "int64"
                            : t.kind == Target::word   ? "string"
                                                       : "object";
    return typeError(got, want, t);
  }

  // 'opens' tells that the offending value is an object or array whose remaining events must be
  // skipped when a lenient record absorbs the error.
  bool typeError(const std::string& got, std::string_view want, const Target& t, bool opens = false) {
    // The offending value stands directly at the lenient field, so no frame was opened for it.
    // Resetting also drops what an earlier occurrence of the same key had stored.
    if (t.kind == Target::named && t.field->lenient) {
      t.field->reset(t.owner);
      if (opens) ++skipDepth_;
      return true;
    }
    // Searches from the innermost frame outwards, so the nearest lenient field is the one dropped
    // and whatever surrounds it is kept.
    for (std::size_t i = stack_.size(); i-- > 0;) {
      const Frame& f = stack_[i];
      if (f.openedBy == nullptr || !f.openedBy->lenient) continue;
      // Every frame from here up is an open object or array of the dropped record's value.
      f.openedBy->reset(f.openerOwner);
      // Turns the dropped frames into skipped levels, to match the closing events still to come.
      // With a string as the size of a pack, the stack holds the root, "packs", its list and the
      // pack: i is 1, so 4 - 1 = 3 levels are skipped. Had the value been an object, its own level
      // would make it 4.
      skipDepth_ += stack_.size() - i + (opens ? 1 : 0);
      stack_.resize(i);
      return true;
    }
    std::string where;
    if (t.kind == Target::named) {
      where = " into field " + std::string(t.frame->spec->name) + "." + t.frame->pendingKey;
    } else if (t.kind == Target::element || t.kind == Target::number || t.kind == Target::word) {
      where = " into an element of " + std::string(t.field->key);
    } else {
      where = " into " + std::string(root_.name);
    }
    error = Error{"json: cannot unmarshal " + got + where + " of type " + std::string(want)};
    return false;
  }

  // Held by reference, so the table must outlive the reader; those passed to read are constants.
  const RecordSpec& root_;
  void* rootObj_;
  std::vector<Frame> stack_;
  // Levels open inside a value nobody reads: counted, not stacked, so no nesting costs memory.
  std::size_t skipDepth_ = 0;
};

// On failure obj may be partly filled, so callers return the error and discard the object.
Status read(std::string_view text, const RecordSpec& spec, void* obj) {
  // Caught before the scan to give a message that names the cause. The ï in it is the mark's first
  // byte, 0xEF, read as Latin-1.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail("invalid character 'ï' looking for beginning of value (a byte-order mark is not allowed)");
  }
  Reader reader(spec, obj);
  std::string syntax;
  const json::ScanEnd end = json::scan(text, reader, syntax);
  if (end == json::ScanEnd::syntaxError) return fail(std::move(syntax));
  // A type error has left its message in the reader; the general text stands in for a stop without
  // one.
  if (end == json::ScanEnd::stopped || reader.error)
    return fail(reader.error.value_or(Error{"json: malformed document"}));
  return {};
}

}  // namespace

Result<IndexFile> parseIndex(std::string_view json) {
  IndexFile index;
  if (auto s = read(json, kIndex, &index); !s) return fail(s.error());
  return index;
}

std::uint64_t chunkBytes(const Chunk& chunk) {
  return chunk.Size > 0 ? static_cast<std::uint64_t>(chunk.Size) : 0;
}

// Goes by the chunks and ignores entry.Size: chunks of 10, -3 and 5 bytes give 15, and an entry
// without chunks gives 0 whatever size it states.
std::uint64_t chunkBytes(const FileEntry& entry) {
  std::uint64_t total = 0;
  for (const auto& chunk : entry.Chunks) total += chunkBytes(chunk);
  return total;
}

Result<Manifest> parseManifest(std::string_view json) {
  Manifest m;
  if (auto s = read(json, kManifest, &m); !s) return fail(s.error());
  return m;
}

namespace {

// Turns the waiting file into a manifest entry. It does nothing when none is waiting, as on the
// first call from nextFile or after an empty list.
void CompactManifest::endFile() {
  if (!reading) return;
  reading = false;
  CompactFile cf = std::move(file);
  FileEntry& f = out->Files.emplace_back();
  f.Path = std::move(cf.Path);
  f.Mode = std::move(cf.Mode);
  f.Chunks.reserve(cf.Chunks.size());
  for (auto& chunk : cf.Chunks) {
    // A chunk with neither a compressed copy nor patches gets no entry in Storage, so a missing
    // entry means that the manifest describes just the raw copy.
    if (chunk.Wire > 0 || !chunk.Patches.empty()) {
      // A chunk repeated anywhere is described each time alike; the first description stands.
      auto [stored, fresh] = out->Storage.try_emplace(chunk.SHA256);
      if (fresh) {
        stored->second.Size = chunk.Size > 0 ? static_cast<std::uint64_t>(chunk.Size) : 0;
        stored->second.Wire = chunk.Wire > 0 ? static_cast<std::uint64_t>(chunk.Wire) : 0;
        for (auto& patch : chunk.Patches)
          if (patch.Wire > 0)
            stored->second.Patches.push_back({std::move(patch.Base), static_cast<std::uint64_t>(patch.Wire)});
      }
    }
    // The digest may be moved from only now: try_emplace above needed it as the key and copied it.
    f.Chunks.push_back({std::move(chunk.SHA256), chunk.Size});
    f.Size += chunk.Size;
  }
  // With one chunk, the file's bytes are the chunk's and so is the digest, which is why it may be
  // left out. With none or several it cannot be derived. The accessors cannot return an error to
  // the scanner, so the first such failure is kept until the scan is over.
  if (!cf.SHA256.empty()) {
    f.SHA256 = std::move(cf.SHA256);
  } else if (f.Chunks.size() == 1) {
    f.SHA256 = f.Chunks.front().SHA256;
  } else if (!failure) {
    // Files are counted from 0, and this one has already been appended: a second file with 3
    // chunks and no digest reads "file 1 of 3 chunks has no sha256".
    failure = Error{"compact manifest: file " + std::to_string(out->Files.size() - 1) + " of " +
                    std::to_string(f.Chunks.size()) + " chunks has no sha256"};
  }
}

}  // namespace

Result<Manifest> parseCompactManifest(std::string_view json) {
  Manifest m;
  CompactManifest c;
  c.out = &m;
  if (auto s = read(json, kCompactManifest, &c); !s) return fail(s.error());
  // Files are converted when the next one starts, so the last is still waiting here. This has to
  // come before failure is checked, since that file may be the one that fails.
  c.endFile();
  // Tested before failure, so that a document of another format is reported as such and not by a
  // complaint about its files. An absent format is empty and is refused as well.
  if (c.Format != compactManifestFormat) return fail("compact manifest: format \"" + c.Format + "\" is not known");
  if (c.failure) return fail(*c.failure);
  // Files and Storage were filled during the scan; what remains is moved over from the
  // intermediate record.
  m.AppID = std::move(c.AppID);
  m.Version = std::move(c.Version);
  m.CreatedAt = std::move(c.CreatedAt);
  m.RawChunks = c.RawChunks != 0;
  m.Chunking = std::move(c.Chunking);
  m.Self = std::move(c.Self);
  m.Packs = std::move(c.Packs);
  m.Removed = std::move(c.Removed);
  return m;
}

}  // namespace norv::release
