// One HTTP exchange (one request, one reply, no redirects) over a fresh
// connection: HTTP/1.1, or HTTP/2 when a TLS peer offers it, directly or
// through an HTTP or SOCKS5 proxy. The broker client builds its policy on top.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kst {

struct HttpRequest {
  std::string method;
  std::string url;  // absolute http or https URL
  // Sent as given, besides Host and Content-Length, which the exchange
  // sets itself. A value holding a control byte (tab aside) is never sent:
  // the exchange then ends before connecting, with no reply.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::string proxy;  // proxy URL; empty for a direct connection
  std::chrono::steady_clock::time_point deadline;  // for the whole exchange
};

struct HttpReply {
  bool gotHeaders = false;  // a final status and its headers arrived
  int status = 0;
  std::optional<std::string> location;
  bool bodyEnded = false;  // the whole body arrived and was handed over
  // Why the exchange stopped short, naming the step and the reason
  // ("resolve broker.example: host not found", "proxy CONNECT: status 407",
  // "tls handshake: certificate verify failed", "read body: timed out");
  // nothing when the reply arrived whole or the sink stopped the reading.
  Status failure;
};

// Receives the body as it arrives; returning false stops the reading.
using BodySink = std::function<bool(std::string_view)>;

bool isRedirectStatus(int status);

// Sends req and reads the reply's head, then hands its body to sink (not
// read when sink is empty or the reply is a redirect with a Location).
// Whatever happens, *reply says how far the exchange got by the deadline,
// which bounds the name look-up too, and reply->failure why it got no
// further; the connection is closed on return.
// Every part of an HTTP/1.1 reply that is kept until it ends (the head, a
// chunk line, the trailer fields) has a fixed bound; past it the exchange
// stops.
void httpExchange(const HttpRequest& req, const BodySink& sink,
                  HttpReply* reply);

}  // namespace kst
