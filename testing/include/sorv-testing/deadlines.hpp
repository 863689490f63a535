#pragma once

#include <chrono>

namespace sorv_test {

// A test's bound on a wait for a whole system (a program starting, the other
// side answering), stretched by the same SORV_TEST_DEADLINE_SCALE that gives
// the programs' own requests more time on a busy machine. Waits still end at
// the event; the bound only decides when a test gives up.
std::chrono::milliseconds scaled(std::chrono::milliseconds limit);

}  // namespace sorv_test
