/*
 * Keeps a small text file beside the session file that records which port each target ID last
 * used. Loading is all or nothing: a file that cannot be read or parsed gives an empty list, not
 * an error. Saving merges the new ports with those on file and rewrites the whole text, under the
 * same limits that the parser enforces.
 */
#include "session/port_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "session/session_store.h"

namespace kst {

namespace {

constexpr std::size_t kFileLimit = 64 << 10;
constexpr std::size_t kIDLimit = 256;

std::string memoryPath(const std::string& sessionPath) {
  // "/a/b/s" gives "/a/b/" plus the name. Without a slash, npos + 1 wraps to 0 and the name stands
  // alone.
  return sessionPath.substr(0, sessionPath.rfind('/') + 1) + kPortMemoryName;
}

bool storableID(const std::string& id) {
  if (id.empty() || id.size() > kIDLimit) return false;
  return std::none_of(id.begin(), id.end(), [](char c) {
    // Tab and newline would break the line format. Without the cast, UTF-8 bytes could be negative
    // and fail as control characters.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// The whole file, or false when it is not a regular file of a sane size.
bool readBounded(const std::string& path, std::string* text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) <= kFileLimit;
  char buffer[4096];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text->append(buffer, static_cast<std::size_t>(n));
    // Checked again while reading, since the file can grow after fstat.
    ok = text->size() <= kFileLimit;
  }
  ::close(fd);
  return ok;
}

// "PORT<tab>ID" lines; any line that is not one spoils the whole file.
bool parseLines(const std::string& text, RememberedPorts* out) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t tab = line.find('\t');
    // At most five digits, so port cannot exceed 99999 before the range check below.
    if (tab == std::string::npos || tab == 0 || tab > 5) return false;
    int port = 0;
    for (std::size_t i = 0; i < tab; ++i) {
      if (line[i] < '0' || line[i] > '9') return false;
      port = port * 10 + (line[i] - '0');
    }
    const std::string id = line.substr(tab + 1);
    if (port < 1 || port > 65535 || !storableID(id)) return false;
    if (out->size() == kPortMemoryEntries) return false;
    out->emplace_back(id, port);
  }
  return true;
}

}  // namespace

RememberedPorts loadRememberedPorts(const std::string& sessionPath) {
  std::string text;
  RememberedPorts ports;
  if (!readBounded(memoryPath(sessionPath), &text) ||
      !parseLines(text, &ports)) {
    // Not ports, which may already hold the lines before the bad one.
    return {};
  }
  return ports;
}

int rememberedPort(const RememberedPorts& ports, const std::string& targetID) {
  for (const auto& [id, port] : ports) {
    if (id == targetID) return port;
  }
  return 0;
}

Status rememberPorts(const std::string& sessionPath, RememberedPorts used) {
  RememberedPorts all;
  auto keep = [&all](const std::string& id, int port) {
    if (!storableID(id) || port < 1 || port > 65535) return;
    // 0 can mean "not found" because no stored port is below 1.
    if (all.size() == kPortMemoryEntries || rememberedPort(all, id) != 0) {
      return;
    }
    all.emplace_back(id, port);
  };
  // New ports go first, so they win over the file and older entries drop out when the list is
  // full: with a:5000 used and a:4000, b:4001 on file, the result is a:5000, b:4001.
  for (const auto& [id, port] : used) keep(id, port);
  for (const auto& [id, port] : loadRememberedPorts(sessionPath)) {
    keep(id, port);
  }
  std::string text;
  for (const auto& [id, port] : all) {
    text += std::to_string(port) + "\t" + id + "\n";
  }
  return saveBesideSession(sessionPath, kPortMemoryName, text);
}

}  // namespace kst
