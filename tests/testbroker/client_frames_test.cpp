/*
 * Checks the parser that takes client WebSocket frames apart as bytes arrive. The frames are built
 * in memory, joined into one stream and handed over in reads of a chosen size, with unused bytes
 * carried into the next read as in a relay loop. The tests compare the gathered binary payload,
 * final result and close status, wherever the stream is cut and when a forbidden frame turns up.
 */
#include "client_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kst::testbroker {
namespace {

// A frame as a client sends it: masked, with the shortest length form.
std::string frame(int opcode, const std::string& payload, bool fin = true) {
  static constexpr char key[] = {0x11, 0x22, 0x33, 0x44};
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const std::size_t n = payload.size();
  // 126 and 127 in the length field mark the longer forms, so 125 is the largest length that fits
  // here. A payload of 300 bytes is written as 126, 0x01, 0x2c.
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      f += static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xff);
    }
  }
  f.append(key, 4);
  for (std::size_t i = 0; i < n; ++i) f += payload[i] ^ key[i % 4];
  return f;
}

struct Outcome {
  std::string binary;  // the binary payload bytes, in order
  ClientFrames::Result result = ClientFrames::Result::more;
  ClientFrames::Close close;
};

// Feeds `stream` in reads of `step` bytes the way the broker's relay does:
// the bytes take() did not use come again in front of the next read.
Outcome feed(const std::string& stream, std::size_t step) {
  Outcome out;
  ClientFrames frames;
  std::vector<unsigned char> buffer;
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::size_t n = std::min(step, stream.size() - at);
    buffer.insert(buffer.end(), stream.begin() + at, stream.begin() + at + n);
    at += n;
    std::size_t used = 0;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    out.result =
        frames.take(buffer.data(), buffer.size(), &used, &pieces, &out.close);
    // The pieces are offsets into buffer, so they have to be copied out before the erase below
    // shifts its contents.
    for (auto [offset, size] : pieces) {
      out.binary.append(reinterpret_cast<char*>(buffer.data()) + offset, size);
    }
    // After closed or broken the rest of the stream is not fed. A stream that merely runs out
    // leaves the result at more.
    if (out.result != ClientFrames::Result::more) return out;
    buffer.erase(buffer.begin(), buffer.begin() + used);
  }
  return out;
}

TEST(ClientFrames, PayloadSurvivesEverySplitOfTheStream) {
  // 70000 bytes is past 65535 and so forces the eight-byte length form.
  std::string big(70000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7);
  // The pong sits between a binary fragment and its continuation, which must still be joined. The
  // continuation after "text, " belongs to a text message, so it must stay out of the expected
  // bytes. In the close payload 0x03e8 is 1000.
  const std::string stream =
      frame(2, "abc") + frame(1, "a text message") + frame(2, "") +
      frame(9, "ping") + frame(2, std::string(300, 'x'), false) +
      frame(10, "pong") + frame(0, "-tail") + frame(2, big) +
      frame(1, "text, ", false) + frame(0, "continued") + frame(2, "!") +
      frame(8,
            "\x03\xe8"
            "bye");
  const std::string expected =
      "abc" + std::string(300, 'x') + "-tail" + big + "!";
  // A step of 1 cuts inside every header, while 1 << 20 exceeds the whole stream and delivers it
  // in one read.
  for (std::size_t step :
       {1u, 2u, 3u, 5u, 7u, 13u, 126u, 4096u, 65536u, 1u << 20}) {
    SCOPED_TRACE(step);
    Outcome got = feed(stream, step);
    EXPECT_EQ(got.result, ClientFrames::Result::closed);
    EXPECT_EQ(got.close.code, 1000);
    EXPECT_EQ(got.close.reason, "bye");
    EXPECT_TRUE(got.binary == expected) << "payload differs";
  }
}

TEST(ClientFrames, StopsAtFramesAClientMayNotSend) {
  std::string unmasked = frame(2, "abc");
  // Clears the mask bit only: 0x83 becomes 0x03, and the key bytes stay in place.
  unmasked[1] = static_cast<char>(unmasked[1] & 0x7f);
  std::string reservedBit = frame(2, "abc");
  reservedBit[0] = static_cast<char>(reservedBit[0] | 0x40);
  struct Case {
    const char* name;
    std::string bad;
  } cases[] = {
      {"unmasked", unmasked},
      {"reserved bit", reservedBit},
      {"reserved data opcode", frame(3, "abc")},
      {"reserved control opcode", frame(11, "")},
      {"fragmented control frame", frame(9, "ping", false)},
      {"control frame over 125 bytes", frame(9, std::string(126, 'p'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The good frame in front must be delivered and the one behind must not, so exactly "ok" shows
    // where parsing stopped.
    Outcome got = feed(frame(2, "ok") + c.bad + frame(2, "never"), 1);
    EXPECT_EQ(got.result, ClientFrames::Result::broken);
    EXPECT_EQ(got.binary, "ok");
  }
}

TEST(ClientFrames, CloseWithoutStatusIsAnsweredWithNormalClosure) {
  Outcome got = feed(frame(8, ""), 1);
  ASSERT_EQ(got.result, ClientFrames::Result::closed);
  // Code 0 stands for a close frame that carried no status; it is answered with 1000 (0x03e8). A
  // given status is echoed without its reason: 4001 becomes 0x0fa1 and "x" is dropped.
  EXPECT_EQ(got.close.code, 0);
  EXPECT_EQ(closeAnswer(got.close), std::string("\x88\x02\x03\xe8", 4));
  EXPECT_EQ(closeAnswer({4001, "x"}), std::string("\x88\x02\x0f\xa1", 4));
}

}  // namespace
}  // namespace kst::testbroker
