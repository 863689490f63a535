// Alice's `quorin` on one core and Bob's on another, the cores contacts of
// each other's user and linked over loopback TCP: the same checks as on one
// core (but the third peer's), in order on one setup.
#include <gtest/gtest.h>

#include "two_cores.hpp"

namespace sync_e2e {
namespace {

TwoCoreWorld* world = nullptr;

class TwoCores : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new TwoCoreWorld();
    world->set_up();
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(world && world->ready) << "the setup failed"; }
  Pair& pair() { return *world->pair; }
};

TEST_F(TwoCores, ASharedDiscussionArrivesWhole) { pair().shared_discussion_arrives(); }

TEST_F(TwoCores, AnUnsharedDiscussionNeverArrives) { pair().unshared_discussion_stays(); }

TEST_F(TwoCores, TenQuickEditsArriveInAtMostAPullEach) { pair().quick_edits_arrive_in_few_pulls(); }

TEST_F(TwoCores, ARestartResumesFromTheStoredCursor) { pair().restart_resumes_from_the_cursor(); }

TEST_F(TwoCores, ATreePastFiveMebibytesArrivesInPages) { pair().large_tree_arrives_in_pages(); }

TEST_F(TwoCores, AForumBothFollowCrosses) {
  pair().forum_posts_and_comments_cross();
}

TEST_F(TwoCores, AttachedFilesCross) { pair().attached_files_cross(); }

}  // namespace
}  // namespace sync_e2e
