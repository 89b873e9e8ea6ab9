// Our JSON writer: compact or two-blank indented output, with a switch for
// writing <, > and & as \u003c, \u003e and \u0026 (the session file and
// request bodies) or as themselves (command output).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kst {

struct JsonWriter {
  bool indent = false;
  bool escapeHTML = true;
  std::string out;

  void beginObject();
  void key(std::string_view k);
  void endObject();
  void beginArray();
  void endArray();
  void string(std::string_view s);
  void integer(std::int64_t v);
  void boolean(bool v);
  void null();

 private:
  // Per open container: how many members or elements it has so far.
  std::vector<int> counts_;
  bool afterKey_ = false;
  void beforeValue();
  void close(char bracket);
  void newline();
  void quoted(std::string_view s);
};

// One value of a request body: a text or an integer.
struct BodyValue {
  bool isInteger = false;
  std::string text;
  std::int64_t integer = 0;
};

// A compact object with its keys in byte order and HTML escaping on, as
// request bodies are sent.
std::string sortedObjectJSON(
    std::vector<std::pair<std::string, BodyValue>> members);

}  // namespace kst
