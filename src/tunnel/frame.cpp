/*
 * Turns WebSocket frame headers into bytes and back, checks what a server sends, and applies the
 * client's mask. The stateless half encodes and decodes headers; encodeControlFrame builds on it
 * to write a whole masked frame. FrameSplitter keeps state between calls: it decodes a header once
 * the previous data frame's payload is used up, hands out control frames whole and data payloads
 * as they arrive, and checks text as UTF-8 across pieces. A caller must drop the bytes reported as
 * used before asking for the next piece.
 */
#include "tunnel/frame.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/utf8.h"

namespace kst {

namespace {

constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;

bool isControl(Opcode op) { return (static_cast<unsigned>(op) & 0x8) != 0; }

bool known(unsigned op) { return op <= 0x2 || (op >= 0x8 && op <= 0xa); }

// Codes a close frame may carry: those with a meaning below 3000 (not the
// three that only say what happened locally), and the registered and
// private ranges.
bool validCloseCode(unsigned code) {
  if (code >= 1000 && code <= 1003) return true;
  // 1004 to 1006 and 1014 to 2999 match no range and are refused, as is anything below 1000 or
  // above 4999.
  if (code >= 1007 && code <= 1013) return true;
  return code >= 3000 && code <= 4999;
}

// Needs the whole string at once, which a close reason is by the time it is checked; takeText does
// the same for text split between pieces. An empty string passes.
bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t rune = 0;
    const std::size_t width = decodeRune(s, i, &rune);
    // An invalid byte decodes as U+FFFD one byte wide; the real U+FFFD is
    // three bytes.
    if (rune == kReplacementChar && width == 1) return false;
    i += width;
  }
  return true;
}

}  // namespace

const char* faultText(FrameFault f) {
  switch (f) {
    case FrameFault::none:
      return "no fault";
    case FrameFault::reservedBits:
      return "reserved bits set";
    case FrameFault::unknownOpcode:
      return "unknown opcode";
    case FrameFault::controlFragmented:
      return "control frame fragmented";
    case FrameFault::controlTooLong:
      return "control frame longer than 125 bytes";
    case FrameFault::notShortest:
      return "frame length not in its shortest form";
    case FrameFault::lengthTopBit:
      return "frame length has its top bit set";
    case FrameFault::masked:
      return "masked frame from the server";
    case FrameFault::unexpectedContinuation:
      return "continuation frame outside a message";
    case FrameFault::unexpectedData:
      return "data frame inside a fragmented message";
    case FrameFault::closeSize:
      return "close payload of one byte";
    case FrameFault::closeCode:
      return "invalid close code";
    case FrameFault::closeReason:
      return "close reason not UTF-8";
    case FrameFault::textNotUTF8:
      return "text message not UTF-8";
  }
  return "unknown fault";
}

// With a mask, 125 bytes need 2 + 4 = 6, 126 need 8, and 65536 need 14, which is kMaxFrameHeader.
std::size_t frameHeaderSize(std::uint64_t length, bool masked) {
  const std::size_t key = masked ? 4 : 0;
  if (length < 126) return 2 + key;
  if (length < 65536) return 4 + key;
  return 10 + key;
}

// Multi-byte fields go out highest byte first, each cast keeping the low eight bits: a length of
// 300 (0x012c) becomes 126, 0x01, 0x2c after the mask bit.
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

// Keeps no state, so after HeaderRead::more the caller passes the same start again with more
// bytes. The header and size are written on done alone, the fault on bad alone.
HeaderRead decodeFrameHeader(const unsigned char* p, std::size_t n,
                             FrameHeader* h, std::size_t* used,
                             FrameFault* fault) {
  if (n < 2) return HeaderRead::more;
  if ((p[0] & 0x70) != 0) {
    *fault = FrameFault::reservedBits;
    return HeaderRead::bad;
  }
  const unsigned op = p[0] & 0x0f;
  if (!known(op)) {
    *fault = FrameFault::unknownOpcode;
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
    if ((f.length & kTopBit) != 0) {
      *fault = FrameFault::lengthTopBit;
      return HeaderRead::bad;
    }
    // For example, 126 followed by 0x00 0x7d spells 125, which the seven-bit form already holds,
    // so it is refused.
    if ((bytes == 2 && f.length < 126) || (bytes == 8 && f.length < 65536)) {
      *fault = FrameFault::notShortest;
      return HeaderRead::bad;
    }
  }
  if (isControl(f.opcode) && !f.fin) {
    *fault = FrameFault::controlFragmented;
    return HeaderRead::bad;
  }
  if (isControl(f.opcode) && f.length > kMaxControlPayload) {
    *fault = FrameFault::controlTooLong;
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

// With n at most 125 the masked header takes 6 bytes, so the payload starts at out + 6. It is
// copied first and masked in out, leaving p unchanged unless the two overlap.
std::size_t encodeControlFrame(Opcode op, std::uint32_t key,
                               const unsigned char* p, std::size_t n,
                               unsigned char* out) {
  FrameHeader h;
  h.opcode = op;
  h.masked = true;
  h.key = key;
  h.length = n;
  const std::size_t at = encodeFrameHeader(h, out);
  // An empty ping passes a null p, which memmove must not be given even for zero bytes.
  if (n > 0) std::memmove(out + at, p, n);
  maskInPlace(out + at, n, key);
  return at + n;
}

FrameSplitter::Piece FrameSplitter::next(const unsigned char* p, std::size_t n,
                                         std::size_t* used) {
  Piece piece;
  *used = 0;
  std::size_t at = 0;
  if (remain_ == 0) {
    FrameHeader h;
    std::size_t headerSize = 0;
    const HeaderRead r = decodeFrameHeader(p, n, &h, &headerSize, &piece.fault);
    // No member has changed yet, so the same bytes can be decoded afresh when more have arrived.
    if (r == HeaderRead::more) return piece;
    if (r == HeaderRead::done && h.masked) piece.fault = FrameFault::masked;
    if (r == HeaderRead::bad || piece.fault != FrameFault::none) {
      piece.kind = Kind::fault;
      return piece;
    }
    // Control frames may come between a message's fragments. This branch returns without touching
    // the message's state, so a ping in the middle of a split UTF-8 character does not disturb the
    // check.
    if (isControl(h.opcode)) {
      // The subtraction cannot wrap, as a decoded header lies within n. The used count is still 0,
      // so the header is read again next time.
      if (n - headerSize < h.length) return piece;  // kept whole until here
      piece.offset = headerSize;
      piece.size = static_cast<std::size_t>(h.length);
      *used = headerSize + piece.size;
      if (h.opcode == Opcode::ping) {
        piece.kind = Kind::ping;
      } else if (h.opcode == Opcode::pong) {
        piece.kind = Kind::pong;
      } else {
        piece.kind = Kind::close;
        if (piece.size == 1) piece.fault = FrameFault::closeSize;
        if (piece.size >= 2) {
          // Highest byte first: 0x03 0xe8 gives 1000. An empty payload skips this and leaves the
          // code at 0.
          piece.closeCode = static_cast<std::uint16_t>(p[headerSize] << 8 |
                                                       p[headerSize + 1]);
          piece.offset += 2;
          piece.size -= 2;
          const std::string_view reason(
              reinterpret_cast<const char*>(p + piece.offset), piece.size);
          if (!validCloseCode(piece.closeCode)) {
            piece.fault = FrameFault::closeCode;
          } else if (!validUTF8(reason)) {
            piece.fault = FrameFault::closeReason;
          }
        }
        if (piece.fault != FrameFault::none) piece.kind = Kind::fault;
      }
      return piece;
    }
    const bool continuation = h.opcode == Opcode::continuation;
    // One comparison catches both errors: a continuation with no message open, and a new message
    // while one is still open.
    if (continuation != inMessage_) {
      piece.kind = Kind::fault;
      piece.fault = continuation ? FrameFault::unexpectedContinuation
                                 : FrameFault::unexpectedData;
      return piece;
    }
    // A continuation's opcode does not tell the type, so the first frame's choice stands for the
    // whole message.
    if (!continuation) text_ = h.opcode == Opcode::text;
    inMessage_ = !h.fin;
    finalFrame_ = h.fin;
    remain_ = h.length;
    at = headerSize;
    // An empty frame is a piece of its own, so its message's end is seen.
  } else if (n == 0) {
    // Without this return, an unfinished frame would yield empty data pieces that use no bytes,
    // and a caller looping until Kind::more would never stop.
    return piece;
  }
  // The minimum is taken in 64 bits, so a huge frame length is cut to what has arrived before the
  // narrowing cast. With 10 bytes remaining and 6 here, 6 are taken and 4 remain.
  const std::size_t take =
      static_cast<std::size_t>(std::min<std::uint64_t>(remain_, n - at));
  remain_ -= take;
  piece.kind = text_ ? Kind::text : Kind::binary;
  piece.offset = at;
  piece.size = take;
  piece.messageEnd = remain_ == 0 && finalFrame_;
  *used = at + take;
  // takeText must run first because it updates owed_; a message that ends with continuation bytes
  // still owed was cut inside a character.
  if (text_ && (!takeText(p + at, take) || (piece.messageEnd && owed_ > 0))) {
    piece.kind = Kind::fault;
    piece.fault = FrameFault::textNotUTF8;
  }
  return piece;
}

// State lives in the members, so a character may straddle pieces or frames: 0xe2 sets owed_ to 2,
// then 0x82 and 0xac bring it to 0.
bool FrameSplitter::takeText(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (owed_ > 0) {
      if (c < low_ || c > high_) return false;
      --owed_;
      // A narrowed range applies to the second byte alone. Restoring both bounds here also lets
      // the lead-byte cases below set just the bound that differs.
      low_ = 0x80;
      high_ = 0xbf;
      continue;
    }
    if (c < 0x80) continue;
    // The second byte's range rules out overlong forms, surrogates and
    // code points past U+10FFFF.
    if (c >= 0xc2 && c <= 0xdf) {
      owed_ = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      owed_ = 2;
      if (c == 0xe0) low_ = 0xa0;
      if (c == 0xed) high_ = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      owed_ = 3;
      if (c == 0xf0) low_ = 0x90;
      if (c == 0xf4) high_ = 0x8f;
    } else {
      // Reached by a continuation byte with no lead, by 0xc0 and 0xc1, and by 0xf5 and above.
      return false;
    }
  }
  return true;
}

void maskInPlace(unsigned char* p, std::size_t n, std::uint32_t key,
                 std::uint64_t offset) {
  unsigned char k[8];
  for (int i = 0; i < 8; ++i) {
    // The offset is folded in here, so later steps count from p. Key 0x11223344 at offset 1 gives
    // 22 33 44 11, repeated.
    k[i] = static_cast<unsigned char>(key >> (24 - 8 * ((i + offset) % 4)));
  }
  std::uint64_t word;
  // Copying the bytes keeps their memory order, so the word XORs correctly on either endianness.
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
  // i is a multiple of 8 when this loop starts, so i % 4 continues the key in step.
  for (; i < n; ++i) p[i] ^= k[i % 4];
}

}  // namespace kst
