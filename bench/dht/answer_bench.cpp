// Queries (ping, find_node, get_mutable) answered per second by one engine
// whose routing table holds 1,000 nodes, against computing one write token
// (one SHA-256) per query with the same hash. Compare items_per_second of
// the two: the ratio is what answering costs beyond hashing.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine.h"

namespace {

// Drives a DHT engine without a network: the fixture is the user pointer behind the hooks and
// supplies a clock that stands still, seeded random bytes, a send that only counts bytes, and a
// SHA-256 hash. One benchmark fills the routing table, builds queries from the accepted ids and
// feeds them to dht_periodic; the other calls dht_make_token on an engine with no nodes inserted.
// Because the hooks carry the fixture's address, it must stay in place while its engine lives.
struct Fixture {
  int64_t now = 1000000;
  uint64_t rng = 42;
  size_t sent_bytes = 0;
  dht_engine* e = nullptr;
  uint8_t myid[DHT_ID_LEN];
  EVP_MD_CTX* md = EVP_MD_CTX_new();

  static int64_t Now(void* u) { return static_cast<Fixture*>(u)->now; }
  static int Random(void* u, void* buf, size_t len) {
    Fixture* f = static_cast<Fixture*>(u);
    uint8_t* p = static_cast<uint8_t*>(buf);
    for (size_t i = 0; i < len; i++) {
      // A linear congruential step modulo 2^64. The top byte is taken because the low bits of such
      // a generator repeat quickly: the lowest one merely alternates.
      f->rng = f->rng * 6364136223846793005ULL + 1442695040888963407ULL;
      p[i] = static_cast<uint8_t>(f->rng >> 56);
    }
    return 0;
  }
  static int Send(void* u, int, const void*, size_t len, const sockaddr*, socklen_t) {
    static_cast<Fixture*>(u)->sent_bytes += len;
    return static_cast<int>(len);
  }
  static void Hash(void* u, void* out, size_t out_len, const void* a, size_t a_len, const void* b, size_t b_len,
                   const void* c, size_t c_len) {
    EVP_MD_CTX* ctx = static_cast<Fixture*>(u)->md;
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    // The parts are joined with no separator, so "ab" then "c" gives the same digest as "a" then
    // "bc".
    if (a && a_len) EVP_DigestUpdate(ctx, a, a_len);
    if (b && b_len) EVP_DigestUpdate(ctx, b, b_len);
    if (c && c_len) EVP_DigestUpdate(ctx, c, c_len);
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, digest, &n);
    memcpy(out, digest, out_len < 32 ? out_len : 32);
  }

  Fixture() {
    dht_hooks hooks{this, Now, Random, Send, Hash, nullptr};
    e = dht_engine_create(&hooks);
    Random(this, myid, sizeof myid);
    static const uint8_t code[4] = {'S', 'V', 0, 0};
    dht_engine_init(e, 3, -1, myid, code);
  }
  ~Fixture() {
    // The engine goes first because its hash hook uses md.
    dht_engine_destroy(e);
    EVP_MD_CTX_free(md);
  }
};

sockaddr_in Address(int i) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(2000 + i));
  sin.sin_addr.s_addr = htonl(0x0a000000u | static_cast<uint32_t>(i + 1));
  return sin;
}

// Fills the table bucket by bucket: at each depth, ids that share the own
// id's leading bits and differ at that bit, as many as that bucket holds.
std::vector<std::string> FillTable(Fixture& f, int wanted) {
  std::vector<std::string> ids;
  int capacity = 128;
  for (int depth = 0; depth < 150 && static_cast<int>(ids.size()) < wanted; depth++) {
    int far = depth == 0 ? 128 : capacity;
    // Halving comes after far is read, so depths 0 to 4 try 128, 128, 64, 32 and 16 ids and deeper
    // ones 8. If none is refused, 368 + 79 * 8 reaches 1,000 at depth 83.
    if (depth > 0 && capacity > 8) capacity /= 2;
    for (int k = 0; k < far && static_cast<int>(ids.size()) < wanted; k++) {
      uint8_t id[DHT_ID_LEN];
      Fixture::Random(&f, id, sizeof id);
      for (int bit = 0; bit <= depth; bit++) {
        uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
        bool own = f.myid[bit / 8] & mask;
        // At depth 2, bits 0 and 1 are copied from the own id, bit 2 is inverted and the rest stay
        // random.
        bool set = bit < depth ? own : !own;
        id[bit / 8] = static_cast<uint8_t>(set ? (id[bit / 8] | mask) : (id[bit / 8] & ~mask));
      }
      sockaddr_in a = Address(static_cast<int>(ids.size()));
      // A refused id leaves ids.size() unchanged, so the next one takes its address. Queries
      // relies on this: ids[i] belongs to Address(i).
      if (dht_insert_node(f.e, id, reinterpret_cast<sockaddr*>(&a), sizeof a, 2))
        ids.emplace_back(reinterpret_cast<char*>(id), DHT_ID_LEN);
    }
  }
  return ids;
}

struct Datagram {
  std::string bytes;  // followed by its zero byte
  sockaddr_in from;
};

std::vector<Datagram> Queries(Fixture& f, const std::vector<std::string>& ids) {
  std::vector<Datagram> out;
  for (size_t i = 0; i < ids.size(); i++) {
    uint8_t target[DHT_ID_LEN];
    Fixture::Random(&f, target, sizeof target);
    std::string t(reinterpret_cast<char*>(target), DHT_ID_LEN);
    // The 32 is a bencode length, so this holds only while DHT_ID_LEN is 32. Bencode wants sorted
    // keys, hence id before target.
    std::string head = "d1:ad2:id32:" + ids[i];
    std::string q;
    switch (i % 3) {
      case 0: q = head + "e1:q4:ping1:t2:aa1:y1:qe"; break;
      case 1: q = head + "6:target32:" + t + "e1:q9:find_node1:t2:aa1:y1:qe"; break;
      default: q = head + "6:target32:" + t + "e1:q11:get_mutable1:t2:aa1:y1:qe"; break;
    }
    q.push_back('\0');
    out.push_back(Datagram{q, Address(static_cast<int>(i))});
  }
  return out;
}

void BM_AnswerQueries(benchmark::State& state) {
  Fixture f;
  std::vector<std::string> ids = FillTable(f, 1000);
  int nodes = dht_count_nodes(f.e, AF_INET, nullptr, nullptr, nullptr, nullptr);
  std::vector<Datagram> queries = Queries(f, ids);
  size_t i = 0;
  for (auto _ : state) {
    const Datagram& d = queries[i++ % queries.size()];
    f.e->token_bucket_tokens = DHT_LIMITER_MAX;  // the limiter is not what is measured
    // The length leaves out the closing zero byte, which is still there in the buffer.
    dht_periodic(f.e, d.bytes.data(), d.bytes.size() - 1, reinterpret_cast<const sockaddr*>(&d.from),
                 sizeof d.from, nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["nodes"] = nodes;
  state.counters["reply_bytes"] = benchmark::Counter(static_cast<double>(f.sent_bytes) / state.iterations());
}
BENCHMARK(BM_AnswerQueries);

void BM_TokensAlone(benchmark::State& state) {
  Fixture f;
  std::vector<sockaddr_in> senders;
  for (int i = 0; i < 1000; i++) senders.push_back(Address(i));
  size_t i = 0;
  uint8_t token[DHT_TOKEN_LEN];
  for (auto _ : state) {
    dht_make_token(f.e, reinterpret_cast<const sockaddr*>(&senders[i++ % senders.size()]), false, token);
    benchmark::DoNotOptimize(token);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TokensAlone);

}  // namespace

BENCHMARK_MAIN();
