// Test helpers: run the built binary with captured output, and a scratch
// HOME/TMPDIR per test.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kst::test {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

struct RunOptions {
  std::string input;                          // written to stdin, then closed
  std::map<std::string, std::string> env;     // set on top of a clean base
  std::vector<std::string> unset;             // removed from the base
  double timeoutSeconds = 60;                 // killed after this
};

// Runs the kst-connect binary with args. The base environment is PATH only,
// plus what options.env adds.
RunResult runBinary(const std::vector<std::string>& args,
                    const RunOptions& options = {});

// Runs any program the same way (argv[0] is looked up on PATH).
RunResult runProgram(const std::vector<std::string>& argv,
                     const RunOptions& options = {});

// A fresh directory removed (recursively) when the object goes away.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);

}  // namespace kst::test
