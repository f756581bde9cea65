// The tests' environment: the work folder and the loopback port base.
#include "support/test_env.h"

#include <cstdlib>
#include <filesystem>

namespace fleet::test {

std::string workDir() {
  const char* dir = std::getenv("FLEET_TEST_WORK_DIR");
  std::string path =
      dir && *dir ? dir : (std::filesystem::temp_directory_path() / "fleet-test").string();
  std::filesystem::create_directories(path);
  return path;
}

int portBase() {
  const char* base = std::getenv("FLEET_TEST_PORT_BASE");
  return base && *base ? std::atoi(base) : 15200;
}

}  // namespace fleet::test
