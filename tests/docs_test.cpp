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
#include "cli/flags.h"
#include "commands/command_table.h"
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

// Every word of the command table (the hidden ones too), with its
// subcommands, and every flag each declares: a command added to the table
// cannot be left out of either document.
std::vector<std::string> commandPhrases() {
  std::vector<std::string> out;
  FlagStorage storage;
  auto addFlags = [&](const CommandEntry& c, const std::string& sub) {
    if (c.flags == nullptr) return;
    if (auto set = c.flags(sub, &storage)) {
      for (const Flag& f : set->flags) out.push_back("--" + f.name);
    }
  };
  for (const CommandEntry& c : commandTable()) {
    const std::string word = std::string("kst-connect ") + c.word;
    if (c.subcommands.empty()) {
      out.push_back(word);
      addFlags(c, "");
    }
    for (const Word& sub : c.subcommands) {
      out.push_back(word + " " + sub.value);
      addFlags(c, sub.value);
    }
  }
  // version reads its one flag by hand.
  out.push_back("--json");
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

TEST(DocsTest, NameEveryCommandAndFlag) {
  const std::vector<std::string> phrases = commandPhrases();
  // The table itself, as the documents know it.
  for (const char* known : {"kst-connect open", "kst-connect ssh-config",
                            "kst-connect routed remove", "--client-path"}) {
    EXPECT_NE(std::find(phrases.begin(), phrases.end(), known), phrases.end())
        << known;
  }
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
