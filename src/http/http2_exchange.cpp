// HTTP/2: one stream on a fresh connection, driven through the frame
// library's memory interface so that all I/O stays on our stream.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/coroutine.h"
#include "base/text.h"
#include "http/http_exchange.h"

namespace kst {

namespace {

// State that nghttp2's callbacks share with exchangeHttp2, which hands it to the session as user
// data. The callbacks run only inside the session's send and receive calls, on the coroutine's own
// turn, so the fields need no lock.
struct H2 {
  Exchange* x = nullptr;
  // Stream ids are never negative, so this matches no frame until the request has been submitted.
  std::int32_t stream = -1;
  // Zero stands for "no status yet"; h2Frame puts it back to zero after an interim head.
  int status = 0;
  std::optional<std::string> location;
  // Set from takeHead when the final head arrives and cleared when the sink refuses more. Once it
  // is false, h2Data drops what still comes and the exchange counts as finished.
  bool wantBody = true;
  bool closed = false;
  std::uint32_t closeCode = 0;  // the stream's error code when it closed
  // How much of the request body h2Body has handed over, and so the offset of its next piece.
  std::size_t sent = 0;
};

Error h2Error(const std::string& what, int code) {
  return makeError("http2: " + what + ": " + nghttp2_strerror(code));
}

int h2Header(nghttp2_session*, const nghttp2_frame* frame,
             const std::uint8_t* name, std::size_t namelen,
             const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
             void* user) {
  auto* h = static_cast<H2*>(user);
  // Fields after the final head are trailers. Skipping them keeps a late field from changing a
  // status or location already handed to takeHead.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != h->stream ||
      h->x->reply.gotHeaders) {
    return 0;
  }
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    h->status = 0;
    for (char c : v) {
      // The bound is tested before the next digit is added, so a long run of digits cannot
      // overflow the int. "200" builds up as 2, 20, 200, while "12345" fails at the 5, when the
      // value is already 1234.
      if (c < '0' || c > '9' || h->status > 999) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
      h->status = h->status * 10 + (c - '0');
    }
  } else if (n == "location") {
    h->location = std::string(v);
  }
  return 0;
}

// Runs once a frame is complete, after h2Header has seen each of its fields, so status and
// location can be judged together here.
int h2Frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* h = static_cast<H2*>(user);
  if (frame->hd.stream_id != h->stream) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !h->x->reply.gotHeaders) {
    if (h->status >= 100 && h->status < 200) {  // interim
      // Forget the interim head, so that its status and location cannot leak into the final one
      // that follows on the same stream.
      h->status = 0;
      h->location.reset();
      return 0;
    }
    // A head without a usable :status makes the receive call fail, which ends the exchange with an
    // error.
    if (h->status == 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
    h->wantBody = h->x->takeHead(h->status, std::move(h->location));
  }
  // END_STREAM may sit on the HEADERS frame itself, for a reply without a body, or on the last
  // DATA frame. When the body is not wanted bodyEnded stays false, and streamOutcome still reports
  // success.
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && h->x->reply.gotHeaders &&
      h->wantBody) {
    h->x->reply.bodyEnded = true;
  }
  return 0;
}

int h2Data(nghttp2_session*, std::uint8_t, std::int32_t stream,
           const std::uint8_t* data, std::size_t len, void* user) {
  auto* h = static_cast<H2*>(user);
  if (stream != h->stream || !h->wantBody) return 0;
  // A sink that stops is no failure, so the callback still returns 0. The rest of the bytes
  // already read are dropped, and the main loop leaves at its next check.
  if (!h->x->sink(std::string_view(reinterpret_cast<const char*>(data), len))) {
    h->wantBody = false;
  }
  return 0;
}

int h2Close(nghttp2_session*, std::int32_t stream, std::uint32_t code,
            void* user) {
  auto* h = static_cast<H2*>(user);
  if (stream == h->stream) {
    h->closed = true;
    h->closeCode = code;
  }
  return 0;
}

// Gives nghttp2 the next piece of the request body when it is ready to frame one. It is installed
// only when the request has a body, so the dereference holds. With 20000 bytes and a length of
// 16384, the first call copies 16384 and the second 3616, setting EOF. An empty body sets EOF at
// once with 0 bytes.
ssize_t h2Body(nghttp2_session*, std::int32_t, std::uint8_t* buf,
               std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
               void* user) {
  auto* h = static_cast<H2*>(user);
  const std::string& body = *h->x->req.body;
  const std::size_t n = std::min(length, body.size() - h->sent);
  std::memcpy(buf, body.data() + h->sent, n);
  h->sent += n;
  if (h->sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// The result only points into name and value, so both strings must stay alive and unmoved until
// nghttp2_submit_request has copied them. The casts are there because the library's struct has
// non-const pointers.
nghttp2_nv header(const std::string& name, const std::string& value) {
  return nghttp2_nv{
      reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
      name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

// How the stream ended, once nothing more is to be read: nothing when the
// reply arrived (or was no longer wanted).
Status streamOutcome(const H2& h) {
  // Tested before the close code, so a reset that follows a complete reply does not turn it into a
  // failure.
  if (h.x->reply.bodyEnded || (h.x->reply.gotHeaders && !h.wantBody)) {
    return std::nullopt;
  }
  if (h.closed && h.closeCode != NGHTTP2_NO_ERROR) {
    return makeError("http2: stream reset: " +
                     std::string(nghttp2_http2_strerror(h.closeCode)));
  }
  return makeError("http2: connection ended before the reply");
}

}  // namespace

// GCC 12's false warning on Asio's frame (see base/coroutine.h).
KST_FRAME_DELETE_WARNING_OFF
net::awaitable<Status> exchangeHttp2(TlsStream& stream, Exchange& x) {
  x.step = "http2";
  nghttp2_session_callbacks* callbacks = nullptr;
  if (const int rv = nghttp2_session_callbacks_new(&callbacks); rv != 0) {
    co_return h2Error("session set-up", rv);
  }
  nghttp2_session_callbacks_set_on_header_callback(callbacks, h2Header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, h2Frame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, h2Data);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, h2Close);
  H2 h;
  h.x = &x;
  // The exchange is one stream of our own: the server may reserve none.
  nghttp2_option* option = nullptr;
  if (const int rv = nghttp2_option_new(&option); rv != 0) {
    nghttp2_session_callbacks_del(callbacks);
    co_return h2Error("session set-up", rv);
  }
  nghttp2_option_set_max_reserved_remote_streams(option, 0);
  nghttp2_session* raw = nullptr;
  // The session keeps its own copy of the callbacks and options, so both are freed right after,
  // ahead of the check on rv, and neither leaks when creation fails. The session does keep the
  // pointer to h.
  const int rv = nghttp2_session_client_new2(&raw, callbacks, &h, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) co_return h2Error("session set-up", rv);
  // Frees the session on every later co_return. Being declared after h, it is destroyed first, so
  // its user data outlives it.
  std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> session(
      raw, nghttp2_session_del);

  // Header names go lower-case on HTTP/2.
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", x.req.method},
      {":scheme", "https"},
      {":authority", x.url.host},
      {":path", x.url.requestURI()}};
  // Regular fields are appended after the four pseudo-header fields because HTTP/2 requires those
  // to come first.
  for (const auto& [name, value] : x.req.headers) {
    fields.emplace_back(toLower(name), value);
  }
  if (x.req.body) {
    fields.emplace_back("content-length", std::to_string(x.req.body->size()));
  } else if (needsContentLength(x.req.method)) {
    fields.emplace_back("content-length", "0");
  }
  std::vector<nghttp2_nv> nva;
  // Done only once fields is complete: a later emplace_back could reallocate the vector, move the
  // strings and leave these pointers dangling.
  for (const auto& [name, value] : fields) nva.push_back(header(name, value));
  nghttp2_data_provider provider{};
  provider.read_callback = h2Body;

  // No server push, and no stream the server opens: a broker pushing
  // streams that never end would otherwise fill memory until the deadline.
  // A PUSH_PROMISE is then a connection error, answered with GOAWAY.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 0}};
  if (const int rv = nghttp2_submit_settings(session.get(), NGHTTP2_FLAG_NONE,
                                             settings, std::size(settings));
      rv != 0) {
    co_return h2Error("settings", rv);
  }
  // This only queues the request; the loop below sends it. The id is stored before anything is
  // read, so the callbacks can recognise the stream.
  h.stream =
      nghttp2_submit_request(session.get(), nullptr, nva.data(), nva.size(),
                             x.req.body ? &provider : nullptr, nullptr);
  if (h.stream < 0) co_return h2Error("submit request", h.stream);

  std::array<std::uint8_t, kHttpReadChunk> in;
  // Each round sends all that is queued, checks for the end, then reads once. Sending comes first
  // because received bytes can queue answers, such as a SETTINGS acknowledgement, or open the
  // window for more of the request body.
  for (;;) {
    for (;;) {
      const std::uint8_t* out = nullptr;
      // The bytes at out belong to the session and last only until the next call to it, so each
      // write is awaited before asking for more.
      const ssize_t n = nghttp2_session_mem_send(session.get(), &out);
      if (n < 0) co_return h2Error("send", static_cast<int>(n));
      if (n == 0) break;
      auto [ec, written] = co_await net::async_write(
          stream, net::buffer(out, static_cast<std::size_t>(n)), kAwait);
      if (ec) co_return stepError("http2: write", ec);
    }
    if (h.closed || (x.reply.gotHeaders && !h.wantBody)) {
      co_return streamOutcome(h);
    }
    if (!nghttp2_session_want_read(session.get())) co_return streamOutcome(h);
    auto [ec, n] = co_await stream.async_read_some(net::buffer(in), kAwait);
    // A read can return bytes together with an error, so they are fed to the session before ec is
    // judged.
    if (n > 0) {
      const ssize_t used =
          nghttp2_session_mem_recv(session.get(), in.data(), n);
      if (used < 0) co_return h2Error("receive", static_cast<int>(used));
    }
    if (ec) {
      // The last bytes may have ended the reply along with the connection.
      if (!streamOutcome(h)) co_return std::nullopt;
      co_return stepError("http2: read", ec);
    }
  }
}
KST_FRAME_DELETE_WARNING_ON

}  // namespace kst
