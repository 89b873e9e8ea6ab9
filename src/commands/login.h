// login: creates a session at the broker and stores it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/flags.h"
#include "session/records.h"

namespace kst {

// Asks for the credentials (JSON on standard input with --json, else a
// typed user name and a hidden password), creates the session and saves it
// to sessionPath.
Status loginCommand(const std::vector<std::string>& args,
                    const std::string& sessionPath);

// What an accepted login reply's status and error code mean: nothing for a
// 2xx status with ok true and a token, else
//   "invalid_account"  "Kestrova account or password was rejected"
//   anything else      "Kestrova Connect login failed"
Status loginReplyError(int status, const sessionResponse& reply);

struct LoginOptions {
  std::string server;
  bool json = false;
};
// The login command's flags, set into *o.
FlagSet loginFlags(LoginOptions* o);

}  // namespace kst
