// The ejabberd fixture: the shared test server's settings and its accounts.
#include "support/ejabberd.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "support/test_env.h"

namespace fleet::test {
namespace {

// An unset variable and one set to nothing both come back as "", so callers need just one empty()
// check before using their default.
std::string fromEnv(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : "";
}

}  // namespace

std::string Ejabberd::dir() {
  std::string d = fromEnv("FLEET_EJABBERD_DIR");
  return d.empty() ? workDir() + "/ejabberd" : d;
}

int Ejabberd::port() {
  std::string p = fromEnv("FLEET_EJABBERD_PORT");
  return p.empty() ? portBase() + 20 : std::atoi(p.c_str());
}

std::string Ejabberd::caFile() {
  return dir() + "/ca.pem";
}

std::string Ejabberd::caDir() {
  return dir() + "/ca-dir";
}

// Asks the control script for the pid and returns -1 if it cannot be run, prints nothing, exits
// with an error or prints no positive number.
int Ejabberd::pid() {
  const std::string command = "/bin/bash '" + std::string(FLEET_SOURCE_DIR) +
                              "/scripts/ejabberd.sh' pid '" + dir() + "' 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  if (!out) return -1;
  std::array<char, 32> buffer{};
  const bool read = std::fgets(buffer.data(), buffer.size(), out) != nullptr;
  // The stream is closed before any result is judged, so the child is reaped on the failure paths
  // too.
  const int status = pclose(out);
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  const int pid = std::atoi(buffer.data());
  return pid > 0 ? pid : -1;
}

EjabberdAccount Ejabberd::account(unsigned long n) {
  return {"unit" + std::to_string(n), "secret" + std::to_string(n)};
}

EjabberdAccount Ejabberd::uniqueAccount() {
  static std::atomic<unsigned long> counter{0};
  // Process 1234 gets 123400001 on its first call. Numbers stay apart between processes as long as
  // each takes fewer than 100000.
  return account(static_cast<unsigned long>(getpid()) * 100000 + ++counter);
}

void Ejabberd::trustTestCa() {
  setenv("SSL_CERT_FILE", caFile().c_str(), 1);
  setenv("SSL_CERT_DIR", caDir().c_str(), 1);
}

}  // namespace fleet::test
