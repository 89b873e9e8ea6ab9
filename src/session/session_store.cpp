#include "session/session_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <random>
#include <vector>

#include "base/url.h"
#include "platform/platform_io.h"

namespace kst {

namespace {

// The file's place under a home directory, and in a temporary directory
// when there is no home; configPathFor appends one of them, so a path ends
// in the second exactly when it lies in a directory other users share.
constexpr std::string_view kHomePlace =
    "/Library/Application Support/Kestrova/Connect/session.json";
constexpr std::string_view kConfigHomePlace = "/kestrova/connect/session.json";
constexpr std::string_view kSharedPlace = "/kestrova-connect/session.json";

std::string dirName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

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
    const int e = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return std::nullopt;
    }
    return fromErrno("mkdir " + dir, e);
  }
  return std::nullopt;
}

// Far above what any real session holds, and above what a broker reply
// within its ceiling can produce; a larger file is not ours.
constexpr std::uint64_t kSessionFileLimit = 64 << 20;

struct SessionPlace {
  std::string path;  // the session file
  std::string dir;   // its directory
  std::string base;  // its name in dir
  // In the temporary directory, where any local user could have made the
  // directory first.
  bool shared = false;
};

SessionPlace sessionPlace(const std::string& path) {
  SessionPlace place;
  place.path = path;
  place.dir = dirName(place.path);
  place.base = place.path.substr(place.path.rfind('/') + 1);
  place.shared = path.ends_with(kSharedPlace);
  return place;
}

Error unsafeDir(const std::string& dir, const std::string& why) {
  return makeError("session directory " + dir + " is not safe to use: " + why +
                   "; remove it or set HOME");
}

bool isSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Opens the session directory for the *at calls, so what was checked is
// what is used. A shared one must be a real directory of ours that nobody
// else can write: otherwise another user could plant a session that
// points us at their broker, or read ours. *unsafe tells that refusal
// apart from a directory that is missing or unreadable.
Status openSessionDir(const SessionPlace& place, int* fd, bool* unsafe) {
  const int flags =
      O_RDONLY | O_DIRECTORY | O_CLOEXEC | (place.shared ? O_NOFOLLOW : 0);
  *fd = ::open(place.dir.c_str(), flags);
  if (*fd < 0) {
    const int e = errno;
    if (place.shared && isSymlink(place.dir)) {
      *unsafe = true;
      return unsafeDir(place.dir, "it is a symbolic link");
    }
    return fromErrno("open " + place.dir, e);
  }
  if (!place.shared) return std::nullopt;
  struct stat st;
  std::string why;
  if (::fstat(*fd, &st) != 0) {
    why = "it cannot be examined";
  } else if (st.st_uid != ::geteuid()) {
    why = "it belongs to user " + std::to_string(st.st_uid) + ", not to user " +
          std::to_string(::geteuid());
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o",
                  static_cast<unsigned>(st.st_mode & 07777));
    why = std::string("other users can write to it (mode ") + mode + ")";
  }
  if (why.empty()) return std::nullopt;
  ::close(*fd);
  *fd = -1;
  *unsafe = true;
  return unsafeDir(place.dir, why);
}

// Holds back the signals that end a process from the keyboard or a
// session manager while a save runs, then delivers them: the save either
// completes or is undone, and no temporary file is left behind. Any
// thread may take the signal, so blocking it in this one is not enough.
volatile std::sig_atomic_t gHeldSignal = 0;

void holdSignal(int sig) { gHeldSignal = sig; }

class DeferredSignals {
 public:
  DeferredSignals() {
    gHeldSignal = 0;
    struct sigaction act {};
    act.sa_handler = holdSignal;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      sigaction(kSignals[i], &act, &previous_[i]);
    }
  }
  ~DeferredSignals() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      sigaction(kSignals[i], &previous_[i], nullptr);
    }
    if (gHeldSignal != 0) std::raise(gHeldSignal);
  }
  DeferredSignals(const DeferredSignals&) = delete;
  DeferredSignals& operator=(const DeferredSignals&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction previous_[std::size(kSignals)];
};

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

std::string configPathFor(ConfigPlace place, const std::string& home,
                          const std::string& configHome,
                          const std::string& tmpdir) {
  if (place == ConfigPlace::macOS) {
    if (!home.empty()) return cleanPath(home + std::string(kHomePlace));
  } else if (configHome.starts_with('/')) {
    // A relative XDG_CONFIG_HOME is invalid and to be ignored.
    return cleanPath(configHome + std::string(kConfigHomePlace));
  } else if (!home.empty()) {
    return cleanPath(home + "/.config" + std::string(kConfigHomePlace));
  }
  const std::string tmp = tmpdir.empty() ? "/tmp" : tmpdir;
  return cleanPath(tmp + std::string(kSharedPlace));
}

std::string configPathFor(const std::string& home, const std::string& tmpdir) {
  return configPathFor(kBuiltConfigPlace, home, "", tmpdir);
}

std::string configPath(const Environment& env, std::string* why) {
  const std::string path =
      configPathFor(kBuiltConfigPlace, env.home, env.configHome, env.tmpdir);
  if (kBuiltConfigPlace == ConfigPlace::macOS || env.home.empty() ||
      path.ends_with(kSharedPlace)) {
    return path;
  }
  // Earlier releases kept the file at the macOS place on every system.
  const std::string old = cleanPath(env.home + std::string(kHomePlace));
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 || ::lstat(old.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return path;
  }
  Status err = makeDirs(dirName(path));
  if (!err && ::rename(old.c_str(), path.c_str()) != 0) {
    err = fromErrno("rename " + old + " " + path, errno);
    // Another run may have moved it first.
    if (::lstat(path.c_str(), &st) == 0) return path;
  }
  if (err) {
    if (why != nullptr) *why = message(*err);
    return old;
  }
  // The directories the file leaves are ours; ::rmdir keeps any that
  // still hold something.
  ::rmdir(dirName(old).c_str());
  ::rmdir(dirName(dirName(old)).c_str());
  return path;
}

namespace {
Status saveInPlace(const SessionPlace& place, const std::string& text);
}  // namespace

Status saveSession(const std::string& path, const Session& session) {
  const SessionPlace place = sessionPlace(path);
  return saveInPlace(place, encodeJSON(session, JsonFormat{true, true}));
}

Status saveBesideSession(const std::string& sessionPath,
                         const std::string& name, const std::string& text) {
  SessionPlace place = sessionPlace(sessionPath);
  place.path = place.dir + "/" + name;
  place.base = name;
  return saveInPlace(place, text);
}

namespace {

Status saveInPlace(const SessionPlace& place, const std::string& text) {
  // Checked before anything is created through it.
  if (place.shared && isSymlink(place.dir)) {
    return unsafeDir(place.dir, "it is a symbolic link");
  }
  if (auto err = makeDirs(place.dir)) return err;
  int dirfd = -1;
  bool unsafe = false;
  if (auto err = openSessionDir(place, &dirfd, &unsafe)) return err;
  const DeferredSignals deferred;

  std::random_device seed;
  std::mt19937 rng(seed());
  std::string name;
  int fd = -1;
  for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
    name = ".session-" + std::to_string(rng());
    fd = ::openat(dirfd, name.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      const int e = errno;
      ::close(dirfd);
      return fromErrno("createtemp " + place.dir + "/.session-*", e);
    }
  }
  if (fd < 0) {
    ::close(dirfd);
    return fromErrno("createtemp " + place.dir + "/.session-*", EEXIST);
  }
  const std::string tmp = place.dir + "/" + name;

  // From here every way out removes the temporary name; after the rename
  // it no longer exists and the removal does nothing. The data reaches the
  // disk before the rename, so a crash leaves the old file or the new one,
  // never an empty one.
  Status result;
  if (::fchmod(fd, 0600) != 0) {
    result = fromErrno("chmod " + tmp, errno);
    ::close(fd);
  } else if (const int e = writeAll(fd, text); e != 0) {
    result = fromErrno("write " + tmp, e);
    ::close(fd);
  } else if (::fsync(fd) != 0) {
    result = fromErrno("sync " + tmp, errno);
    ::close(fd);
  } else if (::close(fd) != 0) {
    result = fromErrno("close " + tmp, errno);
  } else if (::renameat(dirfd, name.c_str(), dirfd, place.base.c_str()) != 0) {
    result = fromErrno("rename " + tmp + " " + place.path, errno);
  } else if (::fsync(dirfd) != 0 && errno != EINVAL) {
    // The rename itself is only durable once the directory is.
    result = fromErrno("sync " + place.dir, errno);
  }
  ::unlinkat(dirfd, name.c_str(), 0);
  ::close(dirfd);
  return result;
}

}  // namespace

Status loadSession(const std::string& path, Session* out, std::int64_t now) {
  *out = Session{};
  const SessionPlace place = sessionPlace(path);
  const Error notIn = makeError(kNotLoggedIn);
  const Error invalid =
      makeError("local session file is invalid; run kst-connect login");
  int dirfd = -1;
  bool unsafe = false;
  if (auto err = openSessionDir(place, &dirfd, &unsafe)) {
    return unsafe ? *err : notIn;
  }
  // Without blocking: a FIFO in the file's place must not hang the command.
  const int fd = ::openat(dirfd, place.base.c_str(),
                          O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  ::close(dirfd);
  if (fd < 0) return notIn;
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return notIn;
  }
  if (!S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kSessionFileLimit) {
    ::close(fd);
    return invalid;
  }
  std::string text;
  char buf[65536];
  bool readFailed = false;
  // The size can change under us; the limit holds whatever the file does.
  while (text.size() <= kSessionFileLimit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readFailed = true;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (readFailed) return notIn;
  if (text.size() > kSessionFileLimit) return invalid;

  Session s;
  if (!decodeJSON(text, &s) || s.Token.empty() || s.Server.empty() ||
      !fitsHeader(s.Token)) {
    return invalid;
  }
  if (s.ExpiresAt <= now) return makeError(kSessionExpired);
  *out = std::move(s);
  return std::nullopt;
}

Status loadSession(const std::string& path, Session* out) {
  return loadSession(path, out, static_cast<std::int64_t>(std::time(nullptr)));
}

Status removeSession(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fromErrno("remove " + path, errno);
  }
  return std::nullopt;
}

}  // namespace kst
