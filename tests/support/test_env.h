// Where the test run keeps its files and which loopback ports its servers use.
#pragma once

#include <string>

namespace fleet::test {

// $FLEET_TEST_WORK_DIR, created if missing (a folder under /tmp when unset).
std::string workDir();

// $FLEET_TEST_PORT_BASE (15200 when unset).
int portBase();

}  // namespace fleet::test
