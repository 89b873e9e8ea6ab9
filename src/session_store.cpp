/*
 * Keeps the login session as one JSON file whose path comes from HOME or, when that is empty,
 * TMPDIR. Saving makes the directory, writes the encoded session to a randomly named sibling and
 * renames it over the real path, so a reader opens either the old content or the new. Loading
 * reads the whole file, decodes it and checks it before filling the caller's object. Both work out
 * the path again on each call, so they meet at the same file only while those variables stay
 * unchanged.
 */
#include "session_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "broker.h"

namespace kst {

namespace {

// Unset and set-but-empty variables both give "", which configPathFor takes as absent.
std::string getenvString(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives "."; makeDirs ends its recursion on the last
// two.
std::string dirName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates missing parents first, by recursion. stat follows links, so a link to a directory counts
// as an existing directory.
Status makeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return fromErrno("mkdir " + dir, ENOTDIR);
  }
  const std::string parent = dirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto err = makeDirs(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Saved now because the lstat below may overwrite errno.
    const int e = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return std::nullopt;
    }
    return fromErrno("mkdir " + dir, e);
  }
  return std::nullopt;
}

// write may take only part of the data, so done advances until all is out. *err is set only when
// the result is false.
bool writeAll(int fd, const std::string& data, int* err) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    // "/a/../../b" becomes "/b", since nothing lies above the root, while the relative
    // "../a/../.." keeps its leading steps and becomes "../..".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string configPathFor(const std::string& home, const std::string& tmpdir) {
  if (!home.empty()) {
    return cleanPath(home +
                     "/Library/Application Support/Kestrova/Connect/"
                     "session.json");
  }
  const std::string tmp = tmpdir.empty() ? "/tmp" : tmpdir;
  return cleanPath(tmp + "/kestrova-connect/session.json");
}

std::string configPath() {
  return configPathFor(getenvString("HOME"), getenvString("TMPDIR"));
}

Status saveSession(const Session& session) {
  const std::string path = configPath();
  const std::string dir = dirName(path);
  if (auto err = makeDirs(dir)) return err;
  const std::string text = encodeJSON(session, JsonFormat{true, true});

  std::random_device seed;
  std::mt19937 rng(seed());
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
    tmp = dir + "/.session-" + std::to_string(rng());
    // O_EXCL refuses a name already taken, and only that failure leads to another attempt.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      return fromErrno("createtemp " + dir + "/.session-*", errno);
    }
  }
  if (fd < 0) return fromErrno("createtemp " + dir + "/.session-*", EEXIST);

  // From here every way out removes the temporary name; after the rename
  // it no longer exists and the removal does nothing.
  Status result;
  int e = 0;
  // The umask can remove bits from the mode given to open; this sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) {
    result = fromErrno("chmod " + tmp, errno);
    ::close(fd);
  } else if (!writeAll(fd, text, &e)) {
    result = fromErrno("write " + tmp, e);
    ::close(fd);
  } else if (::close(fd) != 0) {
    // close can report a late write error, so it must succeed before the rename replaces the old
    // file.
    result = fromErrno("close " + tmp, errno);
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    result = fromErrno("rename " + tmp + " " + path, errno);
  }
  ::unlink(tmp.c_str());
  return result;
}

// *out is reset first and filled only after the last check, so a failed load leaves a default
// Session.
Status loadSession(Session* out, std::int64_t now) {
  *out = Session{};
  const std::string path = configPath();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return makeError("not logged in; run kst-connect login");
  std::string text;
  char buf[65536];
  bool readFailed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readFailed = true;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (readFailed) return makeError("not logged in; run kst-connect login");

  Session s;
  if (!decodeJSON(text, &s) || s.Token.empty() || s.Server.empty()) {
    return makeError("local session file is invalid; run kst-connect login");
  }
  // With now at 1000, an ExpiresAt of 1000 is already expired and 1001 is accepted.
  if (s.ExpiresAt <= now) return makeError(kSessionExpired);
  *out = std::move(s);
  return std::nullopt;
}

Status loadSession(Session* out) {
  return loadSession(out, static_cast<std::int64_t>(std::time(nullptr)));
}

}  // namespace kst
