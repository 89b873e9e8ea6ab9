/*
 * Builds JSON text by appending to out. Each value, and each key, first passes through
 * beforeValue, which places commas and line breaks from counts_, the stack of open containers.
 * Begin and end calls must pair up, and each value in an object needs a key before it.
 * sortedObjectJSON drives a writer through this sequence for a flat object.
 */
#include "base/json_writer.h"

#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"

namespace kst {

void JsonWriter::newline() {
  out.push_back('\n');
  out.append(counts_.size() * 2, ' ');
}

// A key counts the member and sets afterKey_, so the value behind it returns early and a member
// counts once.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  // The old count decides: in [1,2] the 1 finds 0 and gets no comma, the 2 finds 1 and gets one.
  if (counts_.back()++ > 0) out.push_back(',');
  if (indent) newline();
}

void JsonWriter::beginObject() {
  beforeValue();
  out.push_back('{');
  counts_.push_back(0);
}

void JsonWriter::beginArray() {
  beforeValue();
  out.push_back('[');
  counts_.push_back(0);
}

// Pops before newline(), so the bracket is indented one level less than the contents; an empty
// container stays "{}". Needs an open container.
void JsonWriter::close(char bracket) {
  const int count = counts_.back();
  counts_.pop_back();
  if (indent && count > 0) newline();
  out.push_back(bracket);
}

void JsonWriter::endObject() { close('}'); }
void JsonWriter::endArray() { close(']'); }

void JsonWriter::key(std::string_view k) {
  beforeValue();
  quoted(k);
  out.append(indent ? ": " : ":");
  afterKey_ = true;
}

void JsonWriter::string(std::string_view s) {
  beforeValue();
  quoted(s);
}

void JsonWriter::quoted(std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"':
          out.append("\\\"");
          continue;
        case '\\':
          out.append("\\\\");
          continue;
        case '\b':
          out.append("\\b");
          continue;
        case '\f':
          out.append("\\f");
          continue;
        case '\n':
          out.append("\\n");
          continue;
        case '\r':
          out.append("\\r");
          continue;
        case '\t':
          out.append("\\t");
          continue;
        default:
          break;
      }
      if (b < 0x20 || (escapeHTML && (b == '<' || b == '>' || b == '&'))) {
        out.append("\\u00");
        appendHex(&out, b, 2);
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    char32_t r;
    const std::size_t w = decodeRune(s, i, &r);
    if (r == kReplacementChar && w == 1) {
      out.append("\\ufffd");
    } else if (r == 0x2028 || r == 0x2029) {
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  out.push_back('"');
}

void JsonWriter::integer(std::int64_t v) {
  beforeValue();
  out.append(std::to_string(v));
}

void JsonWriter::boolean(bool v) {
  beforeValue();
  out.append(v ? "true" : "false");
}

void JsonWriter::null() {
  beforeValue();
  out.append("null");
}

std::string sortedObjectJSON(
    std::vector<std::pair<std::string, BodyValue>> members) {
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  JsonWriter w;
  w.beginObject();
  for (const auto& [k, v] : members) {
    w.key(k);
    if (v.isInteger) {
      w.integer(v.integer);
    } else {
      w.string(v.text);
    }
  }
  w.endObject();
  // Without the move this would copy, since w.out is a member and not a local variable itself.
  return std::move(w.out);
}

}  // namespace kst
