// ssh-config: an OpenSSH Host block for every running target that
// `open --client auto` would reach with ssh, each relayed through
// `open --client stdio` and keyed in known_hosts by target, not by port.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/flags.h"
#include "session/records.h"

namespace kst {

inline constexpr const char* kDefaultSshHostPrefix = "kst-";

// One Host block.
struct SshHost {
  std::string host;          // what the user types: prefix + node label
  std::string hostName;      // the target ID
  std::string hostKeyAlias;  // prefix + target ID, the known_hosts key
  std::string proxyCommand;
  std::string targetID;
  std::string name;  // the node name as the broker listed it
};

struct SshHostPlan {
  std::vector<SshHost> hosts;
  // IDs of ssh targets left out because the ID cannot travel through an
  // ssh configuration and a shell unharmed.
  std::vector<std::string> skipped;
};

// Nothing when the prefix holds only letters, digits, "-", "_" and "." and
// does not begin with "-", else "ssh host prefix %q ...".
Status checkSshHostPrefix(const std::string& prefix);

// The Host blocks for targets, in list order. program is the absolute path
// of this program, written into each ProxyCommand. Fails when the prefix
// holds anything but letters, digits, "-", "_" and ".", or when program
// holds a control character.
Status planSshHosts(const std::vector<Target>& targets,
                    const std::string& prefix, const std::string& program,
                    SshHostPlan* out);

// The blocks as ssh_config text, one blank line between blocks; a comment
// names each skipped target.
std::string sshConfigText(const SshHostPlan& plan);

// {"ok":true,"hosts":[...],"skipped":[...]} on one line (empty lists left
// out), < > & unescaped like every command's output.
std::string sshConfigJSON(const SshHostPlan& plan);

// Refreshes the session at sessionPath and prints its ssh Host blocks.
Status sshConfigCommand(const std::vector<std::string>& args,
                        const std::string& sessionPath);

struct SshConfigOptions {
  std::string prefix;
  bool json = false;
};
FlagSet sshConfigFlags(SshConfigOptions* o);

}  // namespace kst
