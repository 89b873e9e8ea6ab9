#include <csignal>
#include <string>
#include <vector>

#include "entry.h"

int main(int argc, char** argv) {
  // A closed pipe or socket must surface as a write error, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return kst::runCommand(args);
}
