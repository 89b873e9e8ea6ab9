// The data phase's frame headers and mask, against hand-made bytes and
// against the test broker's reader of client frames.
#include "tunnel/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client_frames.h"

namespace kst {
namespace {

using Bytes = std::vector<unsigned char>;

// The buffer starts at the largest header size because encodeFrameHeader gets only a bare pointer
// and no length. Cutting it to the returned count lets the result be compared directly with
// hand-written bytes.
Bytes encode(const FrameHeader& h) {
  Bytes out(kMaxFrameHeader);
  out.resize(encodeFrameHeader(h, out.data()));
  return out;
}

// The rows sit on the borders of the three length forms: 125 fits in the second byte, 126 to 65535
// put 0x7e there and two bytes after it, and 65536 and up put 0x7f and eight. Masking adds 0x80 to
// the second byte and appends the four key bytes. So 32768 masked gives 0x7e + 0x80 = 0xfe, then
// 0x80 0x00, then the key, eight bytes in all.
TEST(FrameHeader, EncodesTheShortestFormAndReadsItBack) {
  struct Case {
    Opcode opcode;
    bool fin;
    bool masked;
    std::uint64_t length;
    Bytes wire;
  } cases[] = {
      {Opcode::binary, true, false, 0, {0x82, 0x00}},
      {Opcode::text, false, false, 125, {0x01, 0x7d}},
      {Opcode::continuation,
       true,
       true,
       126,
       {0x80, 0xfe, 0x00, 0x7e, 0x11, 0x22, 0x33, 0x44}},
      {Opcode::binary,
       true,
       true,
       32768,
       {0x82, 0xfe, 0x80, 0x00, 0x11, 0x22, 0x33, 0x44}},
      {Opcode::binary, true, false, 65535, {0x82, 0x7e, 0xff, 0xff}},
      {Opcode::binary,
       true,
       false,
       65536,
       {0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0}},
      {Opcode::binary,
       true,
       true,
       0x7fffffffffffffff,
       {0x82, 0xff, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x11, 0x22,
        0x33, 0x44}},
      {Opcode::close, true, true, 2, {0x88, 0x82, 0x11, 0x22, 0x33, 0x44}},
      {Opcode::ping, true, false, 125, {0x89, 0x7d}},
      {Opcode::pong, true, false, 4, {0x8a, 0x04}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    FrameHeader h;
    h.opcode = c.opcode;
    h.fin = c.fin;
    h.masked = c.masked;
    // The key goes out high byte first, as 11 22 33 44. An unmasked frame carries no key, and the
    // decoder has to report 0 for it to match below.
    h.key = c.masked ? 0x11223344 : 0;
    h.length = c.length;
    // MaskedFramesReadBackWhole places headers by this size before encoding them, so it must agree
    // with what the encoder writes. For 126 bytes masked that is 2 + 2 + 4 = 8.
    EXPECT_EQ(frameHeaderSize(c.length, c.masked), c.wire.size());
    EXPECT_EQ(encode(h), c.wire);
    // Every prefix asks for more; the whole reads back, and nothing past it
    // is taken.
    Bytes wire = c.wire;
    // The loop starts at zero bytes, so empty input also has to ask for more rather than count as
    // bad.
    for (std::size_t n = 0; n < wire.size(); ++n) {
      FrameHeader got;
      std::size_t used = 0;
      FrameFault fault = FrameFault::none;
      ASSERT_EQ(decodeFrameHeader(wire.data(), n, &got, &used, &fault),
                HeaderRead::more)
          << n;
    }
    wire.push_back(0xaa);
    FrameHeader got;
    std::size_t used = 0;
    FrameFault fault = FrameFault::none;
    ASSERT_EQ(decodeFrameHeader(wire.data(), wire.size(), &got, &used, &fault),
              HeaderRead::done);
    EXPECT_EQ(used, c.wire.size());
    EXPECT_EQ(got.opcode, c.opcode);
    EXPECT_EQ(got.fin, c.fin);
    EXPECT_EQ(got.masked, c.masked);
    EXPECT_EQ(got.key, h.key);
    EXPECT_EQ(got.length, c.length);
  }
}

// Each row is a complete header, so the answer has to be bad and not a request for more. 0xc2 is
// fin, a reserved bit and opcode 2; 0x09 is a ping without fin. The close row gives 126 in its
// proper 16-bit form, so only the control frame limit is broken. The two notShortest rows carry
// 125 and 65535, each the largest value that belongs in the next shorter form.
TEST(FrameHeader, RefusesWhatNoPeerMaySend) {
  struct Case {
    const char* name;
    Bytes wire;
    FrameFault want;
  } cases[] = {
      {"reserved bit", {0xc2, 0x00}, FrameFault::reservedBits},
      {"reserved bit 3", {0x92, 0x00}, FrameFault::reservedBits},
      {"reserved data opcode", {0x83, 0x00}, FrameFault::unknownOpcode},
      {"reserved control opcode", {0x8b, 0x00}, FrameFault::unknownOpcode},
      {"fragmented ping", {0x09, 0x00}, FrameFault::controlFragmented},
      {"close over 125 bytes",
       {0x88, 0x7e, 0x00, 0x7e},
       FrameFault::controlTooLong},
      {"16-bit length under 126",
       {0x82, 0x7e, 0x00, 0x7d},
       FrameFault::notShortest},
      {"64-bit length under 65536",
       {0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0xff, 0xff},
       FrameFault::notShortest},
      {"top bit set",
       {0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0},
       FrameFault::lengthTopBit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameHeader got;
    std::size_t used = 0;
    FrameFault fault = FrameFault::none;
    EXPECT_EQ(
        decodeFrameHeader(c.wire.data(), c.wire.size(), &got, &used, &fault),
        HeaderRead::bad);
    EXPECT_EQ(fault, c.want) << faultText(fault);
  }
}

// The expected bytes come from the plain rule, byte i XOR key byte i % 4 with the key's high byte
// first. maskInPlace must match it however it walks the buffer, including for no bytes at all.
TEST(FrameMask, MatchesTheBytewiseRuleInAnyPieces) {
  const std::uint32_t key = 0xa1b2c3d4;
  const unsigned char k[4] = {0xa1, 0xb2, 0xc3, 0xd4};
  for (std::size_t n : {0u, 1u, 7u, 8u, 31u, 32u, 33u, 100u, 32768u}) {
    SCOPED_TRACE(n);
    Bytes plain(n);
    for (std::size_t i = 0; i < n; ++i)
      plain[i] = static_cast<unsigned char>(i * 31);
    Bytes want = plain;
    for (std::size_t i = 0; i < n; ++i) want[i] ^= k[i % 4];
    Bytes whole = plain;
    maskInPlace(whole.data(), n, key);
    EXPECT_EQ(whole, want);
    // In pieces that start at every alignment, as a payload read in parts.
    Bytes pieces = plain;
    // The position moves by the old step before the step grows, so pieces start at 0, 1, 5, 12,
    // 22, 35 and so on. Modulo 4 that is 0, 1, 1, 0, 2, 3, which covers all four key positions
    // once the buffer is longer than 35 bytes.
    for (std::size_t at = 0, step = 1; at < n; at += step, step += 3) {
      const std::size_t len = std::min(step, n - at);
      // The last argument is the piece's place in the payload and picks the key byte to go on
      // with. The piece at 5 begins with k[1], 0xb2; without the offset it would begin again at
      // 0xa1.
      maskInPlace(pieces.data() + at, len, key, at);
    }
    EXPECT_EQ(pieces, want);
    // XOR with the same key undoes itself, so a second pass has to restore the plain bytes.
    maskInPlace(whole.data(), n, key);
    EXPECT_EQ(whole, plain);
  }
}

// What the relay sends, read by an independent reader of client frames.
TEST(FrameMask, MaskedFramesReadBackWhole) {
  std::string stream;
  std::string expected;
  std::uint32_t key = 0x01020304;
  for (std::size_t n : {1u, 125u, 126u, 4096u, 32768u}) {
    // Room for the largest header is kept in front of the payload. The real header, which may be
    // shorter, is then written right up against the payload, so the frame is contiguous and the
    // payload is never moved.
    Bytes frame(kMaxFrameHeader + n);
    unsigned char* payload = frame.data() + kMaxFrameHeader;
    for (std::size_t i = 0; i < n; ++i) {
      payload[i] = static_cast<unsigned char>(i ^ n);
      // The plain byte is saved now because maskInPlace overwrites the payload further down.
      expected.push_back(static_cast<char>(payload[i]));
    }
    FrameHeader h;
    h.masked = true;
    // The key is multiplied for each frame, wrapping at 32 bits, so a reader that went on using an
    // earlier frame's key would give wrong bytes.
    h.key = key *= 2654435761u;
    h.length = n;
    unsigned char* start = payload - frameHeaderSize(n, true);
    encodeFrameHeader(h, start);
    maskInPlace(payload, n, h.key);
    stream.append(reinterpret_cast<char*>(start), payload + n - start);
  }
  testbroker::ClientFrames reader;
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  testbroker::ClientFrames::Close close;
  std::size_t used = 0;
  auto* data = reinterpret_cast<unsigned char*>(stream.data());
  // No close frame was sent, so the reader ends by asking for more after taking everything.
  EXPECT_EQ(reader.take(data, stream.size(), &used, &pieces, &close),
            testbroker::ClientFrames::Result::more);
  EXPECT_EQ(used, stream.size());
  std::string got;
  // The offsets point into stream itself, which the reader was given as writable bytes. Comparing
  // these ranges with the plain payload therefore requires that it unmasked them in place.
  for (auto [offset, size] : pieces) got.append(stream, offset, size);
  EXPECT_TRUE(got == expected) << "payload differs";
}

// A server's stream as the relay sees it: what one splitter gives, fed in
// pieces of every size.
struct Split {
  std::string binary;  // binary payload, in order
  std::string events;  // one letter per message end and control frame
  FrameFault fault = FrameFault::none;
  std::size_t kept = 0;  // bytes left untaken at the end
};

// Works like a socket reader: appends step bytes to pending, calls next until it asks for more,
// then drops what was taken. Bytes not taken stay at the front and are offered again with the next
// piece. A fault ends the whole run.
Split splitInPieces(const Bytes& wire, std::size_t step) {
  FrameSplitter splitter;
  Split out;
  Bytes pending;
  for (std::size_t at = 0; at < wire.size() && out.fault == FrameFault::none;
       at += step) {
    const std::size_t end = std::min(wire.size(), at + step);
    pending.insert(pending.end(), wire.begin() + at, wire.begin() + end);
    std::size_t head = 0;
    for (;;) {
      std::size_t used = 0;
      const auto piece =
          splitter.next(pending.data() + head, pending.size() - head, &used);
      if (piece.kind == FrameSplitter::Kind::more) break;
      EXPECT_LE(used, pending.size() - head);
      // piece.offset counts from the pointer given to next, so this address has to be worked out
      // before head moves on. It points into pending and is good only until the erase below.
      const char* p =
          reinterpret_cast<const char*>(pending.data() + head + piece.offset);
      head += used;
      using Kind = FrameSplitter::Kind;
      if (piece.kind == Kind::fault) {
        out.fault = piece.fault;
        break;
      }
      if (piece.kind == Kind::binary) out.binary.append(p, piece.size);
      // Control frames must not set messageEnd, or the ping and pong in the test below would add a
      // stray B.
      if (piece.messageEnd) out.events += piece.kind == Kind::text ? 'T' : 'B';
      if (piece.kind == Kind::ping)
        out.events += "P" + std::string(p, piece.size);
      if (piece.kind == Kind::pong) out.events += 'O';
      if (piece.kind == Kind::close) {
        out.events += "C" + std::to_string(piece.closeCode) + ":" +
                      std::string(p, piece.size);
      }
      // Without this check a piece that takes no bytes would come back for ever and hang the test.
      if (used == 0) {
        ADD_FAILURE() << "a piece that takes nothing";
        break;
      }
    }
    pending.erase(pending.begin(), pending.begin() + head);
  }
  out.kept = pending.size();
  return out;
}

Bytes frame(Opcode op, bool fin, const std::string& payload) {
  FrameHeader h;
  h.opcode = op;
  h.fin = fin;
  h.length = payload.size();
  Bytes out = encode(h);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The stream holds a message "two" cut into "tw", nothing and "o" with a ping in between, a
// three-byte character split across two text frames, and an empty binary message. 70000 bytes of
// payload need the 64-bit length form.
TEST(FrameSplitter, GivesTheSameWhereverTheBytesAreCut) {
  const std::string big(70000, 'x');
  const Bytes wire =
      frame(Opcode::binary, true, "one") + frame(Opcode::binary, false, "tw") +
      frame(Opcode::ping, true, "hi") + frame(Opcode::continuation, false, "") +
      frame(Opcode::continuation, true, "o") +
      frame(Opcode::text, false, std::string(300, 't')) +
      frame(Opcode::continuation, true, "t") +
      frame(Opcode::text, false, "\xe2") +
      frame(Opcode::continuation, true, "\x82\xac") +
      frame(Opcode::binary, true, "") + frame(Opcode::binary, true, big) +
      frame(Opcode::pong, true, "") +
      frame(Opcode::close, true, std::string("\x03\xe8", 2) + "bye");
  const std::string want = "one" + std::string("two") + big;
  // Steps go from single bytes, which cut every header and payload, to 1 << 20, which delivers the
  // stream at once.
  for (std::size_t step : {1u, 2u, 3u, 7u, 126u, 4096u, 1u << 20}) {
    SCOPED_TRACE(step);
    const Split got = splitInPieces(wire, step);
    EXPECT_EQ(got.fault, FrameFault::none) << faultText(got.fault);
    EXPECT_TRUE(got.binary == want);
    // B ends "one", Phi is the ping, B ends "two", T and T end the texts, B and B the empty and
    // the big message, O is the pong, and 0x03e8 is close code 1000. The ping shows once even at
    // step 1, so its payload has to come whole.
    EXPECT_EQ(got.events, "BPhiBTTBBOC1000:bye");
    EXPECT_EQ(got.kept, 0u);
  }
}

// The close codes are big-endian: 0x03ed is 1005 and 0x1388 is 5000. ed a0 80 would encode the
// surrogate U+D800. In the split character row, e2 82 is a valid beginning, so the fault can only
// be found when the final frame ends the message.
TEST(FrameSplitter, RefusesWhatAServerMayNotSend) {
  FrameHeader masked;
  masked.masked = true;
  masked.length = 1;
  struct Case {
    const char* name;
    Bytes wire;
    FrameFault want;
  } cases[] = {
      {"masked", encode(masked) + Bytes{0}, FrameFault::masked},
      {"continuation first", frame(Opcode::continuation, true, "a"),
       FrameFault::unexpectedContinuation},
      {"new message inside one",
       frame(Opcode::binary, false, "a") + frame(Opcode::text, true, "b"),
       FrameFault::unexpectedData},
      {"close of one byte", frame(Opcode::close, true, "\x03"),
       FrameFault::closeSize},
      {"close code 1005", frame(Opcode::close, true, "\x03\xed"),
       FrameFault::closeCode},
      {"close code 5000", frame(Opcode::close, true, "\x13\x88"),
       FrameFault::closeCode},
      {"close reason not UTF-8", frame(Opcode::close, true, "\x03\xe8\xff"),
       FrameFault::closeReason},
      {"text not UTF-8", frame(Opcode::text, true, "ok\xff"),
       FrameFault::textNotUTF8},
      {"surrogate in text", frame(Opcode::text, true, "\xed\xa0\x80"),
       FrameFault::textNotUTF8},
      {"text ending inside a character",
       frame(Opcode::text, false, "\xe2") +
           frame(Opcode::continuation, true, "\x82"),
       FrameFault::textNotUTF8},
      {"reserved bits after data",
       frame(Opcode::binary, true, "a") + Bytes{0xc2, 0x00},
       FrameFault::reservedBits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Step 64 delivers any of these rows in one go and step 1 cuts them everywhere; the fault must
    // be the same.
    for (std::size_t step : {1u, 64u}) {
      EXPECT_EQ(splitInPieces(c.wire, step).fault, c.want) << step;
    }
  }
}

// A header announcing the largest length holds no more than its place.
TEST(FrameSplitter, AHugeLengthIsStreamedNotGathered) {
  FrameHeader h;
  h.length = 0x7fffffffffffffff;
  Bytes wire = encode(h) + Bytes(1000, 'z');
  FrameSplitter splitter;
  std::size_t used = 0;
  const auto piece = splitter.next(wire.data(), wire.size(), &used);
  EXPECT_EQ(piece.kind, FrameSplitter::Kind::binary);
  EXPECT_EQ(piece.size, 1000u);
  // Only 1000 of the announced bytes have come, so the piece is handed over at once but the
  // message stays open.
  EXPECT_FALSE(piece.messageEnd);
  EXPECT_EQ(used, wire.size());
  EXPECT_TRUE(splitter.midMessage());
}

}  // namespace
}  // namespace kst
