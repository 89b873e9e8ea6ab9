#include "base/secret.h"

namespace kst {

void wipeSecret(std::string* s) {
  s->resize(s->capacity());
  wipeSecret(s->data(), s->size());
  s->clear();
}

void wipeSecret(char* p, std::size_t n) {
  // Through a volatile pointer, so the stores are not dropped as dead.
  volatile char* v = p;
  for (std::size_t i = 0; i < n; ++i) v[i] = 0;
}

// Not inlined, so its frame lies below the caller's, where the frames of
// the calls just returned from were.
__attribute__((noinline)) void wipeStack() {
  char area[64 * 1024];
  wipeSecret(area, sizeof area);
  // Keeps the array, and so the stores, from being optimised away.
  __asm__ __volatile__("" : : "r"(area) : "memory");
}

void appendSecret(std::string* s, char c) {
  if (s->size() == s->capacity()) {
    std::string bigger;
    bigger.reserve(2 * s->capacity() + 1);
    bigger.append(*s);
    wipeSecret(s);
    s->swap(bigger);
    wipeSecret(&bigger);
  }
  s->push_back(c);
}

}  // namespace kst
