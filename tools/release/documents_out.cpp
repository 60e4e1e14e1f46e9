/*
 * Renders the two manifest forms and the index as JSON text. Both manifest renderers append to one
 * string through Writer, which knows nothing of nesting: the calling code emits braces and commas
 * itself and passes the depth as a number of spaces, with -1 for the compact form. The helpers for
 * self, chunking and packs serve both forms, so their key order cannot drift apart. The order of
 * the calls is the order of the bytes, so moving a key changes the text that a signature covers.
 * The index is built from library values instead, with the line breaks placed by hand.
 */
#include "tools/release/documents_out.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norv::releasetool {
namespace {

using Json = nlohmann::ordered_json;

// Invalid UTF-8 is replaced rather than thrown: callers have checked their texts already, and a
// throw would escape the error-value flow.
std::string dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// The documents are written piece by piece, as the library would print them: a document tree of a
// game's hundred thousand files took several times the memory of its text.
class Writer {
 public:
  // Holds a reference and no position of its own, so the string must outlive the writer, and
  // renderManifest can shorten it between two calls and write on.
  explicit Writer(std::string& out) : out_(out) {}

  void raw(std::string_view text) { out_ += text; }
  void text(std::string_view s) {
    // Anything beyond ASCII goes through the library, whose replacement of ill-formed UTF-8 the
    // documents have always had.
    if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      // The library's result brings its own quotes and escapes, hence the return before the
      // opening quote below.
      out_ += dump(Json(std::string(s)), -1);
      return;
    }
    out_ += '"';
    for (const char c : s) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\r':
          out_ += "\\r";
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out_ += escaped;
          } else {
            out_ += c;
          }
      }
    }
    out_ += '"';
  }
  void number(std::int64_t v) {
    // The longest value, the minimum with its sign and 19 digits, takes 20 characters, so to_chars
    // cannot run out of room. It writes no terminator, so the append goes by the end pointer.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    out_.append(digits, end);
  }
  void number(std::uint64_t v) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    out_.append(digits, end);
  }
  // "key": in the indented form (indent > 0: a line of its own at that depth) or the compact one.
  void key(std::string_view k, int indent) {
    // The comma before a key is the caller's and must be written first, because the line break
    // starts here. With indent 4 the key "size" becomes a line break, four spaces and "size": with
    // a space after the colon; with -1 it is just "size": and the value follows at once.
    if (indent > 0) {
      out_ += '\n';
      out_.append(static_cast<std::size_t>(indent), ' ');
    }
    text(k);
    out_ += indent >= 0 ? ": " : ":";
  }
  void numbers(const std::vector<std::int64_t>& list) {
    out_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_ += ',';
      number(list[i]);
    }
    out_ += ']';
  }

 private:
  std::string& out_;
};

// What the library prints for an object of the given depth (indent: spaces of its own line), its
// members written by 'members' (each starting with a separator and key()).
template <class Members>
void indentedObject(Writer& w, int indent, Members&& members) {
  // The line break before the closing brace is unconditional, so 'members' must write at least one
  // member: an empty object would spread over two lines where the library prints {}.
  w.raw("{");
  members();
  w.raw("\n");
  w.raw(std::string(static_cast<std::size_t>(indent), ' '));
  w.raw("}");
}

// An indented list of n elements, each written by 'element(i, indent of its line)'.
template <class Element>
void indentedList(Writer& w, int indent, std::size_t n, Element&& element) {
  // The library prints an empty list as [] without a line break, which the code below would not.
  if (n == 0) {
    w.raw("[]");
    return;
  }
  w.raw("[");
  const std::string pad(static_cast<std::size_t>(indent + 2), ' ');
  for (std::size_t i = 0; i < n; ++i) {
    // Line break and padding are written here, so an element starts directly with its own text;
    // that is why indentedObject does not pad its opening brace.
    w.raw(i == 0 ? "\n" : ",\n");
    w.raw(pad);
    element(i, indent + 2);
  }
  w.raw("\n");
  w.raw(std::string(static_cast<std::size_t>(indent), ' '));
  w.raw("]");
}

// The members of the self record and of the chunking, one writer for the indented manifest and the
// compact one: 'indent' is that of the members' own lines, -1 in the compact form.
void selfMembers(Writer& w, const release::SelfInfo& self, int indent) {
  w.key("version", indent);
  w.text(self.Version);
  w.raw(",");
  w.key("path", indent);
  w.text(self.Path);
  w.raw(",");
  w.key("sha256", indent);
  w.text(self.SHA256);
  w.raw(",");
  w.key("size", indent);
  w.number(self.Size);
}

void chunkingMembers(Writer& w, const release::ChunkingInfo& chunking, int indent) {
  w.key("method", indent);
  w.text(chunking.Method);
  w.raw(",");
  w.key("min", indent);
  w.number(chunking.Min);
  w.raw(",");
  w.key("avg", indent);
  w.number(chunking.Avg);
  w.raw(",");
  w.key("max", indent);
  w.number(chunking.Max);
}

// Compact in both manifest forms: the indented manifest gives a pack one line of its own and takes
// the same text.
void compactPack(Writer& w, const release::PackInfo& p) {
  w.raw("{");
  w.key("sha256", -1);
  w.text(p.SHA256);
  w.raw(",");
  w.key("size", -1);
  w.number(p.Size);
  w.raw(",");
  w.key("encoding", -1);
  w.text(p.Encoding);
  w.raw(",");
  w.key("chunks", -1);
  w.numbers(p.Chunks);
  w.raw(",");
  w.key("offsets", -1);
  w.numbers(p.Offsets);
  w.raw("}");
}

}  // namespace

// The depths follow from the nested calls: top-level keys stand at 2 spaces, file entries at 4,
// their keys at 6, chunks at 8 and the keys of a chunk at 10. The optional parts after "files"
// write their own leading comma, which works in any combination because "files" is written even
// when it is empty.
std::string renderManifest(const release::Manifest& m) {
  std::string text;
  Writer w(text);
  indentedObject(w, 0, [&] {
    w.key("app_id", 2);
    w.text(m.AppID);
    w.raw(",");
    w.key("version", 2);
    w.text(m.Version);
    w.raw(",");
    w.key("created_at", 2);
    w.text(m.CreatedAt);
    w.raw(",");
    w.key("files", 2);
    indentedList(w, 2, m.Files.size(), [&](std::size_t i, int indent) {
      const auto& f = m.Files[i];
      indentedObject(w, indent, [&] {
        w.key("path", indent + 2);
        w.text(f.Path);
        w.raw(",");
        w.key("size", indent + 2);
        w.number(f.Size);
        w.raw(",");
        w.key("sha256", indent + 2);
        w.text(f.SHA256);
        w.raw(",");
        w.key("chunks", indent + 2);
        indentedList(w, indent + 2, f.Chunks.size(), [&](std::size_t c, int inner) {
          indentedObject(w, inner, [&] {
            w.key("sha256", inner + 2);
            w.text(f.Chunks[c].SHA256);
            w.raw(",");
            w.key("size", inner + 2);
            w.number(f.Chunks[c].Size);
          });
        });
        // An empty mode is left out, not written as an empty text, and its comma goes with it.
        if (!f.Mode.empty()) {
          w.raw(",");
          w.key("mode", indent + 2);
          w.text(f.Mode);
        }
      });
    });
    if (m.Self) {
      w.raw(",");
      w.key("self", 2);
      indentedObject(w, 2, [&] { selfMembers(w, *m.Self, 4); });
    }
    if (m.Chunking) {
      w.raw(",");
      w.key("chunking", 2);
      indentedObject(w, 2, [&] { chunkingMembers(w, *m.Chunking, 4); });
    }
    if (!m.Removed.empty()) {
      w.raw(",");
      w.key("removed", 2);
      indentedList(w, 2, m.Removed.size(), [&](std::size_t i, int indent) {
        const auto& r = m.Removed[i];
        indentedObject(w, indent, [&] {
          w.key("path", indent + 2);
          w.text(r.Path);
          w.raw(",");
          w.key("sha256", indent + 2);
          indentedList(w, indent + 2, r.SHA256.size(), [&](std::size_t d, int) { w.text(r.SHA256[d]); });
        });
      });
    }
  });
  // Without packs the document is complete except for its final line end.
  if (!m.Packs) {
    text += "\n";
    return text;
  }
  // One line per pack instead of one per number: the description then adds a few bytes per chunk,
  // a small part of what each file's own entry takes (a warm update fetches the whole manifest).
  // The document's closing brace comes after them.
  text.resize(text.size() - 2);
  // The two characters just cut are the line break and the closing brace that indentedObject wrote
  // at depth 0. The text now ends with the last member, so the comma can follow directly.
  w.raw(",\n  \"packs\": {\"format\": ");
  w.text(m.Packs->Format);
  w.raw(", \"list\": [");
  for (std::size_t i = 0; i < m.Packs->List.size(); ++i) {
    w.raw(i == 0 ? "\n    " : ",\n    ");
    compactPack(w, m.Packs->List[i]);
  }
  // The line break stands here and not in the loop, so an empty list still closes on a line of its
  // own. The first brace ends the packs object, the second the document.
  w.raw("\n  ]}\n}\n");
  return text;
}

// Keys are mostly one letter long, and their meaning depends on the level: "p" is the path in a
// file but the patch list in a chunk, and "z" is the wire size of a chunk or of a patch. A file's
// Size is not written in this form.
std::string renderCompactManifest(const release::Manifest& m, const std::optional<release::PacksInfo>& packs) {
  std::string text;
  Writer w(text);
  w.raw("{");
  w.key("format", -1);
  w.text(release::compactManifestFormat);
  w.raw(",");
  w.key("app_id", -1);
  w.text(m.AppID);
  w.raw(",");
  w.key("version", -1);
  w.text(m.Version);
  w.raw(",");
  w.key("created_at", -1);
  w.text(m.CreatedAt);
  w.raw(",");
  w.key("raw_chunks", -1);
  // Written as the number 1 or 0, not true or false. The explicit type picks an overload of
  // number(): a plain int would fit the signed and the unsigned one equally well and not compile.
  w.number(std::int64_t{m.RawChunks ? 1 : 0});
  if (m.Chunking) {
    w.raw(",");
    w.key("chunking", -1);
    w.raw("{");
    chunkingMembers(w, *m.Chunking, -1);
    w.raw("}");
  }
  w.raw(",");
  w.key("files", -1);
  w.raw("[");
  for (std::size_t i = 0; i < m.Files.size(); ++i) {
    const auto& f = m.Files[i];
    if (i > 0) w.raw(",");
    w.raw("{");
    w.key("p", -1);
    w.text(f.Path);
    // The size test must come first, as front() on an empty list is undefined. A file without
    // chunks or with two of them gets its "h"; a file with one chunk gets it when the two digests
    // differ.
    if (f.Chunks.size() != 1 || f.Chunks.front().SHA256 != f.SHA256) {
      w.raw(",");
      w.key("h", -1);
      w.text(f.SHA256);
    }
    if (!f.Mode.empty()) {
      w.raw(",");
      w.key("m", -1);
      w.text(f.Mode);
    }
    w.raw(",");
    w.key("c", -1);
    w.raw("[");
    for (std::size_t c = 0; c < f.Chunks.size(); ++c) {
      const auto& chunk = f.Chunks[c];
      if (c > 0) w.raw(",");
      w.raw("{");
      w.key("h", -1);
      w.text(chunk.SHA256);
      w.raw(",");
      w.key("s", -1);
      w.number(chunk.Size);
      // A chunk without a storage record keeps just its digest and size. A wire size of 0 and an
      // empty patch list are left out too, so a missing key stands for them.
      if (auto stored = m.Storage.find(chunk.SHA256); stored != m.Storage.end()) {
        if (stored->second.Wire > 0) {
          w.raw(",");
          w.key("z", -1);
          w.number(stored->second.Wire);
        }
        if (!stored->second.Patches.empty()) {
          w.raw(",");
          w.key("p", -1);
          w.raw("[");
          for (std::size_t p = 0; p < stored->second.Patches.size(); ++p) {
            if (p > 0) w.raw(",");
            w.raw("{");
            w.key("b", -1);
            w.text(stored->second.Patches[p].Base);
            w.raw(",");
            w.key("z", -1);
            w.number(stored->second.Patches[p].Wire);
            w.raw("}");
          }
          w.raw("]");
        }
      }
      w.raw("}");
    }
    w.raw("]}");
  }
  w.raw("]");
  if (m.Self) {
    w.raw(",");
    w.key("self", -1);
    w.raw("{");
    selfMembers(w, *m.Self, -1);
    w.raw("}");
  }
  // Taken from the argument, so nullopt leaves packs out even when m.Packs is set. They stand
  // before "removed" here, but after it in the indented form.
  if (packs) {
    w.raw(",");
    w.key("packs", -1);
    w.raw("{");
    w.key("format", -1);
    w.text(packs->Format);
    w.raw(",");
    w.key("list", -1);
    w.raw("[");
    for (std::size_t i = 0; i < packs->List.size(); ++i) {
      if (i > 0) w.raw(",");
      compactPack(w, packs->List[i]);
    }
    w.raw("]}");
  }
  if (!m.Removed.empty()) {
    w.raw(",");
    w.key("removed", -1);
    w.raw("[");
    for (std::size_t i = 0; i < m.Removed.size(); ++i) {
      const auto& r = m.Removed[i];
      if (i > 0) w.raw(",");
      w.raw("{");
      w.key("path", -1);
      w.text(r.Path);
      w.raw(",");
      w.key("sha256", -1);
      w.raw("[");
      for (std::size_t d = 0; d < r.SHA256.size(); ++d) {
        if (d > 0) w.raw(",");
        w.text(r.SHA256[d]);
      }
      w.raw("]}");
    }
    w.raw("]");
  }
  // No line end follows, unlike in the indented manifest and the index.
  w.raw("}");
  return text;
}

// With no releases the list closes at once as []; otherwise each release starts on a new line and
// the bracket follows the last one directly.
std::string renderIndex(const release::IndexFile& index) {
  std::string text = "{\"latest\":" + dump(Json(index.Latest), -1) + ",\"releases\":[";
  for (std::size_t i = 0; i < index.Releases.size(); ++i) {
    const auto& r = index.Releases[i];
    // The ordered JSON type keeps the keys as listed; the library's default type would sort them
    // and put created_at first.
    text += (i == 0 ? "\n" : ",\n") +
            dump(Json{{"version", r.Version}, {"manifest", r.Manifest}, {"created_at", r.CreatedAt}}, -1);
  }
  text += "]";
  if (index.Manifest) {
    const auto& h = *index.Manifest;
    // Made an array explicitly, since a default value would print as null when there are no
    // patches.
    Json patches = Json::array();
    for (const auto& p : h.Patches) patches.push_back(Json{{"from", p.From}, {"wire", p.Wire}});
    text += ",\n\"manifest\":" + dump(Json{{"format", h.Format},
                                           {"version", h.Version},
                                           {"sha256", h.SHA256},
                                           {"size", h.Size},
                                           {"wire", h.Wire},
                                           {"signature", h.Signature},
                                           {"patches", std::move(patches)}},
                                      -1);
  }
  return text + "}\n";
}

}  // namespace norv::releasetool
