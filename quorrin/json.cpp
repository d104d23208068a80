/*
 * Serializes the engine's records to JSON text by appending to a caller's string. AppendJsonString
 * escapes every string written, and the map helpers and each ToJson build on it. AppendMap writes
 * an absent optional map as null and otherwise as one object in the map's own iteration order.
 * ToJson for SearchStatus writes its keys in a fixed order, with numbers and times turned into
 * text by the format.h helpers. No state is shared, so each call builds its text alone.
 */
#include "quorrin/json.h"

#include <utf8proc.h>

#include "quorrin/format.h"

namespace quorrin {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte starts none
// (overlong forms, surrogates and code points above U+10FFFF start none).
size_t Utf8Length(std::string_view s, size_t i) {
  utf8proc_int32_t cp = 0;
  // The length given is the rest of the view, so a sequence cut short at the end fails instead of
  // reading past it; callers need i < s.size().
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// The name is written without escaping; every call passes a fixed ASCII literal.
void Key(std::string& out, const char* name) {
  out += '"';
  out += name;
  out += "\":";
}

template <typename Map, typename WriteValue>
void AppendMap(std::string& out, const std::optional<Map>& m, WriteValue writeValue) {
  if (!m) {
    out += "null";
    return;
  }
  out += '{';
  // A comma goes before each entry but the first, so an empty map gives "{}".
  bool first = true;
  for (const auto& [k, v] : *m) {  // std::map of std::string: ascending byte order
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, k);
    out += ':';
    writeValue(out, v);
  }
  out += '}';
}

void AppendStrings(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    AppendJsonString(out, list[i]);
  }
  out += ']';
}

void AppendErrors(std::string& out, const std::optional<ErrorMap>& m) {
  AppendMap(out, m, [](std::string& o, const std::string& v) { AppendJsonString(o, v); });
}

void AppendDeleted(std::string& out, const std::optional<DeletedMap>& m) {
  AppendMap(out, m, [](std::string& o, int64_t v) { o += std::to_string(v); });
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t len = Utf8Length(s, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // Masking the third byte with 0xFE matches both A8 and A9; the exact byte then picks the
      // escape.
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
    } else {
      // Any other valid multi-byte sequence is copied unchanged.
      out.append(s.data() + i, len);
    }
    i += len;
  }
  out += '"';
}

std::string ToJson(const SearchStatus& s) {
  std::string out = "{";
  Key(out, "Input");
  // An absent list is written as null, but an empty one as [].
  if (s.Input) AppendStrings(out, *s.Input); else out += "null";
  out += ',';
  Key(out, "Location");
  AppendJsonString(out, s.Location);
  out += ',';
  Key(out, "TotalCount");
  out += std::to_string(s.TotalCount) + ",";
  Key(out, "Count");
  out += std::to_string(s.Count) + ",";
  Key(out, "Sorted");
  out += s.Sorted ? "true," : "false,";
  Key(out, "Stage");
  out += std::to_string(s.Stage) + ",";
  Key(out, "Percentage");
  out += FormatFloat(s.Percentage) + ",";
  Key(out, "Start");
  // Default-constructed times are still formatted as strings, never written as null.
  AppendJsonString(out, FormatRfc3339(s.Start));
  out += ',';
  Key(out, "End");
  AppendJsonString(out, FormatRfc3339(s.End));
  out += ',';
  Key(out, "TotalSize");
  out += FormatDouble(s.TotalSize) + ",";
  Key(out, "DuplicateSize");
  out += FormatDouble(s.DuplicateSize);
  out += '}';
  return out;
}

std::string ToJson(const FilesInfo& r) {
  std::string out = "{";
  Key(out, "Files");
  if (r.Files) {
    out += '[';
    for (size_t i = 0; i < r.Files->size(); ++i) {
      if (i) out += ',';
      const quorrin::Files& g = (*r.Files)[i];
      out += '{';
      Key(out, "Files");
      // A group's own path list is a plain vector, so it is always an array.
      AppendStrings(out, g.Files);
      out += ',';
      Key(out, "Size");
      out += std::to_string(g.Size);
      out += '}';
    }
    out += ']';
  } else {
    out += "null";
  }
  out += ',';
  Key(out, "ErrorFiles");
  AppendErrors(out, r.ErrorFiles);
  out += ',';
  Key(out, "DeletedFiles");
  AppendDeleted(out, r.DeletedFiles);
  out += '}';
  return out;
}

// Writes the map alone: "null" when absent, otherwise an object.
std::string ToJson(const std::optional<ErrorMap>& errors) {
  std::string out;
  AppendErrors(out, errors);
  return out;
}

std::string ToJson(const std::optional<DeletedMap>& deleted) {
  std::string out;
  AppendDeleted(out, deleted);
  return out;
}

}  // namespace quorrin
