/*
 * Decodes the WebSocket frames a client sends, unmasking payloads inside the caller's buffer and
 * reporting where the relay data lies instead of copying it. Payload may be split over calls, with
 * the members carrying the position in the frame and its key; headers and control frames must be
 * whole, so the caller presents the bytes from *used on again with more behind them.
 */
#include "client_frames.h"

#include <algorithm>
#include <cstring>

namespace kst::testbroker {

namespace {

// Starts at key byte at % 4: with at = 3 the pattern is key bytes 3, 0, 1, 2, twice. Eight is a
// multiple of four, so the pattern fits every word and the tail.
void unmask(unsigned char* p, std::size_t n, const unsigned char (&key)[4],
            std::size_t at) {
  unsigned char k[8];
  for (int i = 0; i < 8; ++i) k[i] = key[(at + i) % 4];
  std::uint64_t word;
  std::memcpy(&word, k, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= word;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] ^= k[i % 8];
}

}  // namespace

ClientFrames::Result ClientFrames::take(
    unsigned char* data, std::size_t n, std::size_t* used,
    std::vector<std::pair<std::size_t, std::size_t>>* pieces, Close* close) {
  std::size_t at = 0;
  for (;;) {
    *used = at;
    if (remain_ > 0) {
      const std::size_t size =
          static_cast<std::size_t>(std::min<std::uint64_t>(remain_, n - at));
      if (size == 0) return Result::more;
      unmask(data + at, size, key_, keyAt_);
      // Text payload is consumed without being reported.
      if (!text_) pieces->emplace_back(at, size);
      // After 10 bytes the next piece goes on at key byte 2.
      keyAt_ = (keyAt_ + size) % 4;
      remain_ -= size;
      at += size;
      continue;
    }
    if (n - at < 2) return Result::more;
    const unsigned char b0 = data[at];
    const unsigned char b1 = data[at + 1];
    const int opcode = b0 & 0x0f;
    const bool fin = (b0 & 0x80) != 0;
    const std::size_t len7 = b1 & 0x7f;
    if ((b1 & 0x80) == 0 || (b0 & 0x70) != 0) return Result::broken;
    // Lengths 126 and 127 announce a big-endian length of 2 or 8 bytes, making headers of 8 or 14
    // bytes with the key.
    const std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t header = 2 + extra + 4;
    if (n - at < header) return Result::more;
    std::uint64_t length = len7;
    if (extra > 0) {
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) {
        length = (length << 8) | data[at + 2 + i];
      }
    }
    unsigned char key[4];
    std::memcpy(key, data + at + 2 + extra, 4);
    if (opcode >= 8) {
      if (opcode > 10 || !fin || length > 125) return Result::broken;
      // Waits before unmasking, since doing it twice would restore the masked bytes.
      if (n - at < header + length) return Result::more;
      unsigned char* payload = data + at + header;
      unmask(payload, static_cast<std::size_t>(length), key, 0);
      at += header + static_cast<std::size_t>(length);
      *used = at;
      if (opcode == 8) {
        if (length >= 2) {
          close->code = (payload[0] << 8) | payload[1];
          close->reason.assign(reinterpret_cast<char*>(payload) + 2,
                               static_cast<std::size_t>(length) - 2);
        }
        return Result::closed;
      }
      continue;  // a ping or a pong: nothing to answer during a relay
    }
    if (opcode > 2) return Result::broken;
    // A continuation (opcode 0) keeps the kind of the frame it continues.
    if (opcode != 0) text_ = opcode == 1;
    std::memcpy(key_, key, 4);
    keyAt_ = 0;
    remain_ = length;
    at += header;
  }
}

// An unmasked close frame with the client's code, or 1000 if it gave none: 1000 is sent as 03 E8.
// The reason is not echoed.
std::string closeAnswer(const ClientFrames::Close& close) {
  const int code = close.code != 0 ? close.code : 1000;
  return std::string{'\x88', '\x02', static_cast<char>(code >> 8),
                     static_cast<char>(code & 0xff)};
}

}  // namespace kst::testbroker
