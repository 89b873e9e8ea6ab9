// The session file: where it lives, writing it atomically, reading it back
// with its checks, removing it, and the messages that send a user to log in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/environment.h"
#include "session/records.h"

namespace kst {

inline constexpr const char* kNotLoggedIn =
    "not logged in; run kst-connect login";
inline constexpr const char* kSessionExpired =
    "session expired; run kst-connect login";

// Where a system keeps a user's settings: macOS under the Library folder,
// the others where the XDG base directories say. A build takes its
// platform's, as it takes its launch table.
enum class ConfigPlace { macOS, xdg };
inline constexpr ConfigPlace kBuiltConfigPlace =
    KST_LAUNCH_TABLE_MACOS ? ConfigPlace::macOS : ConfigPlace::xdg;

// The session file's path, cleaned. macOS: home/Library/Application
// Support/Kestrova/Connect/session.json. Elsewhere: configHome (when it is
// an absolute path), else home/.config, then /kestrova/connect/session.json.
// Without either (all may be empty): tmpdir (or /tmp)/kestrova-connect/
// session.json.
std::string configPathFor(ConfigPlace place, const std::string& home,
                          const std::string& configHome,
                          const std::string& tmpdir);
// The built platform's place, for a home and a temporary directory.
std::string configPathFor(const std::string& home, const std::string& tmpdir);

// configPathFor with the environment read at start. Outside macOS, a
// session file that an earlier release left at the macOS place under HOME
// is first moved to the new place (a rename: atomic, keeping its mode);
// when that fails the old file goes on being used, and *why (when given)
// says what failed.
std::string configPath(const Environment& env, std::string* why = nullptr);

// Every operation below takes the file's path as configPathFor gives it;
// a path in the temporary-directory form gets the shared-directory checks.

// Writes the session to path through a new ".session-N" file (mode 0600)
// in the same directory, flushed to disk, and a rename, creating missing
// directories with mode 0700. On failure the previous file is untouched and
// the temporary file is gone; the error is the file system's ("open PATH:
// permission denied"). A termination signal during the save takes effect
// once it is over. In the shared temporary directory (the path's
// temporary-directory form) the directory must be ours, not a symbolic
// link and not writable by others, else "session directory DIR is not safe
// to use: ...".
Status saveSession(const std::string& path, const Session& session);

// Writes text as the file name in the session file's directory, the way
// saveSession writes the session: the same checks, mode and renaming.
Status saveBesideSession(const std::string& sessionPath,
                         const std::string& name, const std::string& text);

// Reads and checks the session file at path without contacting the broker.
// Fails with kNotLoggedIn when it cannot be read, "local session file is
// invalid; run kst-connect login" when it is not one session with a token
// and a server (or is not a regular file, is over 64 MiB, or its token
// holds control bytes), and kSessionExpired when it expires at or before
// now (Unix seconds). A shared session directory that is not safe gives the
// same error as saveSession.
Status loadSession(const std::string& path, Session* out, std::int64_t now);
Status loadSession(const std::string& path, Session* out);

// Deletes the session file; one that is already gone counts as removed.
// Fails with the file system's error ("remove PATH: ...").
Status removeSession(const std::string& path);

// Lexical cleaning: repeated slashes, "." and ".." resolved, no trailing
// slash.
std::string cleanPath(const std::string& path);

}  // namespace kst
