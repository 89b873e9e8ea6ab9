#include <csignal>
#include <string>
#include <vector>

#include "entry.h"
#include "platform/environment.h"
#include "platform/platform_io.h"
#include "session/broker.h"
#include "tunnel/tunnel.h"

int main(int argc, char** argv) {
  // The process holds a bearer token from its first command on.
  kst::disableCoreDumps();
  // A closed pipe or socket must surface as a write error, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  // Read once; everything below takes its settings from this record.
  const kst::Environment env = kst::readEnvironment();
  kst::initBrokerClient(env, kst::kBrokerTimeout);
  kst::initTunnelDialer(kst::kDialTimeout, kst::kReadyTimeout);
  std::vector<std::string> args(argv + 1, argv + argc);
  return kst::runCommand(args, env);
}
