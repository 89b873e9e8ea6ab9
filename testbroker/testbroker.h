// A broker on the loopback address for tests and demos: the HTTP calls with
// a small stateful account model, scripted replies that override them, the
// tunnel end at /v1/tunnel with switches for misbehaving, and a CONNECT
// proxy. Every object serves on a thread of its own from construction until
// destruction; all methods may be called from any thread.
//
// Failures to set up (a port that cannot be bound, unreadable certificates)
// throw std::runtime_error: this is test support, not the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kst::testbroker {

// One HTTP request as it arrived.
struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query as sent
  std::string body;
  // Names lower-cased, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of the header, or "" when it is missing.
  std::string header(std::string_view lowerName) const;
  bool hasHeader(std::string_view lowerName) const;
};

// A scripted answer. Every field but status and body is a way to misbehave.
struct Reply {
  int status = 200;
  std::string body;  // the exact bytes sent
  std::string contentType = "application/json";
  // Extra headers, e.g. {"Location", "/v1/session"}.
  std::vector<std::pair<std::string, std::string>> headers;
  double delaySeconds = 0;  // wait this long before the status line
  // Send the headers (Content-Length = body size), then nothing until the
  // client goes away or the broker stops.
  bool stallBody = false;
  // Chunked: send the body, then 16 KiB chunks of the letter x every 10 ms
  // until the client goes away.
  bool endless = false;
  // > 0: send the body one byte at a time at this rate.
  double trickleBytesPerSecond = 0;
  // With endless: what each chunk after the body holds instead of the x's.
  std::string endlessFill;
  // >= 0: the Content-Length sent in place of the body's size; the
  // connection closes after the body, so a larger value cuts the reply short.
  long long announcedLength = -1;
  // Send the body alone, no status line and no headers, then close.
  bool raw = false;
  // No length and no chunking: the body runs until the connection closes.
  // Over TLS the close is a close_notify when closeNotify, else the
  // connection just drops, as a cut would.
  bool untilClose = false;
  bool closeNotify = false;
  // A part of the framing that never ends, fed 16 KiB every 10 ms until the
  // client goes away. headerBlock: header lines after the status line, no
  // end of the head. The others are chunked replies that send the body as
  // one chunk first, then: chunkSizeLine a size of endless zeros;
  // chunkExtension a size of 1 with an endless extension; trailer the last
  // chunk and trailer lines without end.
  enum class Framing {
    none,
    headerBlock,
    chunkSizeLine,
    chunkExtension,
    trailer
  };
  Framing endlessFraming = Framing::none;
};

// How later tunnels misbehave; the default is a well-behaved relay.
struct TunnelBehaviour {
  bool refuseUpgrade = false;  // answer the upgrade with 403 and a body
  bool noReady = false;        // read the open message, then stay silent
  double delayReadySeconds = 0;
  std::string readyPayload;  // replaces the ready message's text
  bool readyAsBinary = false;
  bool closeAfterReady = false;           // then drop TCP, no close frame
  bool closeWithFrameAfterReady = false;  // then a close frame (1000)
  std::string closeReason;                // that close frame's reason text
  // Before each relayed chunk: a text message and an empty binary message.
  bool textMessagesMidRelay = false;
  bool pingMidRelay = false;  // before each relayed chunk
  // > 0: each relayed chunk goes out in frames of at most this many bytes.
  std::size_t fragmentSize = 0;
  // > 0, with fragmentSize: the rest of each chunk follows its first frame
  // after this many seconds.
  double pauseAfterFirstFragmentSeconds = 0;
  // Ping frames before each relayed chunk, on top of pingMidRelay: a flood.
  int pingsPerChunk = 0;
  // Over TLS: key updates, each asking for the client's, before each
  // relayed chunk (TLS 1.3 takes at most 32 in a row).
  int keyUpdatesPerChunk = 0;
  // > 0: once this many bytes have gone to the client, relay nothing more
  // for stallSeconds, then carry on.
  std::uint64_t stallAfterBytes = 0;
  double stallSeconds = 0;
  // > 0: once exactly this many bytes have gone to the client, end the
  // tunnel: with a close frame (1000) when endWithFrame, else drop TCP.
  std::uint64_t endAfterBytes = 0;
  bool endWithFrame = false;
  // Gather everything the service sends and relay it, once the service has
  // ended, as one binary message in a single frame.
  bool wholeMessage = false;
  // Named in the 101 reply though the client offered none.
  std::string upgradeExtension;    // Sec-WebSocket-Extensions
  std::string upgradeSubprotocol;  // Sec-WebSocket-Protocol
  // After ready: a binary frame whose 64-bit length has its top bit set,
  // then silence. Whatever the client sends is read and dropped, a close
  // frame included: the broker never closes the connection.
  bool badLengthAfterReady = false;
};

struct TlsFiles {
  std::string caCert;
  std::string serverCert;
  std::string serverKey;
};

// Writes a throw-away CA and a server certificate signed by it into dir
// (ca.pem, server.pem, server-key.pem): EC P-256 keys, SHA-256, valid from
// an hour ago for a day, subject alternative name DNS:host (plus
// IP:127.0.0.1 when host is "localhost"). Returns the three paths.
TlsFiles makeTestCertificates(const std::string& dir,
                              const std::string& host = "localhost");

struct Options {
  bool tls = false;
  // With tls: the server's certificate chain and key. When both are empty
  // the broker makes its own in a temporary directory (see caFile()).
  std::string certFile;
  std::string keyFile;
  std::string host = "localhost";  // the host name url() gives with tls
};

// The options of a TLS broker that serves the certificate in files.
Options tlsOptions(const TlsFiles& files);

// Built-in answers, all JSON: POST /v1/session (200 with a fresh token,
// 401 "invalid_account", 400 "bad_request"); with a valid Bearer token
// GET /v1/session, POST /v1/session/revoke, GET /v1/labs/{id} (404
// "lab_unavailable"), GET, POST and DELETE /v1/routed-access[/{device id}]
// (400 "routed_access_invalid") and POST /v1/direct-access (400
// "direct_access_invalid"), else 401 "session_expired"; anything else 404
// "not_found". The tunnel at /v1/tunnel wants {"target","token","type":
// "open"} first and refuses with {"type":"error","code":
// "target_unavailable"} and a close frame.
class TestBroker {
 public:
  // Binds 127.0.0.1 on a port of the system's choosing and serves at once.
  explicit TestBroker(Options options = {});
  // Closes every connection and tunnel, then joins the server thread.
  ~TestBroker();
  TestBroker(const TestBroker&) = delete;
  TestBroker& operator=(const TestBroker&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT", or with tls "https://HOST:PORT".
  std::string url() const;
  // The CA certificate of the broker's own certificates, or "" when it was
  // given its certificate (or has no TLS).
  std::string caFile() const;

  // Answers every later request for method and path (without the query,
  // escapes as sent) with r, ahead of the built-in answers and the tunnel;
  // replaces an earlier reply for the same pair.
  void reply(std::string method, std::string path, Reply r);
  void clearReplies();
  // Everything received so far, in order, tunnel upgrades included.
  std::vector<Request> requests() const;

  // The account model behind the built-in answers. Targets and labs are
  // listed for every account; targetJson is one target object (its "id" is
  // what the tunnel accepts) and labJson one lab list entry (its "id" is
  // what /v1/labs/{id} accepts, answering with topologyJson).
  // relayPort: the 127.0.0.1 port a tunnel to the target relays to; 0 means
  // the tunnel gets ready but has nothing behind it. Both throw when the
  // text is not a JSON object.
  void addAccount(std::string user, std::string password);
  void addTarget(std::string targetJson, int relayPort);
  void addLab(std::string labJson, std::string topologyJson);
  void setTokenLifetime(std::int64_t seconds);  // 3600 unless set
  // A valid token for user, as a login would give (no request is recorded).
  std::string issueToken(std::string user);
  // Every token issued so far stops being accepted.
  void expireTokens();

  // Applies to tunnels whose upgrade arrives after the call.
  void tunnelBehaviour(TunnelBehaviour b);
  // > 0: a connection accepted after the call that has sent no whole
  // request within this many seconds of its accept (over TLS, of its
  // handshake) is closed, as brokers close idle connections.
  void dropIdleConnections(double seconds);
  // For each connection that ended before its first request, in order:
  // "closed" (by the client: over TLS with its close_notify), "dropped
  // idle" (by dropIdleConnections), or "cut: " and the reason.
  std::vector<std::string> unusedConnectionEnds() const;
  // TLS handshakes that failed since the start.
  int tlsHandshakeFailures() const;
  int connectionsAccepted() const;
  // Payloads of the open messages received, byte for byte.
  std::vector<std::string> openMessages() const;
  // Close frames that clients started (not their answers to the broker's),
  // as "1000 reason", or "1000" without a reason.
  std::vector<std::string> closeReasons() const;
  int tunnelsOpen() const;   // upgraded and not yet ended
  int tunnelsTotal() const;  // upgraded since the start
  // Wait until tunnelsTotal() >= total, or tunnelsOpen() == open; false
  // when the time ran out first.
  bool waitForTunnels(int total, double timeoutSeconds);
  bool waitForOpenTunnels(int open, double timeoutSeconds);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// An HTTP proxy on 127.0.0.1: CONNECT host:port is joined to
// 127.0.0.1:port whatever the host, and absolute-form requests
// ("GET http://broker.test:PORT/v1/session") are forwarded to
// 127.0.0.1:PORT, so tests can use host names that do not resolve.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const;
  // "host:port" of each CONNECT and the target of each forwarded request
  // ("http://broker.test:PORT/v1/session"), in order.
  std::vector<std::string> connectTargets() const;
  // From now on, a request whose Proxy-Authorization is not exactly value
  // gets 407 and the connection closes. The header never goes further.
  void requireAuthorization(std::string value);
  // The Proxy-Authorization of each request, "" when it had none, in order.
  std::vector<std::string> authorizations() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kst::testbroker
