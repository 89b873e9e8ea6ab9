// The broker's and the session file's JSON records, the command result
// record, and how each is read and written.
//
// Reading (the same for every record): the input is an object or null; a key
// matches its field exactly, else ignoring case; later members win; unknown
// keys are ignored; a missing key or null leaves the field as it was; a
// value of the wrong kind, a fraction or exponent in an integer field, or an
// integer outside 64 bits fails the read.
//
// Writing: keys in field order; "omit empty" fields are left out when empty.
// A list that is never omitted is written null when it was never given
// (std::nullopt) and [] when it was given empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/progress.h"

namespace kst {

template <class T>
using NullableList = std::optional<std::vector<T>>;

struct AttachmentInterface {
  std::int64_t InterfaceID = 0;
  std::string InterfaceName;
  std::string NetworkName;

  bool operator==(const AttachmentInterface&) const = default;
};

struct Target {
  std::string ID;
  std::string DeviceID;
  std::string LabID;
  std::string Name;
  std::string Lab;
  std::string Template;
  std::string Kind;
  std::string Protocol;
  std::string NodeNumber;
  std::vector<AttachmentInterface> Interfaces;  // omit empty

  // Protocol when it is not empty (blanks count), else Kind.
  const std::string& ProtocolOrKind() const;

  bool operator==(const Target&) const = default;
};

struct TopologyNode {
  std::string ID;
  std::string Name;
  std::string Template;
  std::string Icon;  // omit empty
  std::int64_t Left = 0;
  std::int64_t Top = 0;
  bool Running = false;

  bool operator==(const TopologyNode&) const = default;
};

struct TopologyNetwork {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Icon;     // omit empty
  bool Hidden = false;  // omit empty
  std::int64_t Left = 0;
  std::int64_t Top = 0;

  bool operator==(const TopologyNetwork&) const = default;
};

struct TopologyLink {
  std::string NodeID;
  std::string NetworkID;

  bool operator==(const TopologyLink&) const = default;
};

struct Lab {
  std::string ID;  // omit empty
  std::string Name;
  std::int64_t NodeCount = 0;
  std::int64_t RunningCount = 0;
  bool TopologyAvailable = false;
  bool LayoutAvailable = false;
  std::vector<std::string> FolderSegments;  // omit empty
  std::string FolderPath;                   // omit empty
  bool ReadOnly = false;                    // omit empty
  std::string Source;                       // omit empty
  std::vector<TopologyNode> Nodes;          // omit empty
  std::vector<TopologyNetwork> Networks;    // omit empty
  std::vector<TopologyLink> Links;          // omit empty

  bool operator==(const Lab&) const = default;
};

struct RoutedRoute {
  std::string DeviceID;
  std::string EdgeDeviceID;
  std::int64_t EdgeInterfaceID = 0;
  std::string Address;
  std::string Prefix;

  bool operator==(const RoutedRoute&) const = default;
};

struct Session {
  std::string Server;
  std::string Username;
  std::string Token;
  std::int64_t ExpiresAt = 0;
  NullableList<Target> Targets;
  NullableList<Lab> Labs;

  bool operator==(const Session&) const = default;
};

struct sessionResponse {
  bool OK = false;
  std::string Username;
  std::string Token;
  std::int64_t ExpiresAt = 0;
  NullableList<Target> Targets;
  NullableList<Lab> Labs;
  std::string Error;

  bool operator==(const sessionResponse&) const = default;
};

struct labResponse {
  bool OK = false;
  kst::Lab Lab;
  std::string Error;

  bool operator==(const labResponse&) const = default;
};

struct routedResponse {
  bool OK = false;
  std::optional<RoutedRoute> Route;  // omit empty
  std::vector<RoutedRoute> Routes;   // omit empty
  NullableList<Target> Targets;      // omit empty
  bool Removed = false;              // omit empty
  std::string Error;                 // omit empty

  bool operator==(const routedResponse&) const = default;
};

struct credentialInput {
  std::string Username;
  std::string Password;

  bool operator==(const credentialInput&) const = default;
};

// The relay's first reply on a tunnel.
struct readyMessage {
  std::string Type;
  std::int64_t ExpiresAt = 0;
  std::string Code;

  bool operator==(const readyMessage&) const = default;
};

// The result most commands print with --json; every field but OK is left
// out when empty.
struct commandResponse {
  bool OK = false;
  std::string Server;
  std::string Username;
  std::int64_t ExpiresAt = 0;
  std::vector<Target> Targets;
  std::vector<kst::Lab> Labs;
  std::optional<kst::Lab> Lab;
  bool Revoked = false;
  std::string Version;
  std::string Status;
  std::int64_t Port = 0;
  std::string TargetID;
  std::string Protocol;
  std::int64_t LatencyMS = 0;
  std::int64_t TargetCount = 0;
  std::int64_t LabCount = 0;

  bool operator==(const commandResponse&) const = default;
};

// The first target whose ID equals id byte for byte, or null.
const Target* findTarget(const std::vector<Target>& targets,
                         std::string_view id);
const Target* findTarget(const NullableList<Target>& targets,
                         std::string_view id);

// How a record is written.
struct JsonFormat {
  bool indent = false;     // two blanks per level, as the session file
  bool escapeHTML = true;  // false for command output
};

std::string encodeJSON(const Session& v, JsonFormat f);
std::string encodeJSON(const commandResponse& v, JsonFormat f);
std::string encodeJSON(const routedResponse& v, JsonFormat f);
std::string encodeJSON(const Lab& v, JsonFormat f);
std::string encodeJSON(const Target& v, JsonFormat f);
// Records the program only reads can be written too, so that tests and the
// fuzz targets can check reading against writing.
std::string encodeJSON(const sessionResponse& v, JsonFormat f);
std::string encodeJSON(const labResponse& v, JsonFormat f);
std::string encodeJSON(const credentialInput& v, JsonFormat f);
std::string encodeJSON(const readyMessage& v, JsonFormat f);

// Whole-buffer decoding: exactly one JSON value and nothing but white space
// after it. Decodes into *out as it stands (callers pass a fresh record).
bool decodeJSON(std::string_view text, Session* out);
bool decodeJSON(std::string_view text, readyMessage* out);
bool decodeJSON(std::string_view text, sessionResponse* out);
bool decodeJSON(std::string_view text, labResponse* out);
bool decodeJSON(std::string_view text, routedResponse* out);
bool decodeJSON(std::string_view text, credentialInput* out);

// Streaming decoding of the first JSON value of a byte stream: feed chunks
// until it reports done (whatever follows is not looked at) or failed.
class JsonReader;
class JsonStream {
 public:
  using State = Progress;
  // limit > 0: the value must be complete within that many bytes.
  JsonStream(sessionResponse* out, std::size_t limit = 0);
  JsonStream(labResponse* out, std::size_t limit = 0);
  JsonStream(routedResponse* out, std::size_t limit = 0);
  JsonStream(credentialInput* out, std::size_t limit = 0);
  JsonStream(Session* out, std::size_t limit = 0);
  JsonStream(readyMessage* out, std::size_t limit = 0);
  ~JsonStream();
  JsonStream(const JsonStream&) = delete;
  JsonStream& operator=(const JsonStream&) = delete;

  State feed(std::string_view chunk);
  // The stream ended: done when a whole value was read, else failed.
  State finish();
  State state() const;

 private:
  std::unique_ptr<JsonReader> reader_;
};

}  // namespace kst
