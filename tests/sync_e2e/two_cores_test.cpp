#include <gtest/gtest.h>
TEST(TwoCores, Placeholder) {}
