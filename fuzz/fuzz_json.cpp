// Every JSON record the program reads, through the whole-buffer decoder and
// the streaming one (fed in chunks, with and without a byte limit), and
// back through the writer in each of its forms.
//
// Input: one leading byte, then the JSON text. The byte picks the record
// (byte % 6) and the chunk size and byte limit (byte / 6).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "fuzz_check.h"
#include "session/records.h"

namespace kst::fuzz {
namespace {

// The forms the program writes: the session file, command output and
// request bodies.
constexpr JsonFormat kForms[] = {
    {true, true},
    {false, false},
    {false, true},
};

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

template <class R>
JsonStream::State stream(std::string_view text, std::size_t chunk,
                         std::size_t limit, R* out) {
  JsonStream s(out, limit);
  for (std::size_t i = 0;
       i < text.size() && s.state() == JsonStream::State::more; i += chunk) {
    s.feed(text.substr(i, chunk));
  }
  if (s.state() == JsonStream::State::more) s.finish();
  return s.state();
}

// What writing drops: an empty list in an omit-empty field that also tells
// null from empty reads back as absent.
template <class R>
R afterWriting(R r) {
  if constexpr (std::is_same_v<R, routedResponse>) {
    if (r.Targets && r.Targets->empty()) r.Targets.reset();
  }
  return r;
}

// Writing a decoded record and reading it back gives the same record, in
// every form; the text is valid UTF-8 and writing the copy gives it again.
template <class R>
void checkWriteRead(const R& r) {
  const R want = afterWriting(r);
  for (const JsonFormat& f : kForms) {
    const std::string text = encodeJSON(r, f);
    FUZZ_CHECK(validUTF8(text));
    if (f.escapeHTML) {
      FUZZ_CHECK(text.find_first_of("<>&") == std::string::npos);
    }
    R back;
    FUZZ_CHECK(decodeJSON(text, &back));
    FUZZ_CHECK(back == want);
    FUZZ_CHECK(encodeJSON(back, f) == text);
    R streamed;
    FUZZ_CHECK(stream(text, text.size(), text.size(), &streamed) ==
               JsonStream::State::done);
    FUZZ_CHECK(streamed == want);
  }
}

// The command results built from decoded replies, as login, targets and
// lab --json print them, read back as the reply record.
void checkCommandOutput(const sessionResponse& r) {
  commandResponse c;
  c.OK = true;
  c.Username = r.Username;
  c.ExpiresAt = r.ExpiresAt;
  c.Targets = r.Targets.value_or(std::vector<Target>{});
  c.Labs = r.Labs.value_or(std::vector<Lab>{});
  const std::string text = encodeJSON(c, JsonFormat{false, false});
  FUZZ_CHECK(validUTF8(text));
  sessionResponse back;
  FUZZ_CHECK(decodeJSON(text, &back));
  FUZZ_CHECK(back.OK && back.Username == c.Username &&
             back.ExpiresAt == c.ExpiresAt);
  FUZZ_CHECK(back.Targets.value_or(std::vector<Target>{}) == c.Targets);
  FUZZ_CHECK(back.Labs.value_or(std::vector<Lab>{}) == c.Labs);
}

void checkCommandOutput(const labResponse& r) {
  commandResponse c;
  c.OK = true;
  c.Lab = r.Lab;
  const std::string text = encodeJSON(c, JsonFormat{false, false});
  FUZZ_CHECK(validUTF8(text));
  labResponse back;
  FUZZ_CHECK(decodeJSON(text, &back));
  FUZZ_CHECK(back.OK && back.Lab == r.Lab);
}

template <class R>
void checkCommandOutput(const R&) {}

template <class R>
void run(std::string_view text, unsigned mode) {
  const std::size_t chunk = 1 + mode % 13;

  R whole;
  const bool wholeOK = decodeJSON(text, &whole);

  // Chunking never changes the outcome.
  R once, chunked;
  const JsonStream::State onceState = stream(text, text.size() + 1, 0, &once);
  FUZZ_CHECK(stream(text, chunk, 0, &chunked) == onceState);
  FUZZ_CHECK(chunked == once);

  if (onceState == JsonStream::State::done) {
    checkWriteRead(once);
  }
  if (!wholeOK) return;

  // The whole-buffer reading is the streaming one with nothing but white
  // space after the value.
  FUZZ_CHECK(onceState == JsonStream::State::done);
  FUZZ_CHECK(once == whole);
  checkWriteRead(whole);
  checkCommandOutput(whole);

  // A byte limit passes exactly the values that end within it.
  std::size_t end = text.size();
  while (end > 0 && isJsonSpace(text[end - 1])) --end;
  R atLimit, belowLimit;
  FUZZ_CHECK(stream(text, chunk, end, &atLimit) == JsonStream::State::done);
  FUZZ_CHECK(atLimit == whole);
  if (end > 1) {
    FUZZ_CHECK(stream(text, chunk, end - 1, &belowLimit) ==
               JsonStream::State::failed);
  }
  const std::size_t limit = 1 + mode * 5;
  R limited;
  const JsonStream::State s = stream(text, chunk, limit, &limited);
  FUZZ_CHECK(s == (end <= limit ? JsonStream::State::done
                                : JsonStream::State::failed));
}

}  // namespace
}  // namespace kst::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace kst;
  if (size == 0) return 0;
  const unsigned mode = data[0] / 6;
  const std::string_view text(reinterpret_cast<const char*>(data + 1),
                              size - 1);
  switch (data[0] % 6) {
    case 0:
      fuzz::run<sessionResponse>(text, mode);
      break;
    case 1:
      fuzz::run<labResponse>(text, mode);
      break;
    case 2:
      fuzz::run<routedResponse>(text, mode);
      break;
    case 3:
      fuzz::run<Session>(text, mode);
      break;
    case 4:
      fuzz::run<credentialInput>(text, mode);
      break;
    default:
      fuzz::run<readyMessage>(text, mode);
      break;
  }
  return 0;
}
