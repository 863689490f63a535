// The byte budget of the picture sizes: what does not fit waits, what can
// never fit is refused at once, and takers are served in arrival order.
#include <gtest/gtest.h>

#include <thread>

#include "files/memory_budget.hpp"

namespace files {
namespace {

// Waits for the budget to show `n` takers waiting.
void until_waiting(MemoryBudget& budget, uint64_t n) {
  while (budget.waiting() != n) std::this_thread::yield();
}

TEST(MemoryBudgetTest, MoreThanTheWholeIsRefusedAtOnce) {
  MemoryBudget budget(10);
  EXPECT_FALSE(budget.take(11));
  EXPECT_EQ(budget.taken(), 0u);
  {
    MemoryBudget::Hold all(budget, 10);
    EXPECT_TRUE(all);
    EXPECT_EQ(budget.taken(), 10u);
  }
  EXPECT_EQ(budget.taken(), 0u);
  MemoryBudget::Hold too_much(budget, 11);
  EXPECT_FALSE(too_much);
}

TEST(MemoryBudgetTest, ALargeTakerIsNotPassedBySmallOnes) {
  MemoryBudget budget(10);
  ASSERT_TRUE(budget.take(6));
  std::thread large([&] { budget.take(6); });
  until_waiting(budget, 1);
  // One byte would fit beside the six taken, but the large taker came first.
  std::thread small([&] { budget.take(1); });
  until_waiting(budget, 2);
  EXPECT_EQ(budget.taken(), 6u);
  budget.give(6);
  large.join();
  small.join();
  EXPECT_EQ(budget.taken(), 7u);
  EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace
}  // namespace files
