// The one place for system calls that differ between the systems the
// client runs on.
#pragma once

#include <sys/types.h>

#include <cstddef>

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

// Keeps the process's memory, which holds the bearer token and for a while
// the password, out of core files: the core size limit goes to 0 (the hard
// limit stays, for the programs we start), and on Linux the process is
// also marked not dumpable, which keeps other processes of the same user
// from reading its memory.
void disableCoreDumps();

}  // namespace kst
