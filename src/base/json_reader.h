// Our JSON reader: a byte-at-a-time state machine fed in chunks, so broker
// replies are decoded as they arrive and reading stops at the end of the
// first value. It decodes straight into records through Slots, applying
// members in document order (a repeated key overwrites, or merges into, what
// the earlier one wrote). Invalid UTF-8 bytes and lone surrogate escapes in
// strings read as U+FFFD; nesting is limited to 10000 levels without
// recursion.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/progress.h"

namespace kst {

// A value that would decode into more list elements than this, counting
// every list in it, fails to read. Far above any real account or lab; it is
// there because each "{}," of three bytes becomes a whole record in memory
// and some two hundred bytes in the session file.
inline constexpr std::size_t kMaxListElements = 10000;

struct SlotOps;

// A place a JSON value is decoded into: a record, a list, a text, ...
struct Slot {
  void* target = nullptr;  // null: the value is read and dropped
  const SlotOps* ops = nullptr;
};

// What a slot accepts. A null function means that JSON kind does not fit
// and the read fails.
struct SlotOps {
  bool (*string)(void* target, std::string&& value) = nullptr;
  bool (*number)(void* target, std::string_view literal) = nullptr;
  bool (*boolean)(void* target, bool value) = nullptr;
  void (*null)(void* target) = nullptr;  // always accepted
  // Objects: the record to fill (creating an optional one), then its fields.
  Slot (*object)(void* target) = nullptr;
  Slot (*field)(void* record, std::string_view key) = nullptr;
  // Arrays: the list to fill, element i (grown as needed), and the final
  // count (the list is cut to it).
  Slot (*array)(void* target) = nullptr;
  Slot (*element)(void* list, std::size_t index) = nullptr;
  void (*endArray)(void* list, std::size_t count) = nullptr;
};

class JsonReader {
 public:
  using State = Progress;

  // Reads into root. limit > 0 caps the bytes the value may take: a value
  // not complete within limit bytes fails.
  explicit JsonReader(Slot root, std::size_t limit = 0);
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Feeds the next bytes. Returns done as soon as the first value is
  // complete; *used (when given) is how many bytes of data it took.
  State feed(std::string_view data, std::size_t* used = nullptr);
  // The input has ended: done if a complete value was read, else failed.
  State finish();
  State state() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads text as exactly one JSON value followed by nothing but white space.
bool readWholeJSON(std::string_view text, Slot root);

}  // namespace kst
