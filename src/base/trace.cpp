/*
 * Passes lines to the sink startTrace stored; a null gSink means off. Both globals are
 * unsynchronised, so set them before other threads trace.
 */
#include "base/trace.h"

#include <chrono>

namespace kst {

namespace {
void (*gSink)(std::string_view) = nullptr;
std::chrono::steady_clock::time_point gStart;
}  // namespace

void startTrace(void (*sink)(std::string_view line)) {
  gSink = sink;
  gStart = std::chrono::steady_clock::now();
}

bool tracing() { return gSink != nullptr; }

void trace(std::string_view line) {
  if (gSink != nullptr) gSink(line);
}

// The steady clock ignores wall-clock changes.
long long traceMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now() - gStart)
      .count();
}

}  // namespace kst
