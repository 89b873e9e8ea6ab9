// The broker's built-in answers: accounts, tokens, targets, labs and
// routed-access registrations, and the HTTP calls over them. Plain data
// and functions; the server locks around them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "testbroker.h"

namespace kst::testbroker {

struct AccountModel {
  struct Token {
    std::string user;
    std::int64_t expiresAt = 0;
  };
  struct TargetEntry {
    std::string json;
    std::string id;
    int relayPort = 0;
  };
  struct LabEntry {
    std::string json;
    std::string topology;
    std::string id;
  };
  struct Route {
    std::string deviceID;
    std::string edgeDeviceID;
    std::int64_t edgeInterfaceID = 0;
    std::string address;
    std::string prefix;
  };

  std::map<std::string, std::string> passwords;  // user -> password
  std::map<std::string, Token, std::less<>> tokens;
  std::vector<TargetEntry> targets;
  std::vector<LabEntry> labs;
  std::vector<Route> routes;
  std::int64_t tokenLifetime = 3600;

  // A fresh random token for user, valid for tokenLifetime from now.
  std::string issueToken(const std::string& user, std::int64_t now);
  // The token's entry while it is valid at now, else null.
  const Token* validToken(std::string_view token, std::int64_t now) const;
  const TargetEntry* findTarget(std::string_view id) const;
};

// The built-in answer to request at time now (Unix seconds).
Reply answer(const Request& request, AccountModel* model, std::int64_t now);

// The target without its query.
std::string_view pathOf(std::string_view target);

// Decodes %XX escapes; a "%" not followed by two hex digits stays as is.
std::string unescapeSegment(std::string_view segment);

}  // namespace kst::testbroker
