// The WebSocket framing of a tunnel's data phase, as pure functions over
// bytes: frame headers made and read, and the client's mask. The relay
// puts a header in the room left in front of a payload it has just read
// and masks the payload where it lies, so each message is one buffer
// handed to one send, with no copy of its bytes on the way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kst {

// The longest header: two bytes, a 64-bit length and the mask key.
inline constexpr std::size_t kMaxFrameHeader = 14;
// Control frames carry at most this much.
inline constexpr std::size_t kMaxControlPayload = 125;

enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xa,
};

struct FrameHeader {
  bool fin = true;
  Opcode opcode = Opcode::binary;
  bool masked = false;
  // The mask key's four bytes in wire order, first byte highest.
  std::uint32_t key = 0;
  std::uint64_t length = 0;
};

// The size of the header that encodeFrameHeader writes for a payload of
// length bytes: the shortest length form, plus four for the key.
std::size_t frameHeaderSize(std::uint64_t length, bool masked);

// Writes h at out (frameHeaderSize bytes) and returns its size. The length
// must leave its top bit clear.
std::size_t encodeFrameHeader(const FrameHeader& h, unsigned char* out);

enum class HeaderRead {
  done,  // *h and *used are set
  more,  // the header goes on past the n bytes given
  bad,   // *why says what the peer got wrong
};

// Reads the header at the start of p[0, n). Refuses what no peer may send:
// reserved bits (no extension was agreed), opcodes without a meaning, a
// control frame that is fragmented or longer than 125 bytes, a length not
// in its shortest form, and one with its top bit set. Whether a mask is
// allowed is the caller's to decide.
HeaderRead decodeFrameHeader(const unsigned char* p, std::size_t n,
                             FrameHeader* h, std::size_t* used,
                             const char** why);

// XORs p[0, n) with key (wire order), the payload's first byte taking the
// key's byte at offset % 4: masking and unmasking are one operation, and a
// payload can be masked in pieces.
void maskInPlace(unsigned char* p, std::size_t n, std::uint32_t key,
                 std::uint64_t offset = 0);

}  // namespace kst
