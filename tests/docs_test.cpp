// The user documentation against the program: README.md and the man page
// name every command and flag, show the usage text and version the program
// prints, and the man page renders without warnings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_config.h"
#include "support.h"

namespace kst {
namespace {

const std::string kReadme = std::string(KST_SOURCE_DIR) + "/README.md";
const std::string kManPage = std::string(KST_SOURCE_DIR) + "/doc/kst-connect.1";

// The man page as a reader sees its words: roff's escaped minus signs
// become dashes, and font changes and zero-width marks disappear.
std::string plainRoff(const std::string& roff) {
  std::string out;
  for (std::size_t i = 0; i < roff.size(); ++i) {
    if (roff[i] != '\\' || i + 1 == roff.size()) {
      out += roff[i];
      continue;
    }
    const char next = roff[i + 1];
    if (next == '-') {
      out += '-';
      ++i;
    } else if (next == 'f' && i + 2 < roff.size()) {
      i += 2;
    } else if (next == '&' || next == 'c') {
      ++i;
    } else {
      out += roff[i];
    }
  }
  return out;
}

bool wordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// Whether phrase occurs with no word character directly before or after
// it, so "--lab" is not found inside "--labs" and "lab" not inside "labs".
bool mentions(const std::string& text, const std::string& phrase) {
  for (std::size_t at = text.find(phrase); at != std::string::npos;
       at = text.find(phrase, at + 1)) {
    const std::size_t end = at + phrase.size();
    if ((at == 0 || !wordChar(text[at - 1])) &&
        (end == text.size() || !wordChar(text[end]))) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(DocsTest, NameEveryCommandAndFlag) {
  // clang-format off
  const std::string phrases[] = {
      "kst-connect login",          "kst-connect targets",
      "kst-connect lab",            "kst-connect probe",
      "kst-connect doctor",         "kst-connect guide",
      "kst-connect management set", "kst-connect routed list",
      "kst-connect routed set",     "kst-connect routed remove",
      "kst-connect open",           "kst-connect revoke",
      "kst-connect version",        "kst-connect status",
      "--server",
      "--json",                     "--lab",
      "--target",                   "--client",
      "--client-path",              "--address",
      "--edge",                     "--interface",
      "--prefix",                   "kst-connect console",
      "--log",                      "--escape",
      "--reconnect",                "--keepalive",
  };
  // clang-format on
  const struct {
    std::string path;
    std::string text;
  } docs[] = {
      {kReadme, test::readFile(kReadme)},
      {kManPage, plainRoff(test::readFile(kManPage))},
  };
  for (const auto& doc : docs) {
    ASSERT_FALSE(doc.text.empty()) << doc.path;
    for (const std::string& phrase : phrases) {
      EXPECT_TRUE(mentions(doc.text, phrase)) << doc.path << ": " << phrase;
    }
  }
}

TEST(DocsTest, ReadmeShowsTheUsageText) {
  const test::RunResult run = test::runBinary({});
  ASSERT_EQ(run.status, 2);
  const std::vector<std::string> readme = lines(test::readFile(kReadme));
  for (const std::string& line : lines(run.out)) {
    // The login line carries the default broker URL of this build.
    if (line.empty() || line.starts_with("  kst-connect login --server ")) {
      continue;
    }
    SCOPED_TRACE(line);
    EXPECT_NE(std::find(readme.begin(), readme.end(), line), readme.end());
  }
}

TEST(DocsTest, ManPageHeaderNamesThisVersion) {
  const std::string header = lines(test::readFile(kManPage)).at(0);
  EXPECT_TRUE(header.starts_with(".TH KST\\-CONNECT 1 ")) << header;
  EXPECT_TRUE(mentions(header, std::string("kst-connect ") + kVersion))
      << header;
}

TEST(DocsTest, ManPageRendersWithoutWarnings) {
  test::RunResult run;
  try {
    run = test::runProgram({"groff", "-man", "-Tutf8", "-ww", kManPage});
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "groff is not installed: " << e.what();
  }
  if (run.status == 127 && run.out.empty()) {
    GTEST_SKIP() << "groff is not installed";
  }
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(run.out.empty());
}

}  // namespace
}  // namespace kst
