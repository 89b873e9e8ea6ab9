/*
 * Answers the broker's HTTP calls out of an AccountModel, with the JSON put together as text.
 * answer() takes a whole request, picks a branch by method and path, and returns a Reply; it reads
 * no clock, since the caller passes the time in. Logging in stores a token in the model, and later
 * calls find their session by looking that token up again. The model is changed in place and
 * nothing here locks, so a caller sharing it between threads must hold its lock throughout the
 * call.
 */
#include "broker_api.h"

#include <charconv>
#include <random>

#include "base/text.h"
#include "json_value.h"

namespace kst::testbroker {

namespace {

constexpr std::string_view kLabsPrefix = "/v1/labs/";
constexpr std::string_view kRoutedPrefix = "/v1/routed-access/";

Reply json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply failure(int status, std::string_view code) {
  return json(status, "{\"ok\":false,\"error\":" + quoteJSON(code) + "}");
}

// The scheme is matched with its case and its one space. A missing or short header compares
// unequal rather than throwing, because the comparison starts at position 0.
std::string bearerToken(const Request& request) {
  std::string value = request.header("authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (value.compare(0, kScheme.size(), kScheme) != 0) return "";
  return value.substr(kScheme.size());
}

// The entries' json goes in verbatim, so each must already be a valid JSON value. A length above 1
// means something follows the opening bracket, which is when a comma is due.
std::string listJSON(const AccountModel& model, bool labs) {
  std::string out = "[";
  auto add = [&out](const std::string& item) {
    if (out.size() > 1) out += ",";
    out += item;
  };
  if (labs) {
    for (const auto& l : model.labs) add(l.json);
  } else {
    for (const auto& t : model.targets) add(t.json);
  }
  return out + "]";
}

std::string routeJSON(const AccountModel::Route& r) {
  return "{\"device_id\":" + quoteJSON(r.deviceID) +
         ",\"edge_device_id\":" + quoteJSON(r.edgeDeviceID) +
         ",\"edge_interface_id\":" + std::to_string(r.edgeInterfaceID) +
         ",\"address\":" + quoteJSON(r.address) +
         ",\"prefix\":" + quoteJSON(r.prefix) + "}";
}

// Parses the number's raw text and insists that all of it is used: "24" passes, while "24.0",
// "1e3" and values beyond 64 bits are refused. *out may have changed even on false, as "24.0"
// stores 24 before it fails.
bool integerMember(const JsonValue& body, std::string_view key,
                   std::int64_t* out) {
  const JsonValue* v = body.get(key);
  if (!v || v->kind != JsonValue::Kind::number) return false;
  const char* end = v->raw.data() + v->raw.size();
  auto [ptr, ec] = std::from_chars(v->raw.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

// An empty string counts as missing, so a caller that gets true holds a non-empty value. On false
// *out is untouched.
bool stringMember(const JsonValue& body, std::string_view key,
                  std::string* out) {
  const JsonValue* v = body.get(key);
  if (!v || v->kind != JsonValue::Kind::string || v->text.empty()) {
    return false;
  }
  *out = v->text;
  return true;
}

Reply login(const Request& request, AccountModel* model, std::int64_t now) {
  JsonValue body;
  if (!parseJSON(request.body, &body) || body.kind != JsonValue::Kind::object) {
    return failure(400, "bad_request");
  }
  std::string user = body.string("username");
  auto account = model->passwords.find(user);
  // An unknown user and a wrong password get the same answer, so the reply does not tell which it
  // was.
  if (account == model->passwords.end() ||
      account->second != body.string("password")) {
    return failure(401, "invalid_account");
  }
  std::string token = model->issueToken(user, now);
  return json(200, "{\"ok\":true,\"username\":" + quoteJSON(user) +
                       ",\"token\":" + quoteJSON(token) + ",\"expires_at\":" +
                       std::to_string(model->tokens[token].expiresAt) +
                       ",\"targets\":" + listJSON(*model, false) +
                       ",\"labs\":" + listJSON(*model, true) + "}");
}

// The checks run in order and stop at the first failure. They fill a local route, so a refused
// request leaves the model as it was.
Reply addRoute(const Request& request, AccountModel* model) {
  JsonValue body;
  AccountModel::Route route;
  std::int64_t prefix = 0;
  if (!parseJSON(request.body, &body) ||
      !stringMember(body, "address", &route.address) ||
      !stringMember(body, "device_id", &route.deviceID) ||
      !stringMember(body, "edge_device_id", &route.edgeDeviceID) ||
      !integerMember(body, "edge_interface_id", &route.edgeInterfaceID) ||
      !integerMember(body, "prefix_length", &prefix)) {
    return failure(400, "routed_access_invalid");
  }
  // The length arrives as a number but is kept and sent back as text: 24 becomes "24".
  route.prefix = std::to_string(prefix);
  // A device has one route at most: registering again replaces the old one and moves the device to
  // the end of the list.
  std::erase_if(model->routes, [&](const AccountModel::Route& r) {
    return r.deviceID == route.deviceID;
  });
  model->routes.push_back(route);
  return json(200, "{\"ok\":true,\"route\":" + routeJSON(route) + "}");
}

}  // namespace

// Names are compared exactly, so the stored ones must be in lower case too. The first match wins;
// a missing header and an empty one both give "", and hasHeader tells them apart.
std::string Request::header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers) {
    if (name == lowerName) return value;
  }
  return "";
}

bool Request::hasHeader(std::string_view lowerName) const {
  for (const auto& h : headers) {
    if (h.first == lowerName) return true;
  }
  return false;
}

// Adds to the user's earlier tokens without ending them, so one user can hold several sessions.
std::string AccountModel::issueToken(const std::string& user,
                                     std::int64_t now) {
  std::random_device random;
  std::string token;
  for (int i = 0; i < 32; ++i) appendHex(&token, random() % 16, 1);
  tokens[token] = Token{user, now + tokenLifetime};
  return token;
}

// The expiry second itself is already too late: a token issued at 1000 with a lifetime of 3600
// works at 4599 and not at 4600. Expired entries stay in the map. The pointer leads into the map
// and holds until that entry is erased.
const AccountModel::Token* AccountModel::validToken(std::string_view token,
                                                    std::int64_t now) const {
  auto it = tokens.find(token);
  if (it == tokens.end() || it->second.expiresAt <= now) return nullptr;
  return &it->second;
}

// The pointer leads into the targets vector, so adding or removing targets can invalidate it.
const AccountModel::TargetEntry* AccountModel::findTarget(
    std::string_view id) const {
  for (const auto& t : targets) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// Without a "?" find gives npos and substr keeps the whole target. The result is a view, so the
// target's text must outlive it.
std::string_view pathOf(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// Goes through the text once and does not look at decoded output again: "%2541" becomes "%41", not
// "A".
std::string unescapeSegment(std::string_view segment) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() &&
        hex(segment[i + 1]) >= 0 && hex(segment[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(hex(segment[i + 1]) * 16 + hex(segment[i + 2])));
      i += 2;
    } else {
      out.push_back(segment[i]);
    }
  }
  return out;
}

// The order decides which error a caller sees: an unknown path is 404 even without a token, and a
// known path with a method it lacks is 404 at the very end. The branches between check the session
// before they look at the body or the model.
Reply answer(const Request& request, AccountModel* model, std::int64_t now) {
  const std::string& method = request.method;
  std::string_view path = pathOf(request.target);

  if (method == "POST" && path == "/v1/session") {
    return login(request, model, now);
  }

  // Everything else is for a logged-in caller.
  bool known = path == "/v1/session" || path == "/v1/session/revoke" ||
               path == "/v1/routed-access" || path == "/v1/direct-access" ||
               path.starts_with(kLabsPrefix) || path.starts_with(kRoutedPrefix);
  if (!known) return failure(404, "not_found");
  std::string token = bearerToken(request);
  const AccountModel::Token* session = model->validToken(token, now);

  if (method == "GET" && path == "/v1/session") {
    if (!session) return failure(401, "session_expired");
    return json(200,
                "{\"ok\":true,\"username\":" + quoteJSON(session->user) +
                    ",\"expires_at\":" + std::to_string(session->expiresAt) +
                    ",\"targets\":" + listJSON(*model, false) +
                    ",\"labs\":" + listJSON(*model, true) + "}");
  }
  if (method == "POST" && path == "/v1/session/revoke") {
    if (!session) return failure(401, "session_expired");
    // This frees the entry session points to, so session must not be read from here on.
    model->tokens.erase(token);
    return json(200, "{\"ok\":true}");
  }
  if (method == "GET" && path.starts_with(kLabsPrefix)) {
    if (!session) return failure(401, "session_expired");
    std::string_view segment = path.substr(kLabsPrefix.size());
    std::string id = unescapeSegment(segment);
    for (const auto& lab : model->labs) {
      // The slash is looked for before decoding: "/v1/labs/a%2Fb" asks for the lab "a/b", while
      // "/v1/labs/a/b" matches none.
      if (segment.find('/') == std::string_view::npos && lab.id == id) {
        return json(200, "{\"ok\":true,\"lab\":" + lab.topology + "}");
      }
    }
    return failure(404, "lab_unavailable");
  }
  if (method == "GET" && path == "/v1/routed-access") {
    if (!session) return failure(401, "session_expired");
    std::string list;
    for (const auto& r : model->routes) {
      list += (list.empty() ? "" : ",") + routeJSON(r);
    }
    return json(200, "{\"ok\":true,\"routes\":[" + list + "]}");
  }
  if (method == "POST" && path == "/v1/routed-access") {
    if (!session) return failure(401, "session_expired");
    return addRoute(request, model);
  }
  if (method == "DELETE" && path.starts_with(kRoutedPrefix)) {
    if (!session) return failure(401, "session_expired");
    std::string id = unescapeSegment(path.substr(kRoutedPrefix.size()));
    // Removing a route that is not there still succeeds, with "removed" false, so a client can
    // repeat the call.
    bool removed = std::erase_if(model->routes, [&](const auto& r) {
                     return r.deviceID == id;
                   }) > 0;
    return json(200, std::string("{\"ok\":true,\"removed\":") +
                         (removed ? "true" : "false") + "}");
  }
  if (method == "POST" && path == "/v1/direct-access") {
    if (!session) return failure(401, "session_expired");
    // The two members are checked but not stored: this call leaves the model unchanged.
    JsonValue body;
    std::string address, device;
    if (!parseJSON(request.body, &body) ||
        !stringMember(body, "address", &address) ||
        !stringMember(body, "device_id", &device)) {
      return failure(400, "direct_access_invalid");
    }
    return json(200, "{\"ok\":true}");
  }
  return failure(404, "not_found");
}

}  // namespace kst::testbroker
