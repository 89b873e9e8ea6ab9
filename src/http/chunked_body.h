// Decoding of a chunked HTTP/1.1 reply body as it arrives. Ours, not the
// HTTP library's: its parser keeps a chunk line or the whole trailer part in
// its buffer until it ends, so a peer that never ends one grows the client
// without bound. This decoder keeps no line at all; it counts, and fails once
// a line or the trailer part passes its limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/progress.h"

namespace kst {

// A chunk's size line with its extensions, CRLF included.
inline constexpr std::size_t kMaxChunkLine = 4096;
// All trailer fields of a reply with their line ends.
inline constexpr std::size_t kMaxTrailerBytes = 1 << 20;

class ChunkedDecoder {
 public:
  using State = Progress;

  // Takes framing bytes from the front of in until it reaches chunk data,
  // the end of the body or the end of in. Returns how many bytes it took;
  // *body is the chunk data among them (a view into in, possibly empty).
  // Nothing after the end of the body is taken.
  std::size_t feed(std::string_view in, std::string_view* body);
  State state() const;

 private:
  enum class Step {
    sizeFirst,  // the first hex digit of a chunk size
    size,       // more hex digits, or what follows them
    extension,  // the rest of the size line
    sizeLF,     // after the size line's CR
    data,
    dataCR,  // the CRLF after chunk data
    dataLF,
    trailerStart,  // a trailer field, or the CR of the empty last line
    trailer,
    trailerLF,
    lastLF,  // after the CR of the empty last line
    done,
    failed,
  };

  bool sizeLineByte(unsigned char c);
  bool trailerByte(unsigned char c);

  Step step_ = Step::sizeFirst;
  std::uint64_t size_ = 0;  // of the chunk being read, then what is left
  std::size_t lineBytes_ = 0;
  std::size_t trailerBytes_ = 0;
};

}  // namespace kst
