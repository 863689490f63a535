/*
 * Makes one core and frees it.
 */
#include <gtest/gtest.h>

#include "core.h"

TEST(Smoke, CoreCreates) {
  sorv_core_ctx* core = sorv_core_new();
  // A null core ends the test before the free.
  ASSERT_NE(core, nullptr);
  sorv_core_free(core);
}
