// The broker client: every HTTP request to the broker goes through
// brokerCall, the only code that knows the HTTP library.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/environment.h"
#include "session/records.h"

namespace kst {

inline constexpr std::chrono::milliseconds kBrokerTimeout{15000};

// No broker reply comes near this size (thousands of targets take a few
// hundred KiB); it is also the lab topology's own limit. A body that goes
// on past it, a broker streaming without end, is cut off here instead of
// filling memory until the time-out: each tiny array element decodes into a
// whole record.
inline constexpr std::size_t kBrokerReplyCeiling = 2u << 20;

inline constexpr const char* kBrokerUnreachable =
    "could not reach the Kestrova Connect broker";
inline constexpr const char* kBrokerInvalidReply =
    "broker returned an invalid response";

// Fixes the process-wide settings: the time-out of each call, and the
// proxy and trust-root settings of env, which is read once at start (the
// tunnel shares those roots). Cheap: TLS is set up on the first call that
// needs it, so commands that never call the broker never load it.
void initBrokerClient(const Environment& env,
                      std::chrono::milliseconds timeout = kBrokerTimeout);

struct BrokerRequest {
  std::string method;               // GET, POST or DELETE
  std::string url;                  // the whole request URL
  std::string token;                // sent as "Bearer" when not empty
  std::optional<std::string> body;  // JSON, sent with its content type
};

// Sends req and feeds the reply body to decoder as it arrives; reading stops
// when the decoder has its value. With a null decoder the body is not read.
// Redirects are followed up to ten hops; the token goes only to the first
// URL's host:port and its subdomains. A redirect from https to http, a
// request body re-sent to another origin, and a POST or DELETE sent to
// another origin are not followed.
// Fails with the URL parser's message when req.url cannot form a request and
// with kBrokerUnreachable when no reply arrived or a redirect was not
// followed. Otherwise *status is the reply's status and the decoder has been
// finished: its state says whether the body held a value.
// The user sees only those fixed messages; when cause is given, *cause says
// what went wrong underneath (the HTTP client's failed step, a redirect not
// followed, a body cut short), and is nothing when nothing did.
Status brokerCall(const BrokerRequest& req, JsonStream* decoder, int* status,
                  Status* cause = nullptr);

// One authorised call on behalf of a session: the session's server joined
// with path, its token, and body when given. A reply whose body does not
// decode fails with invalidReply.
Status sessionCall(const Session& session, const std::string& method,
                   const std::string& path,
                   const std::optional<std::string>& body, JsonStream* decoder,
                   int* status, const char* invalidReply = kBrokerInvalidReply);

}  // namespace kst
