// --help and --version, and the settings table that the usage, the man page and the README
// all list.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/usage.h"
#include "support/process.h"
#include "support/test_env.h"

namespace fleet::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string and no error, so a wrong path shows up in the
// callers as a text that is not found.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Usage, HelpAndVersionPrintAndExitZeroWhileOtherArgumentsAreIgnored) {
  const fs::path dir = fs::path(test::workDir()) / ("usage-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // An empty fleet: the rows without an expected output start with no units, which is the length 0
  // they wait for below.
  std::ofstream(dir / "input.json") << "[]\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;  // empty: the program runs as without arguments
  } cases[] = {
      {{"--help"}, usageText()},
      {{"-h"}, usageText()},
      {{"--version"}, versionText()},
      {{"--unknown", "--version"}, versionText()},
      {{"--unknown"}, ""},
      {{"help", "-v", "x"}, ""},
  };
  for (const auto& c : cases) {
    test::ProcessOptions options;
    options.args = c.args;
    options.workDir = dir.string();
    options.env = {{"CREDENTIALS_FILE_LOCATION", std::nullopt}};
    if (!c.out.empty()) {
      options.timeLimit = 10s;
      auto result = test::runProcess(FLEET_BINARY, options);
      EXPECT_TRUE(result.exited) << c.args[0];
      EXPECT_EQ(result.exitCode, 0) << c.args[0];
      EXPECT_EQ(result.out, c.out);
      EXPECT_EQ(result.err, "");
      continue;
    }
    test::Process program(FLEET_BINARY, options);
    // The result is kept and checked only after the stop, so that a program that never got this
    // far is still signalled and waited for, and its error output is there for the message.
    const bool ran = program.waitFor(test::Stream::Err, "Client credentials length 0\n", 10s);
    program.signal(SIGTERM);
    auto result = program.wait(5s);
    EXPECT_TRUE(ran) << c.args[0] << ": " << result.err;
    EXPECT_EQ(result.err.find("Usage"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
  fs::remove_all(dir);
}

TEST(Usage, VersionIsTheProjectsAndTheManPageCarriesIt) {
  const std::string version = versionText();
  ASSERT_EQ(version.rfind("fleetload ", 0), 0u);
  ASSERT_EQ(version.back(), '\n');
  // The prefix is 10 characters and the newline 1: fleetload 1.2.3 with its newline is 16 long, so
  // 16 - 11 = 5 characters from position 10 give 1.2.3. The assertions above ensure at least 11
  // characters; with fewer the length would wrap around.
  const std::string number = version.substr(10, version.size() - 11);
  // The space after the number, like the closing quote in the man page check, keeps 1.2 from
  // matching 1.2.3.
  EXPECT_NE(readFile(fs::path(FLEET_SOURCE_DIR) / "CMakeLists.txt")
                .find("project(fleetload VERSION " + number + " "),
            std::string::npos)
      << number;
  EXPECT_NE(readFile(fs::path(FLEET_SOURCE_DIR) / "docs" / "fleetload.1")
                .find("\"fleetload " + number + "\""),
            std::string::npos);
}

TEST(Usage, EverySettingIsInTheHelpTheManPageAndTheReadme) {
  const std::string help = usageText();
  const std::string man = readFile(fs::path(FLEET_SOURCE_DIR) / "docs" / "fleetload.1");
  const std::string readme = readFile(fs::path(FLEET_SOURCE_DIR) / "README.md");
  ASSERT_FALSE(man.empty());
  for (const Setting& s : settingsTable()) {
    const std::string name(s.name);
    // The spaces around the name make it match as a whole word, so a setting whose name begins
    // another's is not found in the longer one's line.
    EXPECT_NE(help.find("  " + name + " "), std::string::npos) << name;
    EXPECT_NE(help.find("[default: " + std::string(s.defaultValue) + "]"), std::string::npos)
        << name;
    EXPECT_NE(man.find(".B " + name + "\n"), std::string::npos) << name << " in the man page";
    EXPECT_NE(readme.find("| `" + name + "` |"), std::string::npos) << name << " in the README";
  }
  // No line of the usage runs past the terminal's usual width.
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 88u) << line;
}

}  // namespace
}  // namespace fleet::config
