/*
 * Errors form a chain through cause: wrap adds a link in front, message joins the texts and is
 * searches the identities.
 */
#include "base/error.h"

#include <cstring>
#include <utility>

#include "base/text.h"

namespace kst {

Error makeError(std::string text) {
  Error e;
  e.text = std::move(text);
  return e;
}

std::string message(const Error& e) {
  if (!e.cause) return e.text;
  // A link without text adds no separator, so wrap("", cause) reads just like cause.
  if (e.text.empty()) return message(*e.cause);
  return e.text + ": " + message(*e.cause);
}

Error wrap(std::string text, Error cause) {
  Error e;
  e.text = std::move(text);
  // Copies of the error share this one cause, which is const and so cannot change under them.
  e.cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool is(const Error& e, Sentinel s) {
  // wrap leaves its own sentinel at none, so the identity is found further down, as in
  // wrap("dial", relayNotReady()).
  for (const Error* p = &e; p != nullptr; p = p->cause.get()) {
    if (p->sentinel == s) return true;
  }
  return false;
}

Error fromErrno(int err) { return makeError(lowerFirst(std::strerror(err))); }

Error fromErrno(const std::string& context, int err) {
  return makeError(context + ": " + fromErrno(err).text);
}

namespace {
Error sentinel(const char* text, Sentinel s) {
  Error e;
  e.text = text;
  e.sentinel = s;
  return e;
}
}  // namespace

Error relayUnavailable() {
  return sentinel("could not open the secure relay",
                  Sentinel::relayUnavailable);
}
Error relayHandshakeFailed() {
  return sentinel("relay handshake failed", Sentinel::relayHandshakeFailed);
}
Error relayNotReady() {
  return sentinel("relay target was not ready", Sentinel::relayNotReady);
}
Error endOfInput() { return sentinel("EOF", Sentinel::endOfInput); }
Error connectionClosed(std::string text) {
  Error e;
  e.text = std::move(text);
  e.sentinel = Sentinel::connectionClosed;
  return e;
}

}  // namespace kst
