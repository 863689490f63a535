// Wiping secrets (seeds, private keys, shared secrets) from memory.
#pragma once

#include <cstddef>

// Wipes memory the compiler may not optimise away.
void sorv_zeroize(void* p, size_t len);
