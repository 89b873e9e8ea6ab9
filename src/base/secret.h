// Wiping secrets (the password, while login holds it) from memory before
// the memory is released or reused.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kst {

// Overwrites the string's whole capacity, not just its length (a short
// string keeps its bytes inside the object, a shortened one keeps the old
// tail), then empties it.
void wipeSecret(std::string* s);
void wipeSecret(char* p, std::size_t n);

// Overwrites the next stretch of the calling thread's stack below the
// caller. Library code that handled a secret (the request writer, the
// socket layer) leaves copies in its stack frames, which nothing later is
// bound to overwrite.
void wipeStack();

// Adds one byte to a secret. Growing a string copies it and frees the old
// buffer as it is, so a secret grows here, wiping what it leaves behind.
void appendSecret(std::string* s, char c);

// Wipes an optional secret on every way out of the scope that holds it.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::optional<std::string>* s) : s_(s) {}
  ~WipeOnExit() {
    if (*s_) wipeSecret(&**s_);
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::optional<std::string>* s_;
};

}  // namespace kst
