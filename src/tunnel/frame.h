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

// What a peer got wrong in its frames.
enum class FrameFault : std::uint8_t {
  none,
  reservedBits,  // no extension was agreed
  unknownOpcode,
  controlFragmented,
  controlTooLong,  // over 125 bytes
  notShortest,     // a length not in its shortest form
  lengthTopBit,
  masked,  // a server's frame carries a mask
  unexpectedContinuation,
  unexpectedData,  // a new message before the last one's final frame
  closeSize,       // a close payload of one byte
  closeCode,       // a close code no peer may send
  closeReason,     // not UTF-8
  textNotUTF8,     // a text message's payload
};

// A short description of f, for tests and traces.
const char* faultText(FrameFault f);

enum class HeaderRead {
  done,  // *h and *used are set
  more,  // the header goes on past the n bytes given
  bad,   // *fault says what the peer got wrong
};

// Reads the header at the start of p[0, n). Refuses what no peer may send:
// reserved bits (no extension was agreed), opcodes without a meaning, a
// control frame that is fragmented or longer than 125 bytes, a length not
// in its shortest form, and one with its top bit set. Whether a mask is
// allowed is the caller's to decide.
HeaderRead decodeFrameHeader(const unsigned char* p, std::size_t n,
                             FrameHeader* h, std::size_t* used,
                             FrameFault* fault);

// Writes a whole masked control frame (op, payload p[0, n), n <= 125) at
// out, which has room for kMaxFrameHeader + n bytes; returns its size.
std::size_t encodeControlFrame(Opcode op, std::uint32_t key,
                               const unsigned char* p, std::size_t n,
                               unsigned char* out);

// The frames a server sends, split as they arrive in pieces of any size:
// payload bytes where they lie, control frames whole, and what must be
// kept until more bytes come. A data frame's payload is given as far as it
// has arrived, so nothing waits for the rest of a frame; a control frame
// (at most 125 bytes) is given once it is all here. Its state is the
// position in the frame being read, so nothing it holds grows with a
// frame's length.
class FrameSplitter {
 public:
  enum class Kind {
    more,    // nothing whole in the bytes given: keep them, read more
    binary,  // payload bytes of a binary message
    text,    // payload bytes of a text message, checked as UTF-8
    ping,
    pong,
    close,  // closeCode and the payload's reason
    fault,
  };
  struct Piece {
    Kind kind = Kind::more;
    // The payload's place in the bytes given (control frames: the whole
    // payload; close: its reason only).
    std::size_t offset = 0;
    std::size_t size = 0;
    // Data: the piece ends its message.
    bool messageEnd = false;
    // Close: the code, 0 when the frame carried none.
    std::uint16_t closeCode = 0;
    FrameFault fault = FrameFault::none;
  };

  // The next piece at the start of p[0, n); *used is how many bytes it
  // took (0 with Kind::more). After a fault nothing more may be read.
  Piece next(const unsigned char* p, std::size_t n, std::size_t* used);

  // Whether the splitter is inside a frame's payload or a fragmented
  // message: at a message's end it is not.
  bool midMessage() const { return remain_ > 0 || inMessage_; }

 private:
  std::uint64_t remain_ = 0;  // payload bytes of the current data frame
  bool finalFrame_ = true;    // the current data frame ends its message
  bool inMessage_ = false;    // a data message has begun and not ended
  bool text_ = false;         // that message is text
  // Where a text message's UTF-8 stands: continuation bytes still owed, and
  // the range the next one must lie in.
  int owed_ = 0;
  unsigned char low_ = 0x80;
  unsigned char high_ = 0xbf;

  // Checks the next bytes of a text message; false at one that no UTF-8
  // text may have there.
  bool takeText(const unsigned char* p, std::size_t n);
};

// XORs p[0, n) with key (wire order), the payload's first byte taking the
// key's byte at offset % 4: masking and unmasking are one operation, and a
// payload can be masked in pieces.
void maskInPlace(unsigned char* p, std::size_t n, std::uint32_t key,
                 std::uint64_t offset = 0);

}  // namespace kst
