/*
 * Trades a user name and password for a broker session and stores it. loginCommand settles the
 * server URL first, then gets the credentials through readCredentialsJSON or through readLine and
 * a hidden prompt, sends the body from requestBody, and saves the session before it reports
 * success. Buffers that held the password are wiped as soon as they have served, so errors are
 * often kept in a variable until the wiping is done.
 */
#include "commands/login.h"

#include <unistd.h>

#include <cerrno>

#include "base/json_writer.h"
#include "base/secret.h"
#include "base/text.h"
#include "base/url.h"
#include "build_config.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "cli/password_prompt.h"
#include "session/broker.h"
#include "session/session.h"
#include "session/session_store.h"

namespace kst {

namespace {

constexpr std::size_t kCredentialLimit = 8192;
constexpr std::size_t kLineBuffer = 4096;

// Reading stops as soon as the stream leaves the state more, so a caller that keeps its end of the
// pipe open after a complete value does not block the login.
Status readCredentialsJSON(credentialInput* in) {
  JsonStream stream(in, kCredentialLimit);
  char buf[kCredentialLimit];
  std::size_t total = 0;
  while (stream.state() == JsonStream::State::more &&
         total < kCredentialLimit) {
    // Each read overwrites the start of buf, because the stream has already been fed the earlier
    // bytes; total only shrinks the allowance. After 3000 bytes the next read asks for at most
    // 5192.
    const ssize_t n = ::read(STDIN_FILENO, buf, kCredentialLimit - total);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) stream.finish();
      break;
    }
    total += static_cast<std::size_t>(n);
    stream.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  // Done ahead of the checks below, so that no return leaves the raw credentials in the buffer.
  wipeSecret(buf, sizeof buf);
  // Reached still waiting after a read error or at the byte limit. Finishing settles the state,
  // and the next check decides.
  if (stream.state() == JsonStream::State::more) stream.finish();
  if (stream.state() != JsonStream::State::done) {
    return makeError("credentials input was invalid");
  }
  return std::nullopt;
}

// Reads up to and including the first newline; end of input ends the line.
// The line is bounded like the JSON credentials: standard input may be a
// device that never ends a line.
Status readLine(std::string* line) {
  char buf[kLineBuffer];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fromErrno("read /dev/stdin", errno);
    // Whatever was gathered is the line, possibly nothing; the caller rejects a name that is empty
    // after trimming.
    if (n == 0) return std::nullopt;
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    const bool ended = chunk.find('\n') != std::string_view::npos;
    line->append(ended ? chunk.substr(0, chunk.find('\n') + 1) : chunk);
    // The newline is not counted: 8192 bytes and a newline pass, 8193 fail. Checking after each
    // chunk keeps the line from growing by more than one buffer past the limit.
    if (line->size() - (ended ? 1 : 0) > kCredentialLimit) {
      return makeError("username is longer than " +
                       std::to_string(kCredentialLimit) + " bytes");
    }
    if (ended) return std::nullopt;
  }
}

// The login body, built in one buffer large enough for any escaping, so
// that no copy of the password is left behind by its growing.
std::string requestBody(const std::string& username,
                        const std::string& password) {
  JsonWriter w;
  w.out.reserve(6 * (username.size() + password.size()) + 32);
  w.beginObject();
  w.key("password");
  w.string(password);
  w.key("username");
  w.string(username);
  w.endObject();
  // Moved, so the caller takes over this buffer and can wipe it, with no second copy.
  return std::move(w.out);
}

}  // namespace

FlagSet loginFlags(LoginOptions* o) {
  FlagSet flags{"login"};
  addString(&flags, &o->server, "server", kDefaultBrokerURL,
            "Kestrova Connect broker URL");
  addBool(&flags, &o->json, "json", false,
          "read credentials as JSON from stdin and write a JSON result");
  return flags;
}

Status loginReplyError(int status, const sessionResponse& reply) {
  if (status >= 200 && status <= 299 && reply.OK && !reply.Token.empty()) {
    return std::nullopt;
  }
  if (reply.Error == "invalid_account") {
    return makeError("Kestrova account or password was rejected");
  }
  return makeError("Kestrova Connect login failed");
}

Status loginCommand(const std::vector<std::string>& args,
                    const std::string& sessionPath) {
  LoginOptions o;
  if (auto err = parseFlags(loginFlags(&o), args)) return err;
  const auto& [server, json] = o;

  std::string serverBase;
  // Checked before any prompt, so a bad URL fails without asking for a password.
  if (auto err = serverURL(server, &serverBase)) return err;

  std::string username, password;
  if (json) {
    credentialInput in;
    // The error is held back until both strings below are wiped, since a failed parse may already
    // have filled in the password.
    Status err = readCredentialsJSON(&in);
    username = trimSpace(in.Username);
    std::string trimmed = trimSpace(in.Password);
    wipeSecret(&in.Password);
    password.assign(trimmed);
    wipeSecret(&trimmed);
    if (err) return err;
  } else {
    printOut("Kestrova username: ");
    std::string line;
    if (auto err = readLine(&line)) return err;
    username = trimSpace(line);
    if (username.empty()) return makeError("username is required");
    if (auto err = readHidden("Kestrova password: ", &password)) return err;
  }
  if (username.empty()) return makeError("username is required");
  if (password.empty()) {
    wipeSecret(&password);
    return makeError("password is required");
  }

  BrokerRequest req;
  req.method = "POST";
  req.url = joinURL(serverBase, "/v1/session");
  req.body = requestBody(username, password);
  wipeSecret(&password);
  sessionResponse reply;
  JsonStream decoder(&reply);
  int status = 0;
  Status err = brokerCall(req, &decoder, &status);
  // Wiped before err is looked at, so a failed call does not leave the password in the request
  // either.
  wipeSecret(&*req.body);
  wipeStack();
  if (err) return err;
  // The token goes into a header line of every later call: control bytes
  // in it would add header lines or requests of the broker's choosing.
  if (decoder.state() != JsonStream::State::done || !fitsHeader(reply.Token)) {
    return makeError(kBrokerInvalidReply);
  }
  if (auto refused = loginReplyError(status, reply)) return refused;

  Session session;
  session.Server = serverBase;
  session.Username = username;
  session.Token = reply.Token;
  session.ExpiresAt = reply.ExpiresAt;
  session.Targets = reply.Targets;
  session.Labs = reply.Labs;
  // Saved before any output: a login that cannot be stored is reported as an error, not as a
  // success.
  if (auto saveErr = saveSession(sessionPath, session)) {
    return wrap("could not save the local session", *saveErr);
  }
  const commandResponse result = sessionResult(session);
  if (json) {
    printJSON(result);
    return std::nullopt;
  }
  printOut("Logged in. " + std::to_string(result.Targets.size()) +
           " running target(s) available.\n");
  printTargets(result.Targets);
  return std::nullopt;
}

}  // namespace kst
