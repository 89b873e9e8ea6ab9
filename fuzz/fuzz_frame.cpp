// Frame headers as a hostile broker sends them: the reader never looks past
// what it is given, takes only headers in their one written form, and the
// mask undoes itself in any pieces. A stream of frames split where the
// network cut it gives the same payload, control frames and fault as the
// stream whole, and never keeps more than a control frame's worth.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "tunnel/frame.h"

namespace kst::fuzz {
namespace {

void checkHeader(const unsigned char* data, std::size_t size) {
  // A copy of exactly size bytes, so a read past them is a finding.
  std::vector<unsigned char> in(data, data + size);
  FrameHeader h;
  std::size_t used = 0;
  FrameFault fault = FrameFault::none;
  const HeaderRead r =
      decodeFrameHeader(in.data(), in.size(), &h, &used, &fault);
  if (r == HeaderRead::bad) FUZZ_CHECK(fault != FrameFault::none);
  if (r != HeaderRead::done) return;
  FUZZ_CHECK(used <= size);
  FUZZ_CHECK(used == frameHeaderSize(h.length, h.masked));
  FUZZ_CHECK((h.length >> 63) == 0);
  unsigned char out[kMaxFrameHeader];
  FUZZ_CHECK(encodeFrameHeader(h, out) == used);
  FUZZ_CHECK(std::memcmp(out, in.data(), used) == 0);
}

void checkMask(const unsigned char* data, std::size_t size) {
  if (size < 5) return;
  std::uint32_t key;
  std::memcpy(&key, data, 4);
  std::vector<unsigned char> plain(data + 4, data + size);
  std::vector<unsigned char> whole = plain;
  maskInPlace(whole.data(), whole.size(), key);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const unsigned char k =
        static_cast<unsigned char>(key >> (24 - 8 * (i % 4)));
    FUZZ_CHECK(whole[i] == (plain[i] ^ k));
  }
  // Undone in two pieces, split where the first byte says.
  const std::size_t cut = plain[0] % (plain.size() + 1);
  maskInPlace(whole.data(), cut, key);
  maskInPlace(whole.data() + cut, whole.size() - cut, key, cut);
  FUZZ_CHECK(whole == plain);
}

// What a splitter makes of data fed in pieces of step bytes (the whole at
// once when step is 0), written out as one string.
std::string split(const unsigned char* data, std::size_t size,
                  std::size_t step) {
  FrameSplitter splitter;
  std::string seen;
  std::vector<unsigned char> held;
  std::size_t at = 0;
  while (at < size) {
    const std::size_t take = step == 0 ? size : std::min(step, size - at);
    // Only the bytes given, in a buffer of their own.
    held.insert(held.end(), data + at, data + at + take);
    at += take;
    std::size_t head = 0;
    for (;;) {
      std::size_t used = 0;
      const auto piece =
          splitter.next(held.data() + head, held.size() - head, &used);
      using Kind = FrameSplitter::Kind;
      if (piece.kind == Kind::more) break;
      if (piece.kind == Kind::fault) {
        FUZZ_CHECK(piece.fault != FrameFault::none);
        return seen + "!" + faultText(piece.fault);
      }
      FUZZ_CHECK(used > 0);
      FUZZ_CHECK(piece.offset + piece.size <= used);
      FUZZ_CHECK(used <= held.size() - head);
      const auto* p = reinterpret_cast<const char*>(held.data() + head);
      // A text piece's bytes are checked as they come, so where the
      // network cut them decides how many are given before a fault: only
      // binary payload is compared byte for byte.
      if (piece.kind == Kind::binary) {
        seen.append(p + piece.offset, piece.size);
        if (piece.messageEnd) seen += "|end";
      } else if (piece.kind == Kind::text) {
        if (piece.messageEnd) seen += "|text";
      } else {
        seen += "|" + std::to_string(static_cast<int>(piece.kind)) + ":" +
                std::to_string(piece.closeCode) + ":" +
                std::string(p + piece.offset, piece.size);
      }
      head += used;
    }
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(head));
    // A partial header, or a control frame not yet whole.
    FUZZ_CHECK(held.size() < kMaxFrameHeader + kMaxControlPayload);
  }
  return seen;
}

void checkSplitter(const unsigned char* data, std::size_t size) {
  if (size == 0) return;
  const std::string whole = split(data + 1, size - 1, 0);
  FUZZ_CHECK(split(data + 1, size - 1, 1 + data[0] % 17) == whole);
}

}  // namespace
}  // namespace kst::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  kst::fuzz::checkHeader(data, size);
  kst::fuzz::checkMask(data, size);
  kst::fuzz::checkSplitter(data, size);
  return 0;
}
