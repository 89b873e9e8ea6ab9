// The include rule of src/layers.txt, checked over the tree: every include
// of a project header is written from src/ and points along an allowed
// arrow, and every folder has its line in the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace kst {
namespace {

namespace fs = std::filesystem;

using LayerTable = std::map<std::string, std::set<std::string>>;

// The table's lines "folder: allowed folders...", comments and blank lines
// skipped.
LayerTable readLayerTable(const std::string& text) {
  LayerTable table;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t colon = line.find(':');
    if (line.empty() || line[0] == '#' || colon == std::string::npos) continue;
    std::set<std::string>& allowed = table[line.substr(0, colon)];
    std::istringstream words(line.substr(colon + 1));
    for (std::string word; words >> word;) allowed.insert(word);
  }
  return table;
}

// The folder a path under src/ belongs to; "" for src/'s top.
std::string layerOf(const std::string& fromSrc) {
  const std::size_t slash = fromSrc.find('/');
  return slash == std::string::npos ? "" : fromSrc.substr(0, slash);
}

// Every breach of table under srcDir, one line each: "src/FILE:LINE: why".
std::vector<std::string> layerBreaches(const fs::path& srcDir,
                                       const LayerTable& table) {
  std::vector<std::string> breaches;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(srcDir)) {
    if (entry.is_directory()) {
      const std::string folder = fs::relative(entry.path(), srcDir).string();
      if (folder.find('/') == std::string::npos && !table.count(folder)) {
        breaches.push_back("src/" + folder +
                           "/: a folder without a line in src/layers.txt");
      }
    } else if (entry.is_regular_file()) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  const std::string directive = "#include \"";
  for (const fs::path& file : files) {
    const std::string name = fs::relative(file, srcDir).generic_string();
    const std::string from = layerOf(name);
    std::ifstream in(file);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      if (line.rfind(directive, 0) != 0) continue;
      const std::size_t end = line.find('"', directive.size());
      if (end == std::string::npos) continue;
      const std::string target =
          line.substr(directive.size(), end - directive.size());
      // Made by the build from src/build_config.h.in.
      if (target == "build_config.h") continue;
      const std::string where = "src/" + name + ":" + std::to_string(number);
      if (!fs::exists(srcDir / target)) {
        breaches.push_back(where + ": \"" + target +
                           "\" is not a path from src/");
        continue;
      }
      const std::string to = layerOf(target);
      if (to == from || from.empty()) continue;
      const auto allowed = table.find(from);
      if (to.empty() ||
          (allowed != table.end() && !allowed->second.count(to))) {
        breaches.push_back(where + ": " + (from + " may not include ") +
                           (to.empty() ? "src/'s top" : to) + " (\"" + target +
                           "\")");
      }
    }
  }
  return breaches;
}

TEST(LayersTest, TheTreeKeepsTheTable) {
  const fs::path src = fs::path(KST_SOURCE_DIR) / "src";
  const LayerTable table =
      readLayerTable(test::readFile((src / "layers.txt").string()));
  ASSERT_TRUE(table.count("base"));
  std::string report;
  for (const std::string& breach : layerBreaches(src, table)) {
    report += breach + "\n";
  }
  EXPECT_EQ(report, "");
}

// The check itself, on a small tree with one of each fault.
TEST(LayersTest, NamesEachBreachWithItsFileAndLine) {
  test::TempDir dir;
  const fs::path src = fs::path(dir.path) / "src";
  for (const char* folder : {"base", "cli", "extra"}) {
    fs::create_directories(src / folder);
  }
  test::writeFile((src / "base/text.h").string(), "#pragma once\n");
  test::writeFile((src / "entry.h").string(), "#pragma once\n");
  test::writeFile((src / "cli/output.h").string(),
                  "#pragma once\n\n#include <string>\n"
                  "#include \"base/text.h\"\n#include \"output.h\"\n");
  test::writeFile((src / "base/text.cpp").string(),
                  "#include \"base/text.h\"\n"
                  "#include \"build_config.h\"\n\n"
                  "#include \"cli/output.h\"\n#include \"entry.h\"\n");
  test::writeFile((src / "main.cpp").string(),
                  "#include \"cli/output.h\"\n#include \"entry.h\"\n");
  const LayerTable table = readLayerTable("# a comment\ncli: base\nbase:\n");
  EXPECT_EQ(layerBreaches(src, table),
            (std::vector<std::string>{
                "src/extra/: a folder without a line in src/layers.txt",
                "src/base/text.cpp:4: base may not include cli "
                "(\"cli/output.h\")",
                "src/base/text.cpp:5: base may not include src/'s top "
                "(\"entry.h\")",
                "src/cli/output.h:5: \"output.h\" is not a path from src/",
            }));
}

}  // namespace
}  // namespace kst
