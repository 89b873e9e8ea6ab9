#include "secret.h"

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
