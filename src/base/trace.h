// The trace KST_DEBUG=1 asks for, as every layer reports to it: off unless
// turned on at start, so that without it not one byte of output changes.
// Callers build a line only when tracing() says it will be written. Where
// the lines go (standard error, made safe for a terminal) is the output
// layer's choice, given to startTrace.
#pragma once

#include <string_view>

namespace kst {

// Turns the trace on; each line is handed to sink.
void startTrace(void (*sink)(std::string_view line));
bool tracing();
// Hands line to the sink when tracing. The line may quote a broker's reply
// or a system's message: the sink makes it visible.
void trace(std::string_view line);
// Milliseconds since the trace was turned on, for steps that report their
// time since the start.
long long traceMillis();

}  // namespace kst
