// The routing table and searches of one engine, driven by hand.
#include <gtest/gtest.h>

#include "harness.h"

using namespace dhttest;

namespace {

// An id whose first byte is given and whose second byte tells nodes apart.
std::string NodeId(uint8_t first, int n) {
  // The number is spread over bytes 1 and 2, so n = 200 gives 0 and 200, and values up to 65535
  // stay distinct. The 1 in the last byte keeps NodeId(0, 0) apart from an own id of all zeros.
  std::string id = Id(0);
  id[0] = static_cast<char>(first);
  id[1] = static_cast<char>(n >> 8);
  id[2] = static_cast<char>(n & 0xff);
  id[31] = 1;
  return id;
}
// All nodes share one IP address and differ by port.
sockaddr_in Addr(int n) { return V4("10.3.0.1", static_cast<uint16_t>(1000 + n)); }

std::vector<dht_bucket*> Buckets(Harness& h) {
  std::vector<dht_bucket*> out;
  for (dht_bucket* b = h.e->buckets4; b; b = b->next) out.push_back(b);
  return out;
}

// Counts datagrams that contain the text, not its occurrences. Needles carry their length prefix,
// as in "4:ping", to match the encoded name.
int Count(Harness& h, const std::string& needle) {
  int n = 0;
  for (const Sent& s : h.sent) n += s.bytes.find(needle) != std::string::npos;
  return n;
}

TEST(DhtRouting, SplittingTheOwnBucketOf128Gives128And64AndAFullFarBucketOnlyCaches) {
  Harness h(0x00);  // own id all below 0x80
  // Confirm 2 inserts a node as one that has answered, so all 128 are good. Their first byte 0x80
  // puts them in the half away from the own id.
  for (int i = 0; i < 128; i++) ASSERT_NE(h.Insert(NodeId(0x80, i), Addr(i), 2), nullptr);
  ASSERT_EQ(Buckets(h).size(), 1u);
  // The 129th good node: the full own bucket has no dubious node, so it splits.
  EXPECT_EQ(h.Insert(NodeId(0x80, 128), Addr(128), 2), nullptr);
  std::vector<dht_bucket*> b = Buckets(h);
  ASSERT_EQ(b.size(), 2u);
  // The half with the own id gets half the capacity and is empty, as every node lies at 0x80 or
  // above; the other half keeps 128 and all its nodes.
  EXPECT_EQ(b[0]->max_count, 64);  // holds the own id
  EXPECT_EQ(b[0]->count, 0);
  EXPECT_EQ(b[1]->max_count, 128);
  EXPECT_EQ(b[1]->count, 128);
  EXPECT_EQ(static_cast<uint8_t>(b[1]->first[0]), 0x80);
  // The far bucket is full and does not hold the own id: the newcomer is
  // only its cached candidate.
  EXPECT_EQ(dht_find_node(h.e, U(NodeId(0x80, 128)), AF_INET), nullptr);
  EXPECT_GT(b[1]->cachedlen, 0u);
  int cached = 0;
  dht_count_nodes(h.e, AF_INET, nullptr, nullptr, &cached, nullptr);
  EXPECT_EQ(cached, 1);
}

TEST(DhtRouting, SplittingAnOwnBucketOf8Gives8And8) {
  Harness h(0x00);
  // Set by hand to reach the lower limit, where a split no longer halves the capacity.
  h.e->buckets4->max_count = 8;
  for (int i = 0; i < 8; i++) h.Insert(NodeId(0x80, i), Addr(i), 2);
  ASSERT_NE(dht_split_bucket(h.e, h.e->buckets4), nullptr);
  std::vector<dht_bucket*> b = Buckets(h);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0]->max_count, 8);
  EXPECT_EQ(b[1]->max_count, 8);
  EXPECT_EQ(b[1]->count, 8);
  // Only the bucket holding the own id may split.
  EXPECT_EQ(dht_split_bucket(h.e, b[1]), nullptr);
}

TEST(DhtRouting, BucketBoundariesUseOnlyTheFirst160Bits) {
  // The result is the index of the last set bit, counted from the top of byte 0. Byte 19 with
  // value 1 gives 19 * 8 + 7 = 159 and 0x80 in byte 0 gives 0; with both set the later one wins.
  // Byte 31 is past the 20 bytes looked at, so it leaves -1.
  uint8_t id[32] = {};
  EXPECT_EQ(dht_lowest_bit(id), -1);
  id[31] = 1;
  EXPECT_EQ(dht_lowest_bit(id), -1);
  id[19] = 1;
  EXPECT_EQ(dht_lowest_bit(id), 159);
  id[0] = 0x80;
  EXPECT_EQ(dht_lowest_bit(id), 159);
  id[19] = 0;
  EXPECT_EQ(dht_lowest_bit(id), 0);
  // Distances compare all 32 bytes.
  std::string t = Id(0), a = Id(0), b = Id(0);
  a[31] = 1;
  b[31] = 2;
  // The target is all zeros, so the distances are the ids themselves. They differ only in the last
  // byte, 1 against 2, and -1 says that the first is nearer.
  EXPECT_EQ(dht_xor_compare(U(t), U(a), U(b)), -1);
}

TEST(DhtRouting, ANodeWithThreeUnansweredQueriesIsReplacedOnlyAfter15Seconds) {
  struct Case {
    int pinged;
    int age;
    bool replaced;
  };
  // The cases sit on the limits: three queries at 16 s allow replacement, 15 s is still too early,
  // and two queries are too few at any age tried.
  for (Case c : {Case{3, 16, true}, Case{3, 15, false}, Case{2, 100, false}}) {
    SCOPED_TRACE(std::to_string(c.pinged) + " queries, " + std::to_string(c.age) + " s");
    Harness h(0x00);
    dht_node* old = h.Insert(NodeId(0x80, 1), Addr(1), 2);
    ASSERT_NE(old, nullptr);
    old->pinged = c.pinged;
    old->pinged_time = h.now - c.age;
    // Confirm 1 inserts a node that has not answered, which is why its reply_time is 0 below.
    dht_node* n = h.Insert(NodeId(0x80, 2), Addr(2), 1);
    ASSERT_NE(n, nullptr);
    // The replacement reuses the old node's struct, so the pointer is the same while the id in it
    // is new and the count stays at 1.
    EXPECT_EQ(n == old, c.replaced);
    EXPECT_EQ(dht_find_node(h.e, U(NodeId(0x80, 1)), AF_INET) != nullptr, !c.replaced);
    EXPECT_EQ(h.e->buckets4->count, c.replaced ? 1 : 2);
    EXPECT_EQ(n->time, h.now);
    EXPECT_EQ(n->reply_time, 0);
  }
}

TEST(DhtRouting, AFullBucketPingsItsFirstDubiousNodeInsteadOfSplitting) {
  Harness h(0x00);
  for (int i = 0; i < 128; i++) h.Insert(NodeId(0x80, i), Addr(i), 1);  // heard of, never answered
  // Drops whatever the inserts sent, so the count below sees only the last one.
  h.sent.clear();
  // Even the own bucket does not split while it has a dubious node. One such node is pinged, and
  // the newcomer waits as a cached candidate.
  EXPECT_EQ(h.Insert(NodeId(0x80, 200), Addr(200), 1), nullptr);
  EXPECT_EQ(Buckets(h).size(), 1u);
  EXPECT_EQ(Count(h, "4:ping"), 1);
  EXPECT_GT(h.e->buckets4->cachedlen, 0u);
}

TEST(DhtRouting, RefreshIntervalsByBucketSize) {
  // The values follow 4800 / size rounded down: 4800 / 128 = 37.5 gives 37, and 4800 / 8 gives
  // 600.
  EXPECT_EQ(dht_bucket_refresh_interval(128), 37);
  EXPECT_EQ(dht_bucket_refresh_interval(64), 75);
  EXPECT_EQ(dht_bucket_refresh_interval(32), 150);
  EXPECT_EQ(dht_bucket_refresh_interval(16), 300);
  EXPECT_EQ(dht_bucket_refresh_interval(8), 600);
  for (int max : {128, 8}) {
    SCOPED_TRACE(max);
    Harness h(0x00);
    h.e->buckets4->max_count = max;
    h.Insert(NodeId(0x80, 1), Addr(1), 2);
    int64_t answered = h.now;
    h.sent.clear();
    // dht_refresh_buckets is called directly and not through dht_periodic, so the engine's own
    // copy of the time is set, not the harness clock. At exactly the interval nothing is due; one
    // second more sends one find_node.
    h.e->now = answered + dht_bucket_refresh_interval(max);
    EXPECT_EQ(dht_refresh_buckets(h.e, AF_INET), 0);
    h.e->now++;
    EXPECT_EQ(dht_refresh_buckets(h.e, AF_INET), 1);
    EXPECT_EQ(Count(h, "9:find_node"), 1);
  }
}

TEST(DhtRouting, ExpiryRemovesNodesWithFourUnansweredQueries) {
  Harness h(0x00);
  dht_node* n = h.Insert(NodeId(0x80, 1), Addr(1), 2);
  h.Insert(NodeId(0x80, 2), Addr(2), 2);
  n->pinged = 4;
  // Moves the clock to the moment the engine has planned for its next expiry, so this Tick runs
  // it.
  h.now = h.e->expire_stuff_time;
  h.Tick();
  // Looked up by id, because n must not be used once its node has been removed.
  EXPECT_EQ(dht_find_node(h.e, U(NodeId(0x80, 1)), AF_INET), nullptr);
  EXPECT_EQ(h.e->buckets4->count, 1);
}

TEST(DhtEngine, ASecondStartFailsWithEbusyAndChangesNothing) {
  Harness h(0xAA);
  h.Insert(NodeId(0x80, 1), Addr(1), 2);
  errno = 0;
  // Socket, id and client code all differ from the first start, so anything the refused call took
  // over would show in the checks below.
  EXPECT_EQ(dht_engine_init(h.e, 4, -1, U(Id(0xBB)), nullptr), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(h.e->s4, 3);
  EXPECT_EQ(memcmp(h.e->myid, U(Id(0xAA)), 32), 0);
  EXPECT_EQ(dht_count_nodes(h.e, AF_INET, nullptr, nullptr, nullptr, nullptr), 1);
  // Another engine in the same process starts on its own.
  Harness other(0xBB);
  EXPECT_EQ(other.e->s4, 3);
}

TEST(DhtEngine, AStartFailsWhenTheSecretCannotBeDrawn) {
  // The random hook reports failure. The user pointer can be null because none of these hooks
  // reads it.
  dht_hooks hooks{nullptr, [](void*) -> int64_t { return 5000; }, [](void*, void*, size_t) { return -1; },
                  [](void*, int, const void*, size_t, const sockaddr*, socklen_t) { return 0; }, OpenSslHash,
                  nullptr};
  dht_engine* e = dht_engine_create(&hooks);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(dht_engine_init(e, 3, -1, U(Id(1)), nullptr), -1);
  EXPECT_EQ(e->buckets4, nullptr);
  // An engine whose start failed must still be destroyed by its creator.
  dht_engine_destroy(e);
}

TEST(DhtSearch, WithoutNodesASearchFinishesInsideTheStartingCall) {
  Harness h(0xAA);
  // With nobody to ask, the done event is delivered before the call returns, so no Tick is needed.
  EXPECT_EQ(dht_start_search(h.e, U(Id(0x11)), 0, AF_INET, Harness::OnEvent, &h), 1);
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].event, DHT_EVENT_SEARCH_DONE);
  EXPECT_EQ(h.events[0].target, Id(0x11));

  h.events.clear();
  // A locally stored item answers the get within the call. The loop accepts more than one event
  // but wants each to carry the stored value.
  ASSERT_EQ(dht_store_mutable(h.e, U(Id(0x12)), 3, "stored", 6), 1);
  EXPECT_EQ(dht_get_mutable(h.e, U(Id(0x12)), AF_INET, Harness::OnEvent, &h), 1);
  ASSERT_FALSE(h.events.empty());
  for (const Event& ev : h.events) {
    EXPECT_EQ(ev.event, DHT_EVENT_MUTABLE);
    EXPECT_EQ(ev.data, "stored");
  }
  errno = 0;
  EXPECT_EQ(dht_start_search(h.e, U(Id(0x11)), 0, AF_INET6, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
}

TEST(DhtSearch, PutSizes) {
  Harness h(0xAA);
  std::string big(1153, 'v');
  // One below and one above the allowed range; the largest size, 1152, is accepted further down.
  for (size_t len : {size_t{0}, size_t{1153}}) {
    errno = 0;
    EXPECT_EQ(dht_put_mutable(h.e, U(Id(0x11)), 1, big.data(), len, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(dht_put_mutable(h.e, U(Id(0x11)), 1, big.data(), 1152, Harness::OnEvent, &h), 1);
  // A put also stores the item locally, and without nodes it is done at once.
  EXPECT_EQ(dht_find_mutable(h.e, U(Id(0x11)))->len, 1152u);
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].event, DHT_EVENT_PUT_DONE);
}

TEST(DhtSearch, StartingARunningSearchJoinsIt) {
  Harness h(0xAA);
  for (int i = 0; i < 5; i++) h.Insert(NodeId(0x10, i), Addr(i), 2);
  h.sent.clear();
  EXPECT_EQ(dht_start_search(h.e, U(Id(0x11)), 0, AF_INET, nullptr, nullptr), 1);
  EXPECT_EQ(Count(h, "9:get_peers"), 4);  // four queries per step
  dht_search* sr = h.e->searches;
  ASSERT_NE(sr, nullptr);
  EXPECT_EQ(sr->numnodes, 5);
  // 0 means the call joined the running search, where 1 meant a new one. The search object, its
  // node list and the number of searches must not change.
  EXPECT_EQ(dht_start_search(h.e, U(Id(0x11)), 0, AF_INET, nullptr, nullptr), 0);
  EXPECT_EQ(h.e->numsearches, 1);
  EXPECT_EQ(h.e->searches, sr);
  EXPECT_EQ(sr->numnodes, 5);
}

// One get_mutable walk against scripted answers: found items, a put and its
// acknowledgements.
TEST(DhtSearch, AMutableWalkFindsTheHighestSeqThenPutsAndFinishes) {
  Harness h(0xAA);
  std::string target = Id(0x11);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; i++) {
    // The ids share their first byte with the target and are kept for the scripted answers.
    ids.push_back(NodeId(0x11, i));
    h.Insert(ids[i], Addr(i), 2);
  }
  h.sent.clear();
  ASSERT_EQ(dht_get_mutable(h.e, U(target), AF_INET, Harness::OnEvent, &h), 1);
  ASSERT_EQ(Count(h, "11:get_mutable"), 3);
  // The 4-byte id starts 5 characters after the find position, past "1:t4:". Answers must repeat
  // it, or the engine could not tie them to this search.
  std::string tid = h.sent[0].bytes.substr(h.sent[0].bytes.find("1:t4:") + 5, 4);
  ASSERT_EQ(tid.substr(0, 2), "gm");
  for (int i = 0; i < 3; i++) {
    // The three answers carry seq 10, 11 and 12, each with its own value, so the one delivered
    // shows which was chosen. The keys blob, id, seq and token are written in sorted order.
    std::string seq = std::to_string(10 + i);
    std::string value = "value" + seq;
    h.Feed("d1:rd" + Str("blob", value) + IdArg(ids[i]) + "3:seqi" + seq + "e" + Str("token", "tok" + seq + "xxx") +
               "e1:t4:" + tid + "1:y1:re",
           Addr(i));
  }
  dht_search* sr = h.e->searches;
  EXPECT_EQ(sr->found_seq, 12u);
  EXPECT_EQ(dht_find_mutable(h.e, U(target))->seq, 12u);  // found items are kept locally too
  // Cleared so that only what the end of the walk delivers is counted. The loop then gives the
  // search up to 30 virtual seconds and stops at the first event.
  h.events.clear();
  for (int s = 0; s < 30 && h.events.empty(); s++) {
    h.now++;
    h.Tick();
  }
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].event, DHT_EVENT_MUTABLE);
  EXPECT_EQ(h.events[0].data, "value12");
  EXPECT_TRUE(sr->done);

  // A put over the same nodes: put_mutable to each with its token, then done
  // once all have acknowledged.
  h.sent.clear();
  h.events.clear();
  ASSERT_EQ(dht_put_mutable(h.e, U(target), 20, "new", 3, Harness::OnEvent, &h), 1);
  std::string gm_tid = tid;
  // A put walks the nodes first to collect tokens, so the script answers get_mutable again. The
  // earlier transaction id still fits because the put is for the same target.
  for (int i = 0; i < 3; i++)
    h.Feed("d1:rd" + IdArg(ids[i]) + Str("token", "tok" + std::to_string(i) + "xxxx") + "e1:t4:" + gm_tid +
               "1:y1:re",
           Addr(i));
  // From here only datagrams sent by the ticks count, so the walk's own queries stay out of it.
  h.sent.clear();
  for (int s = 0; s < 30 && Count(h, "11:put_mutable") == 0; s++) {
    h.now++;
    h.Tick();
  }
  ASSERT_EQ(Count(h, "11:put_mutable"), 3);
  EXPECT_EQ(Count(h, "3:seqi20e"), 3);
  // The put queries keep the last two bytes of the walk's id and change only the prefix to "pm",
  // so the acknowledgements are built the same way.
  std::string pm_tid = "pm" + gm_tid.substr(2);
  // A plain reply with just the id acknowledges a put.
  for (int i = 0; i < 3; i++) h.Feed("d1:rd" + IdArg(ids[i]) + "e1:t4:" + pm_tid + "1:y1:re", Addr(i));
  for (int s = 0; s < 30 && h.events.empty(); s++) {
    h.now++;
    h.Tick();
  }
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].event, DHT_EVENT_PUT_DONE);
}

TEST(DhtSearch, UnansweredNodesEndASearchAfterThreeQueriesEach) {
  Harness h(0xAA);
  for (int i = 0; i < 3; i++) h.Insert(NodeId(0x11, i), Addr(i), 2);
  dht_start_search(h.e, U(Id(0x11)), 0, AF_INET, nullptr, nullptr);
  // Steps of 11 s let each unanswered query run out before the next tick. The search was started
  // without a callback; its event arrives through the one Tick passes. Ten rounds bound the loop
  // if no event comes.
  for (int s = 0; s < 10 && h.events.empty(); s++) {
    h.now += 11;
    h.Tick();
  }
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].event, DHT_EVENT_SEARCH_DONE);
  for (int i = 0; i < 3; i++) EXPECT_GE(dht_find_node(h.e, U(NodeId(0x11, i)), AF_INET)->pinged, 3);
}

TEST(DhtSearch, SearchesAreRemoved3720SecondsAfterTheirLastStep) {
  Harness h(0xAA);
  h.Insert(NodeId(0x11, 1), Addr(1), 2);
  dht_start_search(h.e, U(Id(0x11)), 0, AF_INET, nullptr, nullptr);
  // Clearing the step time keeps the Tick from advancing the search, so only the expiry can end
  // it.
  h.e->search_time = 0;  // never stepped again: it stays unfinished
  h.now += 3721;
  // Makes the expiry due now, one second past the 3720 s limit. Removing the unfinished search
  // still reports it as done, so its starter is not left waiting.
  h.e->expire_stuff_time = h.now;
  h.Tick();
  EXPECT_EQ(h.e->numsearches, 0);
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].event, DHT_EVENT_SEARCH_DONE);
}

}  // namespace
