/*
 * Gives the tests the core binary's path, fixed at build time.
 */
#include "../tests/core_binary.h"

namespace sorvtest {

const char* core_binary_path() { return SORV_CORE_BINARY; }

}  // namespace sorvtest
