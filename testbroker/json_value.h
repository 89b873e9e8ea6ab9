// A small JSON reader for the test broker's inputs (request bodies, open
// messages, the configuration file). Each value keeps its own text, so an
// object handed to the broker as JSON goes back out exactly as given.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kst::testbroker {

struct JsonValue {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  std::string raw;   // the value's text as it stood in the input
  std::string text;  // a string's decoded contents
  bool flag = false;
  std::vector<std::pair<std::string, JsonValue>> members;
  std::vector<JsonValue> elements;

  // The last member named key, or null (also when this is not an object).
  const JsonValue* get(std::string_view key) const;
  // The member's decoded text when it is a string, else "".
  std::string string(std::string_view key) const;
};

// Reads exactly one value with nothing but white space around it.
bool parseJSON(std::string_view input, JsonValue* out);

// s as a JSON string literal, quotes included.
std::string quoteJSON(std::string_view s);

}  // namespace kst::testbroker
