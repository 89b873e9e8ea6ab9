// How far an incremental parser has got, shared by the JSON reader, the
// record streams over it and the chunked-body decoder.
#pragma once

namespace kst {

enum class Progress { more, done, failed };

// The progress of a parser whose own steps include done and failed; every
// other step means more input is wanted.
template <class Step>
constexpr Progress progressOf(Step step) {
  if (step == Step::done) return Progress::done;
  if (step == Step::failed) return Progress::failed;
  return Progress::more;
}

}  // namespace kst
