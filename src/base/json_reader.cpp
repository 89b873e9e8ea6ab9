/*
 * Decodes JSON one byte at a time straight into the caller's slots, so input may arrive in pieces
 * cut anywhere, even inside an escape or a number. feed hands each byte to byte(), which goes by
 * the current step and a stack of open containers. A finished scalar asks nextSlot where it
 * belongs and is passed to that slot's ops; with a null target it is checked for syntax and
 * dropped. A failure is final. If the input ends while more is expected, finish must be called,
 * since a top-level number has no closing mark.
 */
#include "base/json_reader.h"

#include <cstdint>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"

namespace kst {

namespace {

// Containers that may be open at once. They sit in the frames vector, so this bounds memory, not
// call depth.
constexpr std::size_t kMaxDepth = 10000;

enum class Step {
  value,        // a value must start here
  arrayFirst,   // after '[': a value or ']'
  objectFirst,  // after '{': a key or '}'
  objectKey,    // after ',' in an object: a key
  colon,        // after a key
  afterValue,   // after a member or element: ',' or the closing bracket
  string,
  number,
  literal,
  done,
  failed,
};

enum class NumberStep {
  minus,
  zero,
  integer,
  dot,
  fraction,
  e,
  eSign,
  exponent
};

struct Frame {
  bool isObject;
  Slot container;         // the record or list being filled; null target: skip
  Slot pending;           // object: the field named by the last key
  std::size_t index = 0;  // array: elements seen
};

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

struct JsonReader::Impl {
  Slot root;
  std::size_t limit;
  // Bytes taken over all calls to feed, held against limit; a limit of 0 means none.
  std::size_t consumed = 0;
  std::size_t elements = 0;  // list elements decoded, over all lists
  Step step = Step::value;
  std::vector<Frame> frames;

  // Token state.
  bool stringIsKey = false;
  bool escaped = false;
  int unicodeDigits = -1;  // >= 0 while reading \uXXXX
  char32_t unit = 0;
  char32_t pendingHigh = 0;  // a high surrogate waiting for its pair
  bool sawHighByte = false;
  std::string text;
  NumberStep numberStep = NumberStep::minus;
  const char* literal = nullptr;
  std::size_t literalPos = 0;

  // Gives the place for the current value. Call it exactly once per value: in an array it advances
  // index, so a second call would shift the later elements. Elements of a skipped list are counted
  // too.
  Slot nextSlot() {
    if (frames.empty()) return root;
    Frame& f = frames.back();
    if (f.isObject) return f.pending;
    const std::size_t i = f.index++;
    if (f.container.target == nullptr) return Slot{};
    return f.container.ops->element(f.container.target, i);
  }

  void fail() { step = Step::failed; }

  void valueDone() { step = frames.empty() ? Step::done : Step::afterValue; }

  void push(bool isObject, Slot container) {
    if (frames.size() >= kMaxDepth) return fail();
    frames.push_back(Frame{isObject, container, Slot{}});
    step = isObject ? Step::objectFirst : Step::arrayFirst;
  }

  void beginObject() {
    Slot s = nextSlot();
    Slot record;
    if (s.target != nullptr) {
      // A missing op means the target cannot hold an object, and the mismatch fails the whole
      // document.
      if (s.ops->object == nullptr) return fail();
      record = s.ops->object(s.target);
    }
    push(true, record);
  }

  void beginArray() {
    Slot s = nextSlot();
    Slot list;
    if (s.target != nullptr) {
      if (s.ops->array == nullptr) return fail();
      list = s.ops->array(s.target);
    }
    push(false, list);
  }

  void endContainer() {
    Frame& f = frames.back();
    // endArray learns the final count, 0 for "[]" and 2 for "[1,2]". It must run before pop_back,
    // which destroys the frame f refers to.
    if (!f.isObject && f.container.target != nullptr) {
      f.container.ops->endArray(f.container.target, f.index);
    }
    frames.pop_back();
    valueDone();
  }

  void scalarString(std::string&& s) {
    Slot slot = nextSlot();
    if (slot.target != nullptr &&
        (slot.ops->string == nullptr ||
         !slot.ops->string(slot.target, std::move(s)))) {
      return fail();
    }
    valueDone();
  }

  void scalarNumber() {
    Slot slot = nextSlot();
    if (slot.target != nullptr &&
        (slot.ops->number == nullptr || !slot.ops->number(slot.target, text))) {
      return fail();
    }
    valueDone();
  }

  void scalarLiteral() {
    Slot slot = nextSlot();
    if (slot.target != nullptr) {
      if (literal[0] == 'n') {
        // A null is accepted even by a slot without a null op and then changes nothing; other
        // mismatches fail.
        if (slot.ops->null != nullptr) slot.ops->null(slot.target);
      } else if (slot.ops->boolean == nullptr ||
                 !slot.ops->boolean(slot.target, literal[0] == 't')) {
        return fail();
      }
    }
    valueDone();
  }

  void startString(bool isKey) {
    step = Step::string;
    stringIsKey = isKey;
    escaped = false;
    unicodeDigits = -1;
    pendingHigh = 0;
    sawHighByte = false;
    text.clear();
  }

  void flushSurrogate() {
    if (pendingHigh != 0) {
      appendRune(&text, kReplacementChar);
      pendingHigh = 0;
    }
  }

  void codeUnit(char32_t u) {
    const bool high = u >= 0xD800 && u <= 0xDBFF;
    const bool low = u >= 0xDC00 && u <= 0xDFFF;
    if (pendingHigh != 0 && low) {
      appendRune(&text,
                 0x10000 + ((pendingHigh - 0xD800) << 10) + (u - 0xDC00));
      pendingHigh = 0;
      return;
    }
    flushSurrogate();
    if (high) {
      pendingHigh = u;
    } else {
      appendRune(&text, low ? kReplacementChar : u);
    }
  }

  void endString() {
    flushSurrogate();
    // Raw bytes are made valid only once the string is complete, as a UTF-8 sequence arrives byte
    // by byte. Escapes append whole code points, so without raw high bytes the text needs no such
    // pass.
    std::string value = sawHighByte ? toValidUTF8(text) : std::move(text);
    text.clear();
    if (!stringIsKey) return scalarString(std::move(value));
    Frame& f = frames.back();
    // A repeated key calls field again, so its later value is delivered as well. In a skipped
    // object pending stays empty, which skips the member's value too.
    f.pending = Slot{};
    if (f.container.target != nullptr) {
      f.pending = f.container.ops->field(f.container.target, value);
    }
    step = Step::colon;
  }

  void stringByte(unsigned char c) {
    if (unicodeDigits >= 0) {
      const int h = hexDigitValue(c);
      if (h < 0) return fail();
      unit = (unit << 4) | static_cast<char32_t>(h);
      if (++unicodeDigits == 4) {
        unicodeDigits = -1;
        codeUnit(unit);
      }
      return;
    }
    if (escaped) {
      escaped = false;
      char out;
      switch (c) {
        case '"':
          out = '"';
          break;
        case '\\':
          out = '\\';
          break;
        case '/':
          out = '/';
          break;
        case 'b':
          out = '\b';
          break;
        case 'f':
          out = '\f';
          break;
        case 'n':
          out = '\n';
          break;
        case 'r':
          out = '\r';
          break;
        case 't':
          out = '\t';
          break;
        // This case returns before the flush below, so that a waiting high surrogate can still
        // meet its low half.
        case 'u':
          unicodeDigits = 0;
          unit = 0;
          return;
        default:
          return fail();
      }
      flushSurrogate();
      text.push_back(out);
      return;
    }
    if (c == '"') return endString();
    if (c == '\\') {
      escaped = true;
      return;
    }
    if (c < 0x20) return fail();
    flushSurrogate();
    if (c >= 0x80) sawHighByte = true;
    text.push_back(static_cast<char>(c));
  }

  // Returns false when c ends the number without belonging to it.
  bool numberByte(unsigned char c) {
    const bool digit = c >= '0' && c <= '9';
    // numberStep names the last part read: "-0.5e3" goes through minus, zero, dot, fraction, e and
    // exponent. valueByte has already stored the first byte.
    switch (numberStep) {
      case NumberStep::minus:
        if (!digit) return fail(), true;
        numberStep = c == '0' ? NumberStep::zero : NumberStep::integer;
        break;
      case NumberStep::zero:
      case NumberStep::integer:
        // After a leading 0 a further digit ends the number, so "[01]" fails at the 1, where a
        // comma or bracket is due.
        if (digit && numberStep == NumberStep::integer) break;
        if (c == '.') {
          numberStep = NumberStep::dot;
        } else if (c == 'e' || c == 'E') {
          numberStep = NumberStep::e;
        } else {
          return false;
        }
        break;
      case NumberStep::dot:
        if (!digit) return fail(), true;
        numberStep = NumberStep::fraction;
        break;
      case NumberStep::fraction:
        if (digit) break;
        if (c == 'e' || c == 'E') {
          numberStep = NumberStep::e;
          break;
        }
        return false;
      case NumberStep::e:
        if (c == '+' || c == '-') {
          numberStep = NumberStep::eSign;
          break;
        }
        [[fallthrough]];
      case NumberStep::eSign:
        if (!digit) return fail(), true;
        numberStep = NumberStep::exponent;
        break;
      case NumberStep::exponent:
        if (!digit) return false;
        break;
    }
    text.push_back(static_cast<char>(c));
    return true;
  }

  bool numberComplete() const {
    return numberStep == NumberStep::zero ||
           numberStep == NumberStep::integer ||
           numberStep == NumberStep::fraction ||
           numberStep == NumberStep::exponent;
  }

  void valueByte(unsigned char c) {
    // One budget covers all filled lists together, so nesting does not widen it: [[1,2],[3]]
    // counts 5. Skipped lists and object members are not counted.
    if (!frames.empty() && !frames.back().isObject &&
        frames.back().container.target != nullptr &&
        ++elements > kMaxListElements) {
      return fail();
    }
    switch (c) {
      case '{':
        return beginObject();
      case '[':
        return beginArray();
      case '"':
        return startString(false);
      case 't':
        literal = "true";
        break;
      case 'f':
        literal = "false";
        break;
      case 'n':
        literal = "null";
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          step = Step::number;
          text.clear();
          numberStep = NumberStep::minus;
          if (c != '-')
            numberStep = c == '0' ? NumberStep::zero : NumberStep::integer;
          text.push_back(static_cast<char>(c));
          return;
        }
        return fail();
    }
    step = Step::literal;
    literalPos = 1;
  }

  void byte(unsigned char c) {
    switch (step) {
      case Step::string:
        return stringByte(c);
      case Step::number:
        if (numberByte(c)) return;
        if (!numberComplete()) return fail();
        scalarNumber();
        if (step == Step::failed || step == Step::done) {
          // The byte after a top-level number is not part of the value.
          return;
        }
        // Only the byte after a number shows its end, so that byte is handled again: in "[1]" the
        // ] both ends the 1 and closes the array. The step has changed, so this goes one call
        // deep.
        return byte(c);
      case Step::literal:
        if (literal[literalPos] != static_cast<char>(c)) return fail();
        if (literal[++literalPos] == '\0') scalarLiteral();
        return;
      default:
        break;
    }
    if (isSpace(c)) return;
    switch (step) {
      case Step::value:
        return valueByte(c);
      case Step::arrayFirst:
        if (c == ']') return endContainer();
        return valueByte(c);
      case Step::objectFirst:
        if (c == '}') return endContainer();
        [[fallthrough]];
      case Step::objectKey:
        if (c != '"') return fail();
        return startString(true);
      case Step::colon:
        if (c != ':') return fail();
        step = Step::value;
        return;
      case Step::afterValue:
        if (c == ',') {
          // A comma demands another member or element, not a closing bracket, so "[1,]" and
          // "{"a":1,}" both fail.
          step = frames.back().isObject ? Step::objectKey : Step::value;
          return;
        }
        if (c == (frames.back().isObject ? '}' : ']')) return endContainer();
        return fail();
      default:
        return fail();
    }
  }
};

JsonReader::JsonReader(Slot root, std::size_t limit)
    : impl_(std::make_unique<Impl>()) {
  impl_->root = root;
  impl_->limit = limit;
}

JsonReader::~JsonReader() = default;

JsonReader::State JsonReader::state() const { return progressOf(impl_->step); }

JsonReader::State JsonReader::feed(std::string_view data, std::size_t* used) {
  Impl& m = *impl_;
  std::size_t i = 0;
  for (; i < data.size() && state() == State::more; ++i) {
    // Checked before the byte is taken, so an object or list of exactly limit bytes still passes.
    if (m.limit > 0 && m.consumed >= m.limit) {
      m.fail();
      break;
    }
    const bool topLevelNumber = m.step == Step::number && m.frames.empty();
    m.byte(static_cast<unsigned char>(data[i]));
    // A top-level number ends at the byte after it, which is not used.
    if (topLevelNumber && m.step != Step::number) break;
    ++m.consumed;
  }
  if (used != nullptr) *used = i;
  return state();
}

// Tells the reader that no input follows. Only a complete top-level number can still succeed here;
// empty or cut-off input fails, and an outcome already reached stays.
JsonReader::State JsonReader::finish() {
  Impl& m = *impl_;
  if (m.step == Step::number && m.frames.empty() && m.numberComplete()) {
    m.scalarNumber();
  }
  if (state() == State::more) m.fail();
  return state();
}

// feed alone leaves "12" waiting for more, and finish settles it. After the value only blanks may
// follow: "{} " passes and "{} x" fails.
bool readWholeJSON(std::string_view text, Slot root) {
  JsonReader reader(root);
  std::size_t used = 0;
  if (reader.feed(text, &used) == JsonReader::State::more) {
    reader.finish();
  }
  if (reader.state() != JsonReader::State::done) return false;
  for (std::size_t i = used; i < text.size(); ++i) {
    if (!isSpace(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

}  // namespace kst
