// Frame headers as a hostile broker sends them: the reader never looks past
// what it is given, takes only headers in their one written form, and the
// mask undoes itself in any pieces.
#include <cstdint>
#include <cstring>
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

}  // namespace
}  // namespace kst::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  kst::fuzz::checkHeader(data, size);
  kst::fuzz::checkMask(data, size);
  return 0;
}
