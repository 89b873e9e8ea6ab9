#include "tunnel/frame.h"

#include <cstring>

namespace kst {

namespace {

constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;

bool isControl(Opcode op) { return (static_cast<unsigned>(op) & 0x8) != 0; }

bool known(unsigned op) { return op <= 0x2 || (op >= 0x8 && op <= 0xa); }

}  // namespace

std::size_t frameHeaderSize(std::uint64_t length, bool masked) {
  const std::size_t key = masked ? 4 : 0;
  if (length < 126) return 2 + key;
  if (length < 65536) return 4 + key;
  return 10 + key;
}

std::size_t encodeFrameHeader(const FrameHeader& h, unsigned char* out) {
  std::size_t at = 0;
  out[at++] = static_cast<unsigned char>((h.fin ? 0x80 : 0) |
                                         static_cast<unsigned>(h.opcode));
  const unsigned char maskBit = h.masked ? 0x80 : 0;
  if (h.length < 126) {
    out[at++] = static_cast<unsigned char>(maskBit | h.length);
  } else if (h.length < 65536) {
    out[at++] = maskBit | 126;
    out[at++] = static_cast<unsigned char>(h.length >> 8);
    out[at++] = static_cast<unsigned char>(h.length);
  } else {
    out[at++] = maskBit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) {
      out[at++] = static_cast<unsigned char>(h.length >> shift);
    }
  }
  if (h.masked) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      out[at++] = static_cast<unsigned char>(h.key >> shift);
    }
  }
  return at;
}

HeaderRead decodeFrameHeader(const unsigned char* p, std::size_t n,
                             FrameHeader* h, std::size_t* used,
                             const char** why) {
  if (n < 2) return HeaderRead::more;
  if ((p[0] & 0x70) != 0) {
    *why = "reserved bits set";
    return HeaderRead::bad;
  }
  const unsigned op = p[0] & 0x0f;
  if (!known(op)) {
    *why = "unknown opcode";
    return HeaderRead::bad;
  }
  FrameHeader f;
  f.fin = (p[0] & 0x80) != 0;
  f.opcode = static_cast<Opcode>(op);
  f.masked = (p[1] & 0x80) != 0;
  const unsigned short7 = p[1] & 0x7f;
  std::size_t at = 2;
  if (short7 < 126) {
    f.length = short7;
  } else {
    const std::size_t bytes = short7 == 126 ? 2 : 8;
    if (n < at + bytes) return HeaderRead::more;
    for (std::size_t i = 0; i < bytes; ++i) f.length = f.length << 8 | p[at++];
    if ((bytes == 2 && f.length < 126) || (bytes == 8 && f.length < 65536)) {
      *why = "frame length not in its shortest form";
      return HeaderRead::bad;
    }
    if ((f.length & kTopBit) != 0) {
      *why = "frame length has its top bit set";
      return HeaderRead::bad;
    }
  }
  if (isControl(f.opcode) && (!f.fin || f.length > kMaxControlPayload)) {
    *why = "control frame fragmented or too long";
    return HeaderRead::bad;
  }
  if (f.masked) {
    if (n < at + 4) return HeaderRead::more;
    for (int i = 0; i < 4; ++i) f.key = f.key << 8 | p[at++];
  }
  *h = f;
  *used = at;
  return HeaderRead::done;
}

void maskInPlace(unsigned char* p, std::size_t n, std::uint32_t key,
                 std::uint64_t offset) {
  unsigned char k[8];
  for (int i = 0; i < 8; ++i) {
    k[i] = static_cast<unsigned char>(key >> (24 - 8 * ((i + offset) % 4)));
  }
  std::uint64_t word;
  std::memcpy(&word, k, 8);
  std::size_t i = 0;
  // Eight bytes at a time, four words a round, which the compiler keeps in
  // registers; the key repeats every four bytes, so every word takes it
  // the same way.
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, p + i, 32);
    for (auto& x : w) x ^= word;
    std::memcpy(p + i, w, 32);
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= word;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] ^= k[i % 4];
}

}  // namespace kst
