/*
 * Parses JSON by recursive descent over a string_view, with one cursor that each method moves past
 * what it accepted. parseJSON() resets the result and runs document(), which calls value(); that
 * picks a method by the first character, and object() and array() call value() again for their
 * contents. A false result anywhere goes straight up and ends the parse. Accepted values also keep
 * a copy of their source text, taken from the cursor positions before and after.
 */
#include "json_value.h"

#include <cstdint>

#include "base/json_writer.h"

namespace kst::testbroker {

namespace {

// Bounds the recursion, so deeply nested input fails instead of exhausting the stack. The
// outermost value has depth 0, so 201 nested empty arrays parse and 202 do not.
constexpr int kMaxDepth = 200;

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  bool document(JsonValue* out) {
    if (!value(out, 0)) return false;
    space();
    return pos_ == in_.size();
  }

 private:
  std::string_view in_;
  // Never passes in_.size(); substr() in literal() would throw if it did.
  std::size_t pos_ = 0;

  void space() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' ||
                                 in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Leaves the cursor alone on a mismatch, so callers can try one word after another. It does not
  // look at what follows: "truex" matches "true" here and fails later, when the caller meets the
  // "x".
  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool value(JsonValue* out, int depth) {
    if (depth > kMaxDepth) return false;
    space();
    if (pos_ >= in_.size()) return false;
    // Taken after the white space, so raw starts at the value itself: " [1, 2] " keeps "[1, 2]",
    // inner spacing included.
    std::size_t start = pos_;
    bool ok = false;
    switch (in_[pos_]) {
      case '{':
        out->kind = JsonValue::Kind::object;
        ok = object(out, depth);
        break;
      case '[':
        out->kind = JsonValue::Kind::array;
        ok = array(out, depth);
        break;
      case '"':
        out->kind = JsonValue::Kind::string;
        ok = string(&out->text);
        break;
      case 't':
        out->kind = JsonValue::Kind::boolean;
        out->flag = true;
        ok = literal("true");
        break;
      case 'f':
        out->kind = JsonValue::Kind::boolean;
        // flag is not set here, nor kind for null below: both rely on out being a fresh JsonValue,
        // which each caller passes.
        ok = literal("false");
        break;
      case 'n':
        ok = literal("null");
        break;
      default:
        out->kind = JsonValue::Kind::number;
        ok = number();
    }
    if (ok) out->raw = std::string(in_.substr(start, pos_ - start));
    return ok;
  }

  bool object(JsonValue* out, int depth) {
    ++pos_;
    space();
    // An empty object is accepted just here. After a comma the loop demands a key, so {"a":1,}
    // fails.
    if (literal("}")) return true;
    for (;;) {
      space();
      std::string key;
      // The quote is checked first because string() skips its first character without looking at
      // it.
      if (pos_ >= in_.size() || in_[pos_] != '"' || !string(&key)) {
        return false;
      }
      space();
      if (!literal(":")) return false;
      JsonValue member;
      if (!value(&member, depth + 1)) return false;
      // Repeated keys are all kept, in input order; get() decides which one counts.
      out->members.emplace_back(std::move(key), std::move(member));
      space();
      if (literal("}")) return true;
      if (!literal(",")) return false;
    }
  }

  bool array(JsonValue* out, int depth) {
    ++pos_;
    space();
    if (literal("]")) return true;
    for (;;) {
      JsonValue element;
      // After a comma a "]" reaches number() through value() and fails there, so [1,] is refused.
      if (!value(&element, depth + 1)) return false;
      out->elements.push_back(std::move(element));
      space();
      if (literal("]")) return true;
      if (!literal(",")) return false;
    }
  }

  // Checks the form and moves the cursor but converts nothing; the digits stay available in raw.
  // Each digits() call needs at least one digit, so "-", "1." and "1e+" fail.
  bool number() {
    std::size_t start = pos_;
    auto digits = [&] {
      std::size_t from = pos_;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    literal("-");
    if (!digits()) return false;
    if (literal(".") && !digits()) return false;
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (!literal("+")) literal("-");
      if (!digits()) return false;
    }
    return pos_ > start;
  }

  bool hex4(std::uint32_t* out) {
    if (pos_ + 4 > in_.size()) return false;
    *out = 0;
    // Builds the number from the left: "00e9" gives 0, 0, 14, then 14 * 16 + 9 = 233. A bad digit
    // leaves the cursor part-way, so a caller that wants to go on must restore it.
    for (int i = 0; i < 4; ++i) {
      char c = in_[pos_++];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return false;
      *out = *out * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }

  // The lead byte carries the top bits and each further byte six more: 0xE9 becomes C3 A9, and
  // 0x20AC becomes E2 82 AC.
  static void appendUTF8(std::uint32_t cp, std::string* out) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool string(std::string* out) {
    ++pos_;
    for (;;) {
      if (pos_ >= in_.size()) return false;
      char c = in_[pos_++];
      if (c == '"') return true;
      // The cast matters where char is signed: bytes of 0x80 and up would be negative and be
      // refused as control characters. As it is, they are copied unchanged.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (pos_ >= in_.size()) return false;
      char e = in_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out->push_back(e);
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(&cp)) return false;
          // A high surrogate only makes a character with the low one after
          // it; alone, either half reads as the replacement character.
          if (cp >= 0xD800 && cp < 0xDC00 && in_.substr(pos_, 2) == "\\u") {
            std::size_t back = pos_;
            pos_ += 2;
            std::uint32_t low = 0;
            if (hex4(&low) && low >= 0xDC00 && low < 0xE000) {
              // Each half gives ten bits: D83D and DE00 make 0x10000 + 0xF400 + 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = back;
            }
          }
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
          appendUTF8(cp, out);
          break;
        }
        default:
          return false;
      }
    }
  }
};

}  // namespace

const JsonValue* JsonValue::get(std::string_view key) const {
  const JsonValue* found = nullptr;
  for (const auto& [k, v] : members) {
    // Goes on after a match, so the last duplicate wins. The pointer refers into members and lasts
    // only as long as they are unchanged.
    if (k == key) found = &v;
  }
  return found;
}

std::string JsonValue::string(std::string_view key) const {
  const JsonValue* v = get(key);
  return v && v->kind == Kind::string ? v->text : std::string();
}

bool parseJSON(std::string_view input, JsonValue* out) {
  *out = JsonValue();
  // After false, *out may hold a partly filled value. Everything kept is copied, so the input need
  // not outlive the call.
  return Parser(input).document(out);
}

std::string quoteJSON(std::string_view s) {
  JsonWriter w;
  w.escapeHTML = false;
  w.string(s);
  return w.out;
}

}  // namespace kst::testbroker
