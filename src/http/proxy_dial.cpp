// The two proxy handshakes the HTTP client speaks before its own request:
// an HTTP proxy's CONNECT for https targets, and SOCKS5 for any target.
#include <openssl/evp.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <string>

#include "base/coroutine.h"
#include "http/http_exchange.h"

namespace kst {

namespace http = beast::http;

namespace {

// "host:port" with brackets around an IPv6 address, as CONNECT names it.
std::string hostPort(const ParsedURL& u) {
  const std::string host = u.hostname();
  // Only an IPv6 address can hold a colon here, so 2001:db8::1 with port 443 becomes
  // [2001:db8::1]:443 and the port stays distinguishable.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + defaultPort(u);
}

}  // namespace

std::string proxyAuthorization(const ParsedURL& proxy) {
  // The empty result tells proxyConnect to leave the Proxy-Authorization field out altogether.
  if (proxy.userinfo.empty()) return "";
  std::string user, pass;
  userinfoParts(proxy.userinfo, &user, &pass);
  const std::string plain = user + ":" + pass;
  // Base64 makes 4 characters of every 3 bytes begun, and EVP_EncodeBlock adds a NUL: the 9 bytes
  // of "user:pass" need 12 + 1. The resize to n, which does not count the NUL, cuts it off again.
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                      reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
  encoded.resize(n);
  return "Basic " + encoded;
}

// Returns nullopt once the tunnel stands; from then on the stream carries the target's bytes, so
// the caller can start TLS on it.
net::awaitable<Status> proxyConnect(beast::tcp_stream& stream,
                                    const ParsedURL& target,
                                    const std::string& auth) {
  const std::string where = hostPort(target);
  http::request<http::empty_body> req{http::verb::connect, where, 11};
  req.set(http::field::host, where);
  if (!auth.empty()) req.set(http::field::proxy_authorization, auth);
  auto [ec, n] = co_await http::async_write(stream, req, kAwait);
  if (ec) co_return stepError("proxy CONNECT", ec);
  // The proxy sends nothing after its answer until our TLS hello, so any
  // byte left over in buf is a broken proxy.
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  // Reading ends with the head, even if the answer announces a body.
  parser.skip(true);
  std::tie(ec, n) =
      co_await http::async_read_header(stream, buf, parser, kAwait);
  if (ec) co_return stepError("proxy CONNECT", ec);
  const int status = parser.get().result_int();
  if (status != 200) {
    co_return makeError("proxy CONNECT: status " + std::to_string(status));
  }
  // buf dies with this coroutine and the caller goes on with the stream alone, so bytes read too
  // far would be lost to the TLS handshake.
  if (buf.size() != 0) {
    co_return makeError("proxy CONNECT: bytes after the proxy's answer");
  }
  co_return std::nullopt;
}

// GCC 12's false warning on Asio's frame (see base/coroutine.h).
KST_FRAME_DELETE_WARNING_OFF
net::awaitable<Status> socksConnect(beast::tcp_stream& stream,
                                    const ParsedURL& proxy,
                                    const ParsedURL& target) {
  const bool withPassword = !proxy.userinfo.empty();
  // One method is offered, 2 for user and password or 0 for none, so the proxy's choice below must
  // equal it. The explicit length keeps the trailing zero byte, at which a plain literal would
  // end.
  std::string out = withPassword ? std::string("\x05\x01\x02", 3)
                                 : std::string("\x05\x01\x00", 3);
  auto [ec, n] = co_await net::async_write(stream, net::buffer(out), kAwait);
  if (ec) co_return stepError("socks5 greeting", ec);
  // The largest read is the rest of a reply with a 255-byte name, 255 + 2 = 257 bytes, so every
  // read below fits.
  std::array<unsigned char, 262> in;
  std::tie(ec, n) =
      co_await net::async_read(stream, net::buffer(in.data(), 2), kAwait);
  if (ec) co_return stepError("socks5 greeting", ec);
  if (in[0] != 5 || in[1] != (withPassword ? 2 : 0)) {
    co_return makeError("socks5 greeting: method refused");
  }
  if (withPassword) {
    std::string user, pass;
    userinfoParts(proxy.userinfo, &user, &pass);
    // Each length travels in a single byte; 256 would wrap to 0 and garble the message.
    if (user.size() > 255 || pass.size() > 255) {
      co_return makeError("socks5 login: user or password over 255 bytes");
    }
    out = std::string(1, '\x01') + static_cast<char>(user.size()) + user +
          static_cast<char>(pass.size()) + pass;
    std::tie(ec, n) =
        co_await net::async_write(stream, net::buffer(out), kAwait);
    if (ec) co_return stepError("socks5 login", ec);
    std::tie(ec, n) =
        co_await net::async_read(stream, net::buffer(in.data(), 2), kAwait);
    if (ec) co_return stepError("socks5 login", ec);
    if (in[1] != 0) co_return makeError("socks5 login: refused");
  }
  const std::string host = target.hostname();
  const int port = std::stoi(defaultPort(target));
  out = std::string("\x05\x01\x00", 3);
  const auto ip = parseIP(host);
  if (ip && host.find(':') == std::string::npos) {
    out += '\x01';
    out.append(ip->begin() + 12, ip->end());
  } else if (ip) {
    out += '\x04';
    out.append(ip->begin(), ip->end());
  } else {
    // A name is passed on unresolved behind a one-byte length, hence the limit.
    if (host.size() > 255)
      co_return makeError("socks5: host name over 255 bytes");
    out += '\x03';
    out += static_cast<char>(host.size());
    out += host;
  }
  // The port goes high byte first: 443 is sent as 1, 187.
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
  std::tie(ec, n) = co_await net::async_write(stream, net::buffer(out), kAwait);
  if (ec) co_return stepError("socks5 connect", ec);
  // Version, reply, reserved, address type, then the bound address.
  std::tie(ec, n) =
      co_await net::async_read(stream, net::buffer(in.data(), 5), kAwait);
  if (ec) co_return stepError("socks5 connect", ec);
  if (in[0] != 5 || in[1] != 0) {
    co_return makeError("socks5 connect: refused with reply " +
                        std::to_string(in[1]));
  }
  // The bound address is not used, but must be read to its exact end, since the next byte on the
  // stream belongs to the target.
  std::size_t rest = 0;
  // clang-format off
  switch (in[3]) {
    // The five bytes already read include the first address byte, so 3 more and the 2-byte port
    // remain.
    case 1: rest = 4 - 1 + 2; break;
    case 4: rest = 16 - 1 + 2; break;
    // Here the fifth byte was the name's length, not part of the name: a 9-byte name leaves 9 + 2
    // = 11 bytes.
    case 3: rest = in[4] + 2; break;
    default:
      co_return makeError("socks5 connect: unknown address type " +
                          std::to_string(in[3]));
  }
  // clang-format on
  std::tie(ec, n) =
      co_await net::async_read(stream, net::buffer(in.data(), rest), kAwait);
  if (ec) co_return stepError("socks5 connect", ec);
  co_return std::nullopt;
}
KST_FRAME_DELETE_WARNING_ON

}  // namespace kst
