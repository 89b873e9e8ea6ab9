/*
 * Checks ChunkedDecoder by feeding it input cut into pieces and comparing its final state, and for
 * well-formed bodies also the decoded bytes and the count taken. Both tests go through decode(),
 * which stops once the state is no longer more, so a decoder that has finished or failed is fed
 * nothing further.
 */
#include "http/chunked_body.h"

#include <gtest/gtest.h>

#include <string>

namespace kst {
namespace {

struct Decoded {
  ChunkedDecoder::State state;
  std::string body;
  std::size_t used = 0;  // bytes taken when it finished, or all it was fed
};

// Feeds in, step bytes at a time, and gathers the body.
Decoded decode(const std::string& in, std::size_t step) {
  ChunkedDecoder d;
  Decoded out{ChunkedDecoder::State::more, "", 0};
  for (std::size_t at = 0;
       at < in.size() && d.state() == ChunkedDecoder::State::more; at += step) {
    std::string_view piece = std::string_view(in).substr(at, step);
    // feed() may take only part of a piece, so the rest is offered again. This ends only if each
    // call takes at least one byte or changes the state.
    while (!piece.empty() && d.state() == ChunkedDecoder::State::more) {
      std::string_view body;
      const std::size_t n = d.feed(piece, &body);
      out.body += body;
      out.used += n;
      piece.remove_prefix(n);
    }
  }
  out.state = d.state();
  return out;
}

TEST(ChunkedDecoderTest, DecodesWhateverTheSplit) {
  struct Case {
    std::string in;
    std::string body;
  };
  // clang-format off
  const Case cases[] = {
      // in                                                   body
      {"5\r\nhello\r\n0\r\n\r\n",                              "hello"},
      {"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",                     "abcde"},
      {"A;name=value;flag\r\n0123456789\r\n0\r\n\r\n",         "0123456789"},
      {"0000000000000000000002 \t\r\nhi\r\n0\r\n\r\n",         "hi"},
      {"1\r\n\n\r\n0;last\r\nX-One: 1\r\nX-Two:\t2\r\n\r\n",   "\n"},
      {"0\r\n\r\n",                                            ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // What follows the body is not the decoder's to take.
    const std::string in = c.in + "HTTP/1.1 200 OK\r\n";
    // Steps of one byte put a cut between every CR and LF and inside every size and trailer line.
    for (std::size_t step : {in.size(), std::size_t{1}, std::size_t{3}}) {
      const Decoded d = decode(in, step);
      EXPECT_EQ(d.state, ChunkedDecoder::State::done) << "step " << step;
      EXPECT_EQ(d.body, c.body) << "step " << step;
      EXPECT_EQ(d.used, c.in.size()) << "step " << step;
    }
  }
}

TEST(ChunkedDecoderTest, RefusesBadOrOverlongFraming) {
  const std::string longExtension(kMaxChunkLine, 'x');
  std::string longTrailer = "0\r\n";
  // The 3 is the length of "0\r\n", so the trailer lines alone reach at least kMaxTrailerBytes,
  // with no blank line to end them.
  while (longTrailer.size() < kMaxTrailerBytes + 3) {
    longTrailer += "X-Filler: " + std::string(1000, 'x') + "\r\n";
  }
  // The size of 1 and sixteen zeros is 2^64 in hex, one more than 64 bits hold. The long extension
  // makes its line kMaxChunkLine + 2 characters before the CRLF.
  const std::string cases[] = {
      "g\r\n",
      " 5\r\nhello\r\n0\r\n\r\n",
      "5\nhello\r\n0\r\n\r\n",
      "5\r\nhelloX\r\n0\r\n\r\n",
      "5;a\x01\r\nhello\r\n0\r\n\r\n",
      "10000000000000000\r\n",
      "1;" + longExtension + "\r\n",
      std::string(kMaxChunkLine + 1, '0'),
      "0\r\nX-Bad: a\nb\r\n\r\n",
      longTrailer,
  };
  for (const std::string& in : cases) {
    SCOPED_TRACE(in.substr(0, 40));
    const Decoded d = decode(in, 7);
    EXPECT_EQ(d.state, ChunkedDecoder::State::failed);
  }
}

}  // namespace
}  // namespace kst
