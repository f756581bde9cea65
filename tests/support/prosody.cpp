// The Prosody fixture: the shared test server's settings, private instances, and accounts.
#include "support/prosody.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "support/test_env.h"

// Starts and stops Prosody servers through a shell script, writes their account files and finds
// their process ids. The shared server is only looked up here, through static methods that derive
// its paths from the work folder, while a PrivateProsody runs the script to start its server in
// the constructor and to stop it in the destructor. Both use the same helpers:
// writeProsodyAccount() puts accounts straight into the data folder, and serverPid() checks the
// pid file against /proc.
extern char** environ;

namespace fleet::test {
namespace {

namespace fs = std::filesystem;

// Changes only A to Z, whatever the locale, so the bytes of UTF-8 characters pass through
// untouched.
std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Prosody's file-name encoding: every byte but an ASCII letter or digit as %xx.
std::string encodeName(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Builds a double-quoted Lua string literal: the password a"b\c is written as "a\"b\\c".
std::string luaQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::string script() {
  return std::string(FLEET_SOURCE_DIR) + "/scripts/prosody.sh";
}

// Runs scripts/prosody.sh with `args`; true when it exits with status 0.
bool runScript(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> all{"/bin/bash", script()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // This process's environment with `env` in place of the variables it names.
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // Inherited entries that env replaces are left out before the new ones are appended, because a
    // block with the same name twice leaves it open which value the script sees.
    if (!env.contains(entry.substr(0, entry.find('=')))) entries.push_back(entry);
  }
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = -1;
  if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The pid recorded for the server in `dir`, while that process is still this directory's
// live Prosody; else -1.
int serverPid(const std::string& dir) {
  std::error_code ec;
  // The path is resolved first because the check below looks for the real config path in the
  // process's command line. That check is what rejects a stale pid file whose number now belongs
  // to another program.
  fs::path real = fs::canonical(dir, ec);
  if (ec) return -1;
  std::ifstream pidFile(real / "prosody.pid");
  int pid = -1;
  if (!(pidFile >> pid) || pid <= 0) return -1;
  std::ifstream cmdFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::string cmd((std::istreambuf_iterator<char>(cmdFile)), std::istreambuf_iterator<char>());
  if (cmd.find((real / "prosody.cfg.lua").string()) == std::string::npos) return -1;
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The program name in stat stands in parentheses and may itself contain one, so the search runs
  // from the end. In "4121 (lua) Z 1" the last ')' is followed by the state Z, a zombie, which
  // counts as not running.
  auto close = stat.rfind(')');
  if (close == std::string::npos || stat.compare(close, 3, ") Z") == 0) return -1;
  return pid;
}

}  // namespace

bool writeProsodyAccount(const std::string& serverDir, const std::string& host,
                         const std::string& user, const std::string& password) {
  if (user.empty() || host.empty()) return false;
  fs::path accounts = fs::path(serverDir) / "data" / encodeName(lowerAscii(host)) / "accounts";
  std::error_code ec;
  fs::create_directories(accounts, ec);
  if (ec) return false;
  fs::path file = accounts / (encodeName(lowerAscii(user)) + ".dat");
  fs::path tmp = file;
  // The temporary file sits in the same folder so that rename() can replace the account in one
  // step, and a reader finds either the old file or the new one. The pid keeps parallel test
  // processes off each other's temporary file.
  tmp += ".tmp" + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << "return {\n\t[\"password\"] = " << luaQuote(password) << ";\n};\n";
    if (!out.flush()) return false;
  }
  fs::rename(tmp, file, ec);
  return !ec;
}

std::string Prosody::dir() {
  return workDir() + "/prosody";
}
int Prosody::port() {
  return portBase();
}
std::string Prosody::caFile() {
  return dir() + "/ca.pem";
}
std::string Prosody::caDir() {
  return dir() + "/ca-dir";
}
int Prosody::pid() {
  return serverPid(dir());
}

bool Prosody::createAccount(const std::string& host, const std::string& user,
                            const std::string& password) {
  return writeProsodyAccount(dir(), host, user, password);
}

// The pid separates processes and the atomic counter separates calls and threads within one: the
// first call with "Bot" in process 4121 gives bot-4121-1.
std::string Prosody::uniqueName(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  std::ostringstream name;
  name << lowerAscii(std::string(prefix)) << '-' << getpid() << '-' << ++counter;
  return name.str();
}

// This changes the whole process's environment, which programs started later inherit too. Call it
// before other threads read the environment.
void Prosody::trustTestCa() {
  setenv("SSL_CERT_FILE", caFile().c_str(), 1);
  setenv("SSL_CERT_DIR", caDir().c_str(), 1);
}

PrivateProsody::PrivateProsody(const std::string& name, int port,
                               std::map<std::string, std::string> env)
    : dir_(workDir() + "/" + name), port_(port), env_(std::move(env)) {
  // A failed start does not throw; the caller has to check started().
  start();
}

PrivateProsody::~PrivateProsody() {
  stop();
}

int PrivateProsody::pid() const {
  return serverPid(dir_);
}

bool PrivateProsody::createAccount(const std::string& host, const std::string& user,
                                   const std::string& password) const {
  return writeProsodyAccount(dir_, host, user, password);
}

bool PrivateProsody::start() {
  started_ = runScript({"start", dir_, std::to_string(port_)}, env_);
  return started_;
}

bool PrivateProsody::stop() {
  // Cleared before the script runs, so started() is false even if stopping fails. dir_, port_ and
  // env_ are kept, and a later start() brings up the server with the same settings.
  started_ = false;
  return runScript({"stop", dir_});
}

std::vector<std::string> commanderArgs(const std::string& jid, const std::string& password,
                                       int port, const std::string& caFile) {
  return {std::string(FLEET_SOURCE_DIR) + "/tests/support/commander.py",
          "--jid",
          jid,
          "--password",
          password,
          "--host",
          "127.0.0.1",
          "--port",
          std::to_string(port),
          "--ca",
          caFile};
}

}  // namespace fleet::test
