/*
 * Decodes chunked framing byte by byte as a state machine and hands chunk data out in runs, as
 * views rather than copies. feed routes each framing byte by step_ to sizeLineByte, to trailerByte
 * or to its own CRLF check, and a refused byte ends in Step::failed. Everything needed between
 * calls is in step_ and the counters, so input may be split at any byte.
 */
#include "http/chunked_body.h"

#include <algorithm>
#include <limits>

#include "base/text.h"
#include "base/url.h"

namespace kst {

ChunkedDecoder::State ChunkedDecoder::state() const {
  return progressOf(step_);
}

// One byte of a chunk-size line; false when the line is not valid.
bool ChunkedDecoder::sizeLineByte(unsigned char c) {
  // The count includes CR and LF, so a line of exactly 4096 bytes passes. It is reset when the
  // line's LF arrives.
  if (++lineBytes_ > kMaxChunkLine) return false;
  const int digit = hexDigitValue(c);
  switch (step_) {
    case Step::sizeFirst:
      if (digit < 0) return false;
      size_ = static_cast<std::uint64_t>(digit);
      step_ = Step::size;
      return true;
    case Step::size:
      // Each digit shifts the size by four bits: "1A" gives 1, then 16 + 10 = 26. The check
      // refuses a size whose top four bits are in use, since the shift would drop them.
      if (digit >= 0) {
        // Leading zeros are allowed, so the value decides, not the length.
        if (size_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
          return false;
        }
        size_ = (size_ << 4) | static_cast<std::uint64_t>(digit);
        return true;
      }
      if (c != ';' && c != ' ' && c != '\t' && c != '\r') return false;
      step_ = Step::extension;
      [[fallthrough]];
    case Step::extension:
      if (c == '\r') {
        step_ = Step::sizeLF;
        return true;
      }
      return isHeaderTextByte(c);
    case Step::sizeLF:
      if (c != '\n') return false;
      lineBytes_ = 0;
      step_ = size_ == 0 ? Step::trailerStart : Step::data;
      return true;
    default:
      return false;
  }
}

// One byte of the trailer part; false when it is not valid.
bool ChunkedDecoder::trailerByte(unsigned char c) {
  // Unlike lineBytes_, this is not reset between fields, so the limit covers the trailer part as a
  // whole.
  if (++trailerBytes_ > kMaxTrailerBytes) return false;
  switch (step_) {
    case Step::trailerStart:
      if (c == '\r') {
        step_ = Step::lastLF;
        return true;
      }
      step_ = Step::trailer;
      [[fallthrough]];
    case Step::trailer:
      if (c == '\r') {
        step_ = Step::trailerLF;
        return true;
      }
      return isHeaderTextByte(c);
    case Step::trailerLF:
      if (c != '\n') return false;
      step_ = Step::trailerStart;
      return true;
    case Step::lastLF:
      if (c != '\n') return false;
      step_ = Step::done;
      return true;
    default:
      return false;
  }
}

std::size_t ChunkedDecoder::feed(std::string_view in, std::string_view* body) {
  *body = {};
  std::size_t i = 0;
  while (i < in.size() && state() == State::more) {
    if (step_ == Step::data) {
      // The minimum is taken in 64 bits, so a huge chunk size is not truncated before it is
      // compared.
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(size_, in.size() - i));
      *body = in.substr(i, n);
      size_ -= n;
      if (size_ == 0) step_ = Step::dataCR;
      // *body holds a single view, so the call ends here: for "5\r\nhello\r\n" it returns 8 with
      // "hello", and the next call takes the CRLF.
      return i + n;
    }
    const auto c = static_cast<unsigned char>(in[i++]);
    bool ok = false;
    switch (step_) {
      case Step::dataCR:
        ok = c == '\r';
        step_ = Step::dataLF;
        break;
      case Step::dataLF:
        ok = c == '\n';
        step_ = Step::sizeFirst;
        break;
      case Step::trailerStart:
      case Step::trailer:
      case Step::trailerLF:
      case Step::lastLF:
        ok = trailerByte(c);
        break;
      default:
        ok = sizeLineByte(c);
        break;
    }
    if (!ok) step_ = Step::failed;
  }
  return i;
}

}  // namespace kst
