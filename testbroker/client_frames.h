// A client's WebSocket frames read straight from the bytes of a plain
// connection, several frames per read. The WebSocket layer reads at most
// one frame per call, in two pieces, and those many small reads cost the
// broker and, through the acknowledgements they trigger, the sending
// client too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kst::testbroker {

class ClientFrames {
 public:
  struct Close {
    int code = 0;  // 0: the frame had no status code
    std::string reason;
  };
  enum class Result { more, closed, broken };

  // Unmasks, in place, the payload of the frames in [data, data + n) and
  // adds the (offset, length) of each piece of a binary message's payload
  // to *pieces; text messages, pings and pongs are dropped. Stops after a
  // close frame (*close) or at the first frame a client may not send
  // (unmasked, a reserved opcode or bit, a control frame over 125 bytes or
  // fragmented). *used is how many bytes it went through: the rest, an
  // incomplete header or control frame, comes again with what follows.
  Result take(unsigned char* data, std::size_t n, std::size_t* used,
              std::vector<std::pair<std::size_t, std::size_t>>* pieces,
              Close* close);

 private:
  std::uint64_t remain_ = 0;  // payload bytes left in the current frame
  unsigned char key_[4] = {};
  std::size_t keyAt_ = 0;
  bool text_ = false;  // the current message is text
};

// The close frame a server answers *close with: its status code (1000 when
// it had none), unmasked.
std::string closeAnswer(const ClientFrames::Close& close);

}  // namespace kst::testbroker
