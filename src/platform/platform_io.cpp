#include "platform/platform_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

extern char** environ;

namespace kst {

Waitable waitableKind(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Waitable::no;
  if (S_ISSOCK(st.st_mode)) return Waitable::socket;
  if (S_ISFIFO(st.st_mode)) return Waitable::pipe;
  if (S_ISREG(st.st_mode)) return Waitable::always;
  if (S_ISCHR(st.st_mode) && !::isatty(fd)) return Waitable::always;
  return Waitable::no;
}

ssize_t readNoWait(int fd, Waitable kind, void* p, std::size_t n) {
  if (kind == Waitable::always) return ::read(fd, p, n);
  if (kind == Waitable::socket) return ::recv(fd, p, n, MSG_DONTWAIT);
#if defined(__linux__) && defined(RWF_NOWAIT) && !defined(KST_PORTABLE_IO)
  // Pipes take RWF_NOWAIT since Linux 5.x; older kernels say EOPNOTSUPP.
  iovec v{p, n};
  return ::preadv2(fd, &v, 1, -1, RWF_NOWAIT);
#else
  errno = EOPNOTSUPP;
  return -1;
#endif
}

ssize_t writeNoWait(int fd, Waitable kind, const void* p, std::size_t n) {
  if (kind == Waitable::always) return ::write(fd, p, n);
  // Like write(2), a closed peer raises SIGPIPE unless it is ignored.
  if (kind == Waitable::socket) return ::send(fd, p, n, MSG_DONTWAIT);
#if defined(__linux__) && defined(RWF_NOWAIT) && !defined(KST_PORTABLE_IO)
  iovec v{const_cast<void*>(p), n};
  return ::pwritev2(fd, &v, 1, -1, RWF_NOWAIT);
#else
  errno = EOPNOTSUPP;
  return -1;
#endif
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Nothing written and no error: the device takes no more.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

namespace {

// Sees that a child started with these actions gets no descriptor of this
// process but its standard streams.
Status closeDescriptorsInChild(posix_spawn_file_actions_t* actions) {
#if defined(__GLIBC__) && !defined(KST_PORTABLE_IO)
  // glibc closes them in the child, however many there are.
  int rc = posix_spawn_file_actions_addclosefrom_np(actions, 3);
  if (rc != 0) return callError("posix_spawn_file_actions_addclosefrom_np", rc);
  return std::nullopt;
#else
  // The portable form: a close action for each descriptor open now that is
  // not close-on-exec already. The commands that start a client open no
  // descriptor on another thread meanwhile, so the list is complete.
  DIR* dir = ::opendir("/dev/fd");
  if (dir == nullptr) return callError("opendir /dev/fd", errno);
  std::vector<int> inherited;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 3 || fd == ::dirfd(dir)) {
      continue;
    }
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      inherited.push_back(static_cast<int>(fd));
    }
  }
  ::closedir(dir);
  for (int fd : inherited) {
    int rc = posix_spawn_file_actions_addclose(actions, fd);
    if (rc != 0) return callError("posix_spawn_file_actions_addclose", rc);
  }
  return std::nullopt;
#endif
}

// Stream and descriptor set-up of the child, each failure naming its call.
Status prepareSpawn(bool inheritStreams, posix_spawn_file_actions_t* actions,
                    posix_spawnattr_t* attr) {
  int rc = 0;
  if (!inheritStreams) {
    const int modes[] = {O_RDONLY, O_WRONLY, O_WRONLY};
    for (int fd = 0; fd < 3; fd++) {
      rc = posix_spawn_file_actions_addopen(actions, fd, "/dev/null", modes[fd],
                                            0);
      if (rc != 0) return callError("posix_spawn_file_actions_addopen", rc);
    }
  }

  // The loopback listener and relay sockets are not close-on-exec; a client
  // that kept the listener open would keep accepting connections that this
  // process means to refuse once it has closed its own copy.
  if (auto err = closeDescriptorsInChild(actions)) return err;

  // This process ignores SIGPIPE; the client should die of a broken pipe as
  // any program started from a shell would.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  rc = posix_spawnattr_setsigdefault(attr, &defaults);
  if (rc != 0) return callError("posix_spawnattr_setsigdefault", rc);
  sigset_t mask;
  sigemptyset(&mask);
  rc = posix_spawnattr_setsigmask(attr, &mask);
  if (rc != 0) return callError("posix_spawnattr_setsigmask", rc);
  rc = posix_spawnattr_setflags(attr,
                                POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc != 0) return callError("posix_spawnattr_setflags", rc);
  return std::nullopt;
}

}  // namespace

Status spawnDetached(const std::string& program,
                     const std::vector<std::string>& args,
                     bool inheritStreams) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) return callError("posix_spawn_file_actions_init", rc);
  posix_spawnattr_t attr;
  rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return callError("posix_spawnattr_init", rc);
  }

  // The child is never reaped. Launchers such as open hand over and exit
  // within moments, leaving one zombie entry until this process ends; other
  // clients may run far longer than the command. Ignoring SIGCHLD instead
  // would change how every other child of the process is waited for.
  Status err = prepareSpawn(inheritStreams, &actions, &attr);
  if (!err) {
    pid_t pid = 0;
    rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(),
                      environ);
    if (rc != 0) err = callError("posix_spawnp", rc);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

Error callError(const char* call, int code) {
  return makeError(std::string(call) + ": " + std::strerror(code));
}

Status runningProgramPath(std::string* path) {
#if defined(__linux__)
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return fromErrno("readlink /proc/self/exe", errno);
  if (static_cast<std::size_t>(n) == sizeof buf) {
    return fromErrno("readlink /proc/self/exe", ENAMETOOLONG);
  }
  path->assign(buf, static_cast<std::size_t>(n));
  return std::nullopt;
#elif defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> raw(size + 1);
  if (_NSGetExecutablePath(raw.data(), &size) != 0) {
    return makeError("_NSGetExecutablePath: path does not fit");
  }
  char resolved[PATH_MAX];
  if (::realpath(raw.data(), resolved) == nullptr) {
    return fromErrno(std::string("realpath ") + raw.data(), errno);
  }
  *path = resolved;
  return std::nullopt;
#else
  // Portable form: POSIX has no call that names the running program.
  (void)path;
  return makeError("the path of the running program is unknown here");
#endif
}

void disableCoreDumps() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_CORE, &limit) == 0) {
    limit.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &limit);
  }
#if defined(__linux__)
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

}  // namespace kst

namespace kst {

std::string systemTrustDirectory() {
  static constexpr const char* kHashedRoots = "/etc/ssl/certs";
  return ::access(kHashedRoots, R_OK) == 0 ? kHashedRoots : "";
}

}  // namespace kst
