/*
 * Clears memory through mbedtls, whose wipe the compiler does not optimise away.
 */
#include "platform.h"

#include <mbedtls/platform_util.h>

void sorv_zeroize(void* p, size_t len) { mbedtls_platform_zeroize(p, len); }
