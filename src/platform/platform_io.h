// The one place for system calls that differ between the systems the
// client runs on. Each fast form has its portable one beside it; a build
// with KST_PORTABLE_IO takes the portable forms only, which are those a
// macOS build takes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kst {

// What kind of file a descriptor is, as far as the event loop goes: it
// can wait on pipes and sockets; regular files and devices other than
// terminals (/dev/null) never make a read or write wait for another
// program, so the loop uses them directly; terminals and anything else
// are left to a thread.
enum class Waitable { no, pipe, socket, always };
Waitable waitableKind(int fd);

// read(2) and write(2) that fail with EAGAIN where they would block,
// without setting O_NONBLOCK: that flag belongs to the open file, which a
// shell shares with us and would find changed after we exit. Where the
// system has no such call for this kind of file they fail with EOPNOTSUPP
// before touching any data. For Waitable::always they are read and write.
ssize_t readNoWait(int fd, Waitable kind, void* p, std::size_t n);
ssize_t writeNoWait(int fd, Waitable kind, const void* p, std::size_t n);

// Writes all of data to a blocking descriptor, going on after short writes
// and interruptions. Returns 0, or the error number of the failed write.
int writeAll(int fd, std::string_view data);

// Starts program (looked up on PATH when it has no slash) with args after
// it, this process's environment and working directory, and returns
// without waiting; the child is never reaped. Its standard streams are
// this process's when inheritStreams, else the null device; it gets no
// other descriptor of ours, the default SIGPIPE action and no blocked
// signal. Fails naming the call that failed ("posix_spawnp: No such file
// or directory").
Status spawnDetached(const std::string& program,
                     const std::vector<std::string>& args, bool inheritStreams);

// A failed call that reports its error number itself, as the posix_spawn
// family does: "posix_spawnp: No such file or directory".
Error callError(const char* call, int code);
// The running program's absolute path with symbolic links resolved, for
// configurations that must start this same program again later. Fails with
// the system's error, or where the system cannot tell.
Status runningProgramPath(std::string* path);

// Keeps the process's memory, which holds the bearer token and for a while
// the password, out of core files: the core size limit goes to 0 (the hard
// limit stays, for the programs we start), and on Linux the process is
// also marked not dumpable, which keeps other processes of the same user
// from reading its memory.
void disableCoreDumps();

}  // namespace kst

namespace kst {

// The system's directory of hashed trust roots when it has one we can
// read, from which a handshake loads only the certificate it needs (the
// whole bundle would cost most of a short command's run time); "" where
// there is none, and the TLS library's default roots apply.
std::string systemTrustDirectory();

}  // namespace kst
