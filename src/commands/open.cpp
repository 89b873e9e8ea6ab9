#include "commands/open.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "base/text.h"
#include "base/url.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "launch/launcher.h"
#include "platform/peer_owner.h"
#include "session/session.h"
#include "session/session_store.h"
#include "tunnel/relay.h"
#include "tunnel/stdio_end.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_api.h"
#include "tunnel/tunnel_preconnect.h"

namespace kst {

namespace {

using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;
constexpr std::chrono::seconds kAcceptTimeout{60};
constexpr std::chrono::milliseconds kFirstAcceptRetry{5};
constexpr std::chrono::milliseconds kLastAcceptRetry{1000};

// Every local user can reach the loopback port, and the relay opens the
// user's lab machines: a connection made by another user's program is
// closed unread, and says so on stderr. True when conn was closed.
bool refusedStranger(tcp::socket& conn) {
  const PeerOwner owner = loopbackPeerOwner(conn.native_handle());
  if (owner.kind == PeerOwner::Kind::Own) return false;
  printErr(refusedPeerLine(owner));
  boost::system::error_code ignored;
  conn.close(ignored);
  return true;
}

// Serves every connection of this user's, at most kBrowserSlots at once; a
// connection that finds no free slot is closed at once. Ends only when
// accepting fails.
net::awaitable<Status> relayBrowserConnections(tcp::acceptor& listener,
                                               std::string targetID,
                                               Session session) {
  auto ex = co_await net::this_coro::executor;
  int busy = 0;
  auto retry = kFirstAcceptRetry;
  net::steady_timer pause(ex);
  for (;;) {
    auto [ec, conn] = co_await listener.async_accept(kAwait);
    if (ec && acceptFailureIsTemporary(ec)) {
      // The connection waits in the backlog meanwhile; the relays already
      // running go on.
      pause.expires_after(retry);
      co_await pause.async_wait(kAwait);
      retry = std::min(retry * 2, kLastAcceptRetry);
      continue;
    }
    retry = kFirstAcceptRetry;
    if (ec) {
      Error err = fromNet(ec);
      if (is(err, Sentinel::connectionClosed)) co_return std::nullopt;
      co_return wrap("browser tunnel stopped", err);
    }
    if (refusedStranger(conn)) continue;
    if (busy >= kBrowserSlots) {
      boost::system::error_code ignored;
      conn.close(ignored);
      continue;
    }
    ++busy;
    net::co_spawn(
        ex,
        [&busy, targetID, session,
         conn = std::move(conn)]() mutable -> net::awaitable<void> {
          co_await relayConnection(conn, targetID, session);
          boost::system::error_code ignored;
          conn.close(ignored);
          --busy;
        },
        net::detached);
  }
}

// GCC 12's false warning on Asio's frame (see base/coroutine.h).
KST_FRAME_DELETE_WARNING_OFF
// Waits for the native client's connection into *conn. Another user's
// connection does not count: the wait for ours goes on, within the same
// minute. Later attempts are refused: only the client we started counts.
net::awaitable<Status> acceptNativeClient(tcp::acceptor& listener, int port,
                                          tcp::socket* conn) {
  auto ex = co_await net::this_coro::executor;
  net::steady_timer timer(ex, kAcceptTimeout);
  for (;;) {
    auto accepted =
        co_await (listener.async_accept(kAwait) || timer.async_wait(kAwait));
    if (accepted.index() == 1) {
      co_return wrap("native client did not connect within 60 seconds",
                     makeError("accept tcp 127.0.0.1:" + std::to_string(port) +
                               ": i/o timeout"));
    }
    auto& [ec, next] = std::get<0>(accepted);
    if (ec) {
      co_return wrap("native client did not connect within 60 seconds",
                     fromNet(ec));
    }
    if (!refusedStranger(next)) {
      *conn = std::move(next);
      break;
    }
  }
  boost::system::error_code ignored;
  listener.close(ignored);
  co_return std::nullopt;
}

KST_FRAME_DELETE_WARNING_ON

// Moves conn to loop; false, and conn where it was, when it cannot move.
bool moveTo(net::io_context& loop, tcp::socket* conn) {
  boost::system::error_code ec;
  const tcp::endpoint local = conn->local_endpoint(ec);
  if (ec) return false;
  const auto fd = conn->release(ec);
  if (ec) return false;
  tcp::socket moved(loop);
  moved.assign(local.protocol(), fd, ec);
  if (ec) {
    boost::system::error_code ignored;
    conn->assign(local.protocol(), fd, ignored);
    return false;
  }
  *conn = std::move(moved);
  return true;
}

// The one connection of a native client, through the tunnel made while the
// session was refreshed and the client started, when there is one.
Status serveNativeClient(net::io_context& io, tcp::acceptor& listener,
                         const std::string& targetID, const Session& session,
                         int port, TunnelPreconnect* pre) {
  tcp::socket conn(io);
  if (auto err = runToEnd(io, acceptNativeClient(listener, port, &conn))) {
    return err;
  }
  io.restart();  // run out of work with the accept
  net::io_context* loop = &io;
  TunnelDial dial;
  if (pre != nullptr) {
    // Nothing is left on its loop once the relay below has ended.
    dial = pre->take(true);
    // The relay runs on the loop the tunnel's connection belongs to, and
    // the client's connection moves there with it.
    if (dial.connected && moveTo(pre->loop(), &conn)) {
      loop = &pre->loop();
    } else if (dial.connected) {
      closeTunnel(*dial.connected);  // dialled again, beside the client
      dial = TunnelDial{};
    }
  }
  Error end = runToEnd(
      *loop, relayConnection(conn, targetID, session, std::move(dial)));
  boost::system::error_code ignored;
  conn.close(ignored);
  if (!is(end, Sentinel::endOfInput) && !is(end, Sentinel::connectionClosed)) {
    printRelayClosed(end);
  }
  return std::nullopt;
}

// Whether the tunnel's connection is made while the session is refreshed:
// for standard streams, and for a native client that takes one connection
// and suits the target as last listed. A browser's connections are each
// dialled as they come.
bool preconnects(const std::string& kind, const Session& cached,
                 const std::string& targetID) {
  if (kind == "stdio") return true;
  const Target* known = findTarget(cached.Targets, targetID);
  if (known == nullptr) return false;
  const std::string client =
      kind == "auto" ? defaultClientForTarget(*known) : kind;
  return client != "browser" && client != "stdio" &&
         !validateClientForTarget(client, *known);
}

}  // namespace

bool acceptFailureIsTemporary(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open ||
         ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory ||
         ec == errc::connection_aborted;
}

FlagSet openFlags(OpenOptions* o) {
  FlagSet flags{"open"};
  addString(&flags, &o->target, "target", "",
            "opaque target ID from kst-connect targets");
  addString(&flags, &o->client, "client", "stdio",
            "stdio, ssh, putty, mstsc, vnc, browser, or auto");
  addString(&flags, &o->clientPath, "client-path", "",
            "optional exact path to the native client executable");
  addBool(&flags, &o->json, "json", false,
          "write machine-readable relay status");
  return flags;
}

Status openCommand(const std::vector<std::string>& args,
                   const std::string& sessionPath) {
  OpenOptions o;
  if (auto err = parseFlags(openFlags(&o), args)) return err;
  const auto& [target, client, clientPath, json] = o;

  Session session;
  if (auto err = loadSession(sessionPath, &session)) return err;
  std::string kind = toLower(trimSpace(client));
  // The tunnel's connection is made while the refresh runs (and the native
  // client starts); it is upgraded only for a listed target.
  std::optional<TunnelPreconnect> pre;
  if (preconnects(kind, session, target)) pre.emplace(session.Server);
  if (auto err = fetchSession(&session)) return err;
  const Target* found = findTarget(session.Targets, target);
  // A target to relay to is saved while the upgrade is in flight; every
  // other outcome saves here, as the refresh always has.
  const bool relayNow = pre && found != nullptr && kind == "stdio";
  if (!relayNow) {
    if (auto err = saveSession(sessionPath, session)) return err;
  }
  if (found == nullptr) {
    return makeError(
        "target was not found; run kst-connect targets and choose an ID");
  }
  const Target chosen = *found;
  if (relayNow) {
    return relayStdio(target, session, *pre, [&sessionPath, &session] {
      return saveSession(sessionPath, session);
    });
  }
  if (kind == "auto") kind = defaultClientForTarget(chosen);
  if (auto err = validateClientForTarget(kind, chosen)) return err;
  // The listing changed under the guess: no connection made for it is used.
  if (kind == "browser") pre.reset();

  net::io_context io(1);
  tcp::acceptor listener(io);
  boost::system::error_code ec;
  const tcp::endpoint loopback(net::ip::make_address("127.0.0.1"), 0);
  listener.open(loopback.protocol(), ec);
  if (!ec) listener.bind(loopback, ec);
  if (!ec) listener.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return wrap("could not bind a loopback port", fromNet(ec));
  const int port = listener.local_endpoint().port();

  // Reported before the launch, so the port is known even if it fails.
  if (json) {
    commandResponse r;
    r.OK = true;
    r.Status = "listening";
    r.Port = port;
    printJSON(r);
  } else {
    printOut("Loopback relay listening on 127.0.0.1:" + std::to_string(port) +
             " for " + chosen.Name + ".\n");
  }
  if (auto err =
          launchNativeClient(kind, port, trimSpace(clientPath), chosen)) {
    return err;
  }

  if (kind == "browser") {
    return runToEnd(io, relayBrowserConnections(listener, target, session));
  }
  return serveNativeClient(io, listener, target, session, port,
                           pre ? &*pre : nullptr);
}

}  // namespace kst
