/*
 * Sorts descriptors by file type, reads and writes them without waiting, and turns core dumps off.
 * The kind found by waitableKind is passed back to readNoWait and writeNoWait, which choose the
 * system call by it alone, so it must belong to the same descriptor.
 */
#include "platform_io.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>

namespace kst {

Waitable waitableKind(int fd) {
  struct stat st {};
  // A descriptor that fstat rejects is sorted with the terminals instead of reported as an error.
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
#if defined(__linux__) && defined(RWF_NOWAIT)
  // Pipes take RWF_NOWAIT since Linux 5.x; older kernels say EOPNOTSUPP.
  iovec v{p, n};
  // Offset -1 means the current position, as in read(2); a pipe has no other and would fail with
  // ESPIPE.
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
#if defined(__linux__) && defined(RWF_NOWAIT)
  iovec v{const_cast<void*>(p), n};
  return ::pwritev2(fd, &v, 1, -1, RWF_NOWAIT);
#else
  errno = EOPNOTSUPP;
  return -1;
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
