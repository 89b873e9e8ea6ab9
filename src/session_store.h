// The session file: where it lives, writing it atomically, and reading it
// back with its checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "records.h"

namespace kst {

// The session file's path for a home directory and a temporary directory
// (either may be empty): home/Library/Application Support/Kestrova/Connect/
// session.json, else tmpdir (or /tmp)/kestrova-connect/session.json, cleaned.
std::string configPathFor(const std::string& home, const std::string& tmpdir);

// configPathFor with HOME and TMPDIR from the environment.
std::string configPath();

// Writes the session through a new ".session-N" file (mode 0600) in the same
// directory, flushed to disk, and a rename, creating missing directories with
// mode 0700. On failure the previous file is untouched and the temporary file
// is gone; the error is the file system's ("open PATH: permission denied").
// A termination signal during the save takes effect once it is over. In the
// shared temporary directory (HOME unset) the directory must be ours, not a
// symbolic link and not writable by others, else "session directory DIR is
// not safe to use: ...".
Status saveSession(const Session& session);

// Reads and checks the session file without contacting the broker. Fails
// with "not logged in; run kst-connect login" when it cannot be read, "local
// session file is invalid; run kst-connect login" when it is not one session
// with a token and a server (or is not a regular file, is over 64 MiB, or
// its token holds control bytes), and "session expired; run kst-connect
// login" when it expires at or before now (Unix seconds). A shared session
// directory that is not safe gives the same error as saveSession.
Status loadSession(Session* out, std::int64_t now);
Status loadSession(Session* out);

// Lexical cleaning: repeated slashes, "." and ".." resolved, no trailing
// slash.
std::string cleanPath(const std::string& path);

}  // namespace kst
