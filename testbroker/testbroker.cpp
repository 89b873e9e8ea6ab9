/*
 * Runs a scriptable HTTP and tunnel broker, over plain TCP or TLS, that tests drive from other
 * threads. Each accepted socket goes through serve, which does the TLS handshake if there is one,
 * and then serveHttp, which reads requests in a loop. A request is answered by a scripted reply,
 * by the tunnel or by the built-in account model, in that order. The public methods and the
 * connection coroutines meet only in Impl's fields, guarded by one mutex. That mutex is released
 * before a reply is sent or a tunnel runs, so a slow client does not block callers.
 */
#include "testbroker.h"

#include <stdlib.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "broker_api.h"
#include "broker_impl.h"
#include "client_frames.h"
#include "json_value.h"
#include "server_thread.h"

namespace kst::testbroker {

namespace {

constexpr std::size_t kJunkChunk = 16384;
// Paces endless replies, so a client left reading one for its whole time-out
// does not spin both cores.
constexpr auto kJunkInterval = std::chrono::milliseconds(10);

// Lower-cases names by hand for ASCII only, so "Content-Type" is stored as "content-type" and
// matches lookups by lower-case name. A field sent twice stays as two entries.
Request toRequest(const http::request<http::string_body>& req) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.body = req.body();
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    r.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  return r;
}

// Takes the reason phrase from Beast, so 404 gives "HTTP/1.1 404 Not Found". A code Beast has no
// phrase for, such as 299, gets the word "Status" instead of the placeholder.
std::string statusLine(int status) {
  std::string_view reason =
      http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") reason = "Status";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\n";
}

// Frames data as one HTTP chunk with its size in hex: "abc" becomes "3\r\nabc\r\n". Empty data
// would give "0\r\n\r\n", which ends the whole chunked body, so callers skip this for an empty
// body.
std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// Reports a failed write as false instead of throwing, so callers can simply stop. Only a view is
// handed to the socket, so the bytes must stay alive until the awaited call returns.
template <class Stream>
net::awaitable<bool> writeAll(Stream& stream, std::string_view data) {
  auto [ec, n] = co_await net::async_write(stream, net::buffer(data), kTuple);
  co_return !ec;
}

// Waits until the peer closes (or sends garbage, or the broker stops).
template <class Stream>
net::awaitable<void> waitForPeerToLeave(Stream& stream) {
  std::array<char, 4096> sink;
  for (;;) {
    // Whatever arrives is overwritten by the next read; the read is here because its error is how
    // the peer's leaving shows.
    auto [ec, n] = co_await stream.async_read_some(net::buffer(sink), kTuple);
    if (ec) co_return;
  }
}

// Sends start, then fill over and over until the client goes away.
template <class Stream>
net::awaitable<void> sendWithoutEnd(Stream& stream, const std::string& start,
                                    const std::string& fill) {
  bool sent = co_await writeAll(stream, start);
  while (sent) {
    // A write error is the only way out of the loop. With 16384 bytes and a 10 ms pause per round,
    // the rate stays below about 1.6 MB/s.
    sent = co_await writeAll(stream, fill);
    co_await pause(std::chrono::duration<double>(kJunkInterval).count());
  }
}

// Builds a prefix sent once and a piece repeated without end, chosen so that the repeated piece
// never completes the framing element it belongs to. Extra headers in r.headers are not sent here.
template <class Stream>
net::awaitable<void> sendEndlessFraming(Stream& stream, const Reply& r) {
  const std::string filler(kJunkChunk, 'x');
  const std::string fieldLine = "X-Filler: " + filler + "\r\n";
  std::string start = statusLine(r.status);
  std::string fill = fieldLine;
  // For headerBlock the prefix stays a bare status line and the fill stays header lines, so the
  // blank line ending the head never comes. The other kinds need a complete chunked head before
  // their own part can start.
  if (r.endlessFraming != Reply::Framing::headerBlock) {
    start += "Content-Type: " + r.contentType +
             "\r\nTransfer-Encoding: chunked\r\n\r\n";
    if (!r.body.empty()) start += chunk(r.body);
  }
  switch (r.endlessFraming) {
    case Reply::Framing::chunkSizeLine:
      // Zeros are valid leading digits of a chunk size, so the parser keeps reading a number that
      // has no line end.
      fill = std::string(kJunkChunk, '0');
      break;
    case Reply::Framing::chunkExtension:
      start += "1;ext=";
      fill = filler;
      break;
    case Reply::Framing::trailer:
      // The zero-size chunk ends the data, and the header-style fill then reads as trailer fields
      // because no blank line follows.
      start += "0\r\n";
      break;
    default:
      break;
  }
  co_await sendWithoutEnd(stream, start, fill);
}

// Sends r; false when the connection must not carry another request.
template <class Stream>
net::awaitable<bool> sendReply(Stream& stream, const Reply& r, bool keepAlive) {
  // The tests below run in order of precedence: raw beats endlessFraming, which beats endless,
  // then stallBody, then trickling. The delay comes before all of them.
  if (r.delaySeconds > 0) co_await pause(r.delaySeconds);
  if (r.raw) {
    co_await writeAll(stream, r.body);
    co_return false;
  }
  if (r.endlessFraming != Reply::Framing::none) {
    co_await sendEndlessFraming(stream, r);
    co_return false;
  }
  std::string head = statusLine(r.status);
  if (!r.contentType.empty()) head += "Content-Type: " + r.contentType + "\r\n";
  for (const auto& [name, value] : r.headers) {
    head += name + ": " + value + "\r\n";
  }
  if (r.endless) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (r.untilClose) {
    // Without a length or chunking the client can find the end of the body only by the close, so
    // the connection cannot be reused.
    keepAlive = false;
  } else if (r.announcedLength >= 0) {
    head += "Content-Length: " + std::to_string(r.announcedLength) + "\r\n";
    // The announced length may differ from the bytes sent, which would put a following reply out
    // of step. With 100 announced and a 40-byte body, the client waits for 60 more and sees the
    // close instead.
    keepAlive = false;
  } else {
    head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  if (!keepAlive) head += "Connection: close\r\n";
  head += "\r\n";

  if (r.endless) {
    if (!r.body.empty()) head += chunk(r.body);
    // Built once and sent repeatedly. An empty endlessFill falls back to the x's, since an empty
    // chunk would end the body.
    const std::string fill = chunk(
        r.endlessFill.empty() ? std::string(kJunkChunk, 'x') : r.endlessFill);
    co_await sendWithoutEnd(stream, head, fill);
    co_return false;
  }
  if (r.stallBody) {
    // The head already promises the body's length, so the client goes on waiting for bytes that do
    // not come.
    if (co_await writeAll(stream, head)) co_await waitForPeerToLeave(stream);
    co_return false;
  }
  if (r.trickleBytesPerSecond > 0) {
    if (!co_await writeAll(stream, head)) co_return false;
    for (char c : r.body) {
      // The pause comes before each byte, the first included: at 20 bytes per second it is 0.05 s,
      // so a 3-byte body takes at least 0.15 s.
      co_await pause(1 / r.trickleBytesPerSecond);
      if (!co_await writeAll(stream, std::string_view(&c, 1))) {
        co_return false;
      }
    }
    co_return keepAlive;
  }
  const bool sent = co_await writeAll(stream, head + r.body);
  // Only a TLS stream has a closing message to send. Without this step serveHttp just closes the
  // socket, which a TLS client can tell from a proper end.
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    if (sent && r.untilClose && r.closeNotify) {
      co_await async_teardown(beast::role_type::server, stream, kTuple);
    }
  }
  if (!sent) co_return false;
  co_return keepAlive;
}

}  // namespace

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// Keeps fractions down to the clock's tick, so 0.05 becomes 50 ms. The steady clock makes waits
// independent of changes to the system time.
std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s));
}

}  // namespace

// Suspends only the calling coroutine; other connections on the same thread go on. The timer's
// error is dropped, so a cancelled wait returns just like one that ran its time.
net::awaitable<void> pause(double s) {
  net::steady_timer timer(co_await net::this_coro::executor, seconds(s));
  co_await timer.async_wait(kTuple);
}

// Gives "1000 bye" for code 1000 with reason "bye", and plain "1000" when the reason is empty.
std::string closeReasonText(const websocket::close_reason& reason) {
  std::string text = std::to_string(reason.code);
  if (!reason.reason.empty()) {
    text += " " + std::string(reason.reason.data(), reason.reason.size());
  }
  return text;
}

TestBroker::Impl::Impl(Options o) : options(std::move(o)) {
  if (options.tls) {
    // Own certificates are made only when both paths are empty; giving just one of them goes
    // straight to loading and fails there.
    if (options.certFile.empty() && options.keyFile.empty()) {
      std::string base = std::filesystem::temp_directory_path().string() +
                         "/kst-testbroker-XXXXXX";
      // mkdtemp replaces the X's inside base itself, so base holds the real directory name
      // afterwards.
      if (!mkdtemp(base.data())) throw std::runtime_error("mkdtemp failed");
      certDir = base;
      TlsFiles files;
      try {
        files = makeTestCertificates(certDir, options.host);
      } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the directory has
        // to be removed here.
        std::filesystem::remove_all(certDir);
        throw;
      }
      caFile = files.caCert;
      options.certFile = files.serverCert;
      options.keyFile = files.serverKey;
    }
    tls.emplace(ssl::context::tls_server);
    boost::system::error_code ec;
    tls->use_certificate_chain_file(options.certFile, ec);
    // The key is loaded only after the chain succeeded, so ec keeps the first error for the
    // message below.
    if (!ec) tls->use_private_key_file(options.keyFile, ssl::context::pem, ec);
    if (ec) {
      throw std::runtime_error("server certificate " + options.certFile + ": " +
                               ec.message());
    }
  }
  // Must stay last: connections may be served as soon as this is called, and serve reads tls and
  // the other fields through this.
  server.start([this](tcp::socket s) { return serve(std::move(s)); });
}

// The server stops first because its coroutines use the fields of this object. certDir is set only
// for certificates made here, so files the caller supplied are left alone, and the error_code
// overload keeps a failed removal from throwing.
TestBroker::Impl::~Impl() {
  server.stop();
  if (!certDir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(certDir, ignored);
  }
}

net::awaitable<void> TestBroker::Impl::serve(tcp::socket socket) {
  {
    // Counted before the handshake, so a connection whose handshake fails appears in both
    // counters. The inner scope releases the lock before the coroutine first suspends.
    std::lock_guard lock(mutex);
    ++connectionsAccepted;
  }
  if (!tls) {
    co_await serveHttp(beast::tcp_stream(std::move(socket)));
    co_return;
  }
  TlsStream stream(beast::tcp_stream(std::move(socket)), *tls,
                   TlsStream::Side::server);
  const boost::system::error_code failed = co_await stream.handshake();
  if (!failed) {
    co_await serveHttp(std::move(stream));
    co_return;
  }
  std::lock_guard lock(mutex);
  ++handshakeFailures;
}

template <class Stream>
net::awaitable<void> TestBroker::Impl::serveHttp(Stream stream) {
  // Lives outside the loop because one read may take in the start of the next request, which must
  // be there for the next parser.
  beast::flat_buffer buffer;
  double idleLimit = 0;
  {
    std::lock_guard lock(mutex);
    // Read once per connection, so a later dropIdleConnections leaves this one as it is.
    idleLimit = idleLimitSeconds;
  }
  for (bool first = true;; first = false) {
    // A parser handles a single message, so each request gets a new one. The limit is lifted
    // because Beast refuses large request bodies by default.
    http::request_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (first && idleLimit > 0) {
      beast::get_lowest_layer(stream).expires_after(seconds(idleLimit));
    }
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    // The limit covers only the wait for the first request; left on, it would also cut later reads
    // and slow replies.
    if (first) beast::get_lowest_layer(stream).expires_never();
    if (ec && first) {
      // How a connection that never asked for anything ended: over TLS an
      // end of stream is the peer's close_notify, a cut connection is not.
      std::lock_guard lock(mutex);
      unusedEnds.push_back(ec == beast::error::timeout ? "dropped idle"
                           : ec == http::error::end_of_stream ||
                                   ec == net::error::eof
                               ? "closed"
                               : "cut: " + ec.message());
    }
    if (ec) break;
    http::request<http::string_body> req = parser.release();
    Request request = toRequest(req);
    std::string path(pathOf(request.target));

    std::optional<Reply> reply;
    TunnelBehaviour b;
    bool tunnel = false;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      auto scripted = replies.find({request.method, path});
      // Looked up before the tunnel check, so a script for GET /v1/tunnel replaces the upgrade.
      // The reply is copied, because it is sent after the lock is gone and clearReplies may empty
      // the map meanwhile.
      if (scripted != replies.end()) {
        reply = scripted->second;
      } else if (path == "/v1/tunnel" && websocket::is_upgrade(req)) {
        tunnel = true;
        b = behaviour;
      } else {
        reply = answer(request, &model, unixNow());
      }
    }
    if (tunnel && b.refuseUpgrade) {
      reply.emplace();
      reply->status = 403;
      reply->body = "<html><body>Forbidden</body></html>";
      reply->contentType = "text/html";
    } else if (tunnel) {
      // The tunnel takes over the stream, so the function must return without touching it again,
      // the close at the end included.
      co_await runTunnel(websocket::stream<Stream>(std::move(stream)),
                         std::move(req), b);
      co_return;
    }
    if (!co_await sendReply(stream, *reply, req.keep_alive())) break;
  }
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).socket().close(ignored);
}

//----------------------------------------------------------------------------

TestBroker::TestBroker(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

// Defined here, where Impl is a complete type; destroying it stops the server.
TestBroker::~TestBroker() = default;

int TestBroker::port() const { return impl_->server.port(); }

// With TLS the host name is used instead of the address, since the broker's own certificate is
// made out to that name.
std::string TestBroker::url() const {
  if (!impl_->options.tls) return "http://127.0.0.1:" + std::to_string(port());
  return "https://" + impl_->options.host + ":" + std::to_string(port());
}

std::string TestBroker::caFile() const { return impl_->caFile; }

// The key is the exact method and path, so a script for GET leaves POST alone. A request already
// being answered keeps its own copy of the earlier reply.
void TestBroker::reply(std::string method, std::string path, Reply r) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies[{std::move(method), std::move(path)}] = std::move(r);
}

void TestBroker::clearReplies() {
  std::lock_guard lock(impl_->mutex);
  impl_->replies.clear();
}

// Returns a copy made under the lock, so the caller can walk it while new requests come in.
std::vector<Request> TestBroker::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void TestBroker::addAccount(std::string user, std::string password) {
  std::lock_guard lock(impl_->mutex);
  impl_->model.passwords[std::move(user)] = std::move(password);
}

void TestBroker::addTarget(std::string targetJson, int relayPort) {
  JsonValue target;
  // Parsed before the lock is taken and before anything is stored, so bad text throws and leaves
  // the model unchanged.
  if (!parseJSON(targetJson, &target) ||
      target.kind != JsonValue::Kind::object) {
    throw std::runtime_error("target is not a JSON object: " + targetJson);
  }
  std::lock_guard lock(impl_->mutex);
  impl_->model.targets.push_back(
      {std::move(targetJson), target.string("id"), relayPort});
}

void TestBroker::addLab(std::string labJson, std::string topologyJson) {
  JsonValue lab;
  if (!parseJSON(labJson, &lab) || lab.kind != JsonValue::Kind::object) {
    throw std::runtime_error("lab is not a JSON object: " + labJson);
  }
  std::lock_guard lock(impl_->mutex);
  impl_->model.labs.push_back(
      {std::move(labJson), std::move(topologyJson), lab.string("id")});
}

void TestBroker::setTokenLifetime(std::int64_t seconds) {
  std::lock_guard lock(impl_->mutex);
  impl_->model.tokenLifetime = seconds;
}

std::string TestBroker::issueToken(std::string user) {
  std::lock_guard lock(impl_->mutex);
  return impl_->model.issueToken(user, unixNow());
}

// Forgets the tokens but not the accounts, so users can log in again and get tokens that work.
void TestBroker::expireTokens() {
  std::lock_guard lock(impl_->mutex);
  impl_->model.tokens.clear();
}

// Zero or less turns the limit off, as serveHttp sets a timer only for a positive value.
void TestBroker::dropIdleConnections(double seconds) {
  std::lock_guard lock(impl_->mutex);
  impl_->idleLimitSeconds = seconds;
}

std::vector<std::string> TestBroker::unusedConnectionEnds() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->unusedEnds;
}

int TestBroker::connectionsAccepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connectionsAccepted;
}

int TestBroker::tlsHandshakeFailures() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakeFailures;
}

// Each tunnel copies this at its upgrade, so tunnels already running keep the behaviour they
// started with.
void TestBroker::tunnelBehaviour(TunnelBehaviour b) {
  std::lock_guard lock(impl_->mutex);
  impl_->behaviour = std::move(b);
}

std::vector<std::string> TestBroker::openMessages() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->openMessages;
}

std::vector<std::string> TestBroker::closeReasons() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closeReasons;
}

int TestBroker::tunnelsOpen() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tunnelsOpen;
}

int TestBroker::tunnelsTotal() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tunnelsTotal;
}

// The condition is checked before sleeping, so a total already reached returns at once. The lock
// is released while waiting, which lets the server thread update the counts.
bool TestBroker::waitForTunnels(int total, double timeoutSeconds) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, seconds(timeoutSeconds),
                                 [&] { return impl_->tunnelsTotal >= total; });
}

// Waits for an exact count, not a minimum, so 0 waits for the last open tunnel to end and is met
// at once when none is open.
bool TestBroker::waitForOpenTunnels(int open, double timeoutSeconds) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, seconds(timeoutSeconds),
                                 [&] { return impl_->tunnelsOpen == open; });
}

}  // namespace kst::testbroker
