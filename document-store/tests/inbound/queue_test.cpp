// Per-root turns of the inbound path, seen through a verifier that blocks
// until the test lets each call go.
#include <chrono>
#include <thread>

#include "inbound_support.hpp"

namespace inbound_test {
namespace {

using namespace std::chrono_literals;

// Blocks every call until released; records which record each call was for
// and how many calls ran at once.
class GateVerifier final : public store::Verifier {
 public:
  store::VerifyOutcome verify(const Id32& hash, const store::Signature&, ByteView, ByteView) override {
    std::unique_lock l(mu_);
    entered_.push_back(hash);
    ++inside_;
    max_inside_ = std::max(max_inside_, inside_);
    cv_.notify_all();
    cv_.wait(l, [&] { return released_ > 0; });
    --released_;
    --inside_;
    return store::VerifyOutcome::Valid;
  }
  // Waits until `n` calls have entered; false after two seconds.
  bool wait_entered(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 2s, [&] { return entered_.size() >= n; });
  }
  void release(int n = 1) {
    std::lock_guard l(mu_);
    released_ += n;
    cv_.notify_all();
  }
  std::vector<Id32> entered() {
    std::lock_guard l(mu_);
    return entered_;
  }
  int max_inside() {
    std::lock_guard l(mu_);
    return max_inside_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Id32> entered_;
  int inside_ = 0, max_inside_ = 0, released_ = 0;
};

bool wait_for(const std::function<bool()>& cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(InjectQueues, OneRootIsServedInArrivalOrderWithoutOverlap) {
  Node b;
  auto gate = std::make_shared<GateVerifier>();
  b.store.with_verifier(gate);
  const Id32 root = id_of(0x40);
  std::vector<Envelope> edits;
  for (uint64_t t : {3000, 1000, 2000}) {
    edits.push_back(envelope_of(edit_record(root, root, 1, t, M({{"$set", M({{"v", U(t)}})}})), {uid_of(1)}));
  }
  std::vector<std::thread> threads;
  std::vector<std::string> answers(3);
  for (size_t i = 0; i < edits.size(); ++i) {
    threads.emplace_back([&, i] { answers[i] = outcome_text(b.inject(edits[i])); });
    // Each caller is queued (or working) before the next one asks.
    if (i == 0) {
      ASSERT_TRUE(gate->wait_entered(1));
    } else {
      ASSERT_TRUE(wait_for([&] { return b.store.root_waiters(root) == i; }));
    }
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(gate->wait_entered(static_cast<size_t>(i + 1)));
    std::this_thread::sleep_for(20ms);  // a second caller would enter meanwhile
    EXPECT_EQ(gate->entered().size(), static_cast<size_t>(i + 1));
    gate->release();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(gate->max_inside(), 1);
  const std::vector<Id32> expected{edits[0].hash, edits[1].hash, edits[2].hash};
  EXPECT_EQ(gate->entered(), expected);
  for (const auto& a : answers) EXPECT_EQ(a, "Rejected(edit references unknown root " + hex(root) + ")");
}

TEST(InjectQueues, DifferentRootsOverlap) {
  Node b;
  auto gate = std::make_shared<GateVerifier>();
  b.store.with_verifier(gate);
  const Envelope one = envelope_of(genesis_record(1, 1000), {uid_of(1)});
  const Envelope two = envelope_of(genesis_record(2, 1000), {uid_of(2)});
  std::string a1, a2;
  std::thread t1([&] { a1 = outcome_text(b.inject(one)); });
  std::thread t2([&] { a2 = outcome_text(b.inject(two)); });
  // Both are inside the verifier at once before either is let go.
  EXPECT_TRUE(gate->wait_entered(2));
  EXPECT_EQ(gate->max_inside(), 2);
  gate->release(2);
  t1.join();
  t2.join();
  EXPECT_EQ(a1, "Accepted");
  EXPECT_EQ(a2, "Accepted");
}

}  // namespace
}  // namespace inbound_test
