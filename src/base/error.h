// The program's one error value: a message, an optional wrapped cause and,
// for the few errors callers must react to, an identity that survives
// wrapping.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace kst {

enum class Sentinel {
  none,
  relayUnavailable,      // "could not open the secure relay"
  relayHandshakeFailed,  // "relay handshake failed"
  relayNotReady,         // "relay target was not ready"
  endOfInput,            // "EOF": a read found the end of its stream
  connectionClosed,      // an operation on an end this process closed
  closedByPeer,          // the broker ended the tunnel normally (1000)
};

struct Error {
  std::string text;  // this layer's words: lower-case, no final full stop
  Sentinel sentinel = Sentinel::none;
  std::shared_ptr<const Error> cause;  // the error underneath, if wrapped
};

// Nothing on success, else the one error of the step.
using Status = std::optional<Error>;

// A plain error with the given text.
Error makeError(std::string text);

// The whole message: text, or text + ": " + message of the cause.
std::string message(const Error& e);

// An error whose message is text + ": " + message(cause).
Error wrap(std::string text, Error cause);

// True when e or any error it wraps carries the sentinel s.
bool is(const Error& e, Sentinel s);

// A system call's failure as "context: reason", the reason being the
// system's own text with a lower-case first letter ("open /x: permission
// denied").
Error fromErrno(const std::string& context, int err);
// Just the reason, for errors reported without context.
Error fromErrno(int err);

Error relayUnavailable();
Error relayHandshakeFailed();
Error relayNotReady();
Error endOfInput();
// Closed-connection errors keep the platform's text but carry the identity.
Error connectionClosed(std::string text);

}  // namespace kst
