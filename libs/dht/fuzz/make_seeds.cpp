// Writes the DHT's seed inputs with the engine's own writers:
//   seeds_dht <corpus folder>
// message/: every query and reply the engine writes, one a file;
// engine/: inputs of the engine target (see engine_world.h): the queries a
// neighbour sends, and walks where the neighbours answer what the engine
// asked, round after round, with the clock moved between rounds.
// Also rewrites dht.dict beside the corpus folder from the same messages'
// keys and query names.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "engine_world.h"

namespace {

namespace fs = std::filesystem;
using dht_fuzz::Hooks;
using dht_fuzz::World;

void put(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Where a neighbour's writer thinks the engine under test is.
sockaddr_storage engine_address(int af, socklen_t* len) {
  sockaddr_storage ss{};
  if (af == AF_INET) {
    sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(6881);
    const uint8_t ip[4] = {10, 9, 9, 9};
    memcpy(&sin->sin_addr, ip, 4);
    *len = sizeof(sockaddr_in);
  } else {
    sockaddr_in6* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(6881);
    const uint8_t ip[16] = {0x20, 0x01, 0x0d, 0xb8, 9, 9};
    memcpy(&sin6->sin6_addr, ip, 16);
    *len = sizeof(sockaddr_in6);
  }
  return ss;
}

// Neighbour i as a writer: an engine of its own whose sends are captured.
struct Writer {
  Hooks hooks;
  dht_engine* e;
  sockaddr_storage to;
  socklen_t tolen = 0;

  explicit Writer(int i) {
    hooks.capture = true;
    dht_hooks h{&hooks, Hooks::clock, Hooks::random, Hooks::send, Hooks::hash, nullptr};
    e = dht_engine_create(&h);
    uint8_t id[DHT_ID_LEN];
    dht_fuzz::neighbour_id(i, id);
    dht_engine_init(e, 4, 6, id, dht_fuzz::kClientCode);
    to = engine_address(i < 8 ? AF_INET : AF_INET6, &tolen);
  }
  ~Writer() { dht_engine_destroy(e); }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&to); }
  std::string take() {
    std::string s = hooks.sent.empty() ? std::string() : hooks.sent.back().bytes;
    hooks.sent.clear();
    return s;
  }
};

// Compact node lists naming some neighbours and some nodes not yet known.
std::string compact_nodes(int af, int salt) {
  std::string out;
  for (int k = 0; k < 4; k++) {
    uint8_t id[DHT_ID_LEN];
    sockaddr_storage ss;
    if (k < 2) {
      int i = (salt + k * 3) % 8 + (af == AF_INET ? 0 : 8);
      dht_fuzz::neighbour_id(i, id);
      dht_fuzz::neighbour_address(i, &ss);
    } else {
      // The same two strangers every time: they never answer, so a walk
      // that learns of them waits three rounds and then goes on without.
      dht_fuzz::fill_id(id, static_cast<uint8_t>(0x11 * k + 0x05), static_cast<uint8_t>(0x60 + k));
      dht_fuzz::neighbour_address(k + (af == AF_INET ? 0 : 8), &ss);
      if (af == AF_INET)
        reinterpret_cast<uint8_t*>(&reinterpret_cast<sockaddr_in*>(&ss)->sin_addr)[2] = static_cast<uint8_t>(k);
      else
        reinterpret_cast<uint8_t*>(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr)[14] = static_cast<uint8_t>(k);
    }
    out.append(reinterpret_cast<const char*>(id), DHT_ID_LEN);
    if (af == AF_INET) {
      const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(&ss);
      out.append(reinterpret_cast<const char*>(&sin->sin_addr), 4);
      out.append(reinterpret_cast<const char*>(&sin->sin_port), 2);
    } else {
      const sockaddr_in6* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
      out.append(reinterpret_cast<const char*>(&sin6->sin6_addr), 16);
      out.append(reinterpret_cast<const char*>(&sin6->sin6_port), 2);
    }
  }
  return out;
}

const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Neighbour i's answer to one query the engine sent it; empty for none.
std::string answer(int i, const std::string& query, int salt) {
  dht_message m;
  int kind = dht_parse_message(U(query), query.size(), &m);
  Writer w(i);
  const std::string n4 = compact_nodes(AF_INET, salt), n6 = compact_nodes(AF_INET6, salt);
  const uint8_t token[8] = {'t', 'o', 'k', static_cast<uint8_t>(i), 1, 2, 3, static_cast<uint8_t>(salt)};
  switch (kind) {
    case DHT_MSG_PING:
    case DHT_MSG_ANNOUNCE_PEER:
    case DHT_MSG_PUT_MUTABLE:
      dht_send_pong(w.e, w.sa(), w.tolen, m.tid, m.tid_len);
      break;
    case DHT_MSG_FIND_NODE:
      dht_send_nodes_peers(w.e, w.sa(), w.tolen, m.tid, m.tid_len, U(n4), static_cast<int>(n4.size()), U(n6),
                           static_cast<int>(n6.size()), AF_INET, nullptr, nullptr, 0);
      break;
    case DHT_MSG_GET_PEERS: {
      const uint8_t ip4[4] = {10, 7, 0, static_cast<uint8_t>(i)};
      const uint8_t ip6[16] = {0x20, 0x01, 0x0d, 0xb8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(i)};
      bool v4 = i < 8;
      dht_store_peer(w.e, m.info_hash, v4 ? ip4 : ip6, v4 ? 4 : 16, static_cast<uint16_t>(7100 + i));
      dht_send_nodes_peers(w.e, w.sa(), w.tolen, m.tid, m.tid_len, U(n4), static_cast<int>(n4.size()), U(n6),
                           static_cast<int>(n6.size()), v4 ? AF_INET : AF_INET6, dht_find_storage(w.e, m.info_hash),
                           token, sizeof token);
      break;
    }
    case DHT_MSG_GET_MUTABLE: {
      const std::string value = "value from neighbour " + std::to_string(i);
      dht_store_mutable(w.e, m.target, static_cast<uint64_t>(10 + i), value.data(), value.size());
      dht_send_mutable_reply(w.e, w.sa(), w.tolen, m.tid, m.tid_len, dht_find_mutable(w.e, m.target), U(n4),
                             static_cast<int>(n4.size()), U(n6), static_cast<int>(n6.size()), token, sizeof token);
      break;
    }
    default:
      return {};
  }
  return w.take();
}

// The queries neighbour i sends the engine, with write tokens the engine
// under test accepts (its random source is replayable).
std::vector<std::pair<std::string, std::string>> queries(int i) {
  World world;
  sockaddr_storage from;
  socklen_t fromlen = dht_fuzz::neighbour_address(i, &from);
  uint8_t token[DHT_TOKEN_LEN];
  dht_make_token(world.e, reinterpret_cast<const sockaddr*>(&from), false, token);
  Writer w(i);
  uint8_t tid[4];
  dht_make_tid(tid, "q", static_cast<uint16_t>(i));
  uint8_t target[DHT_ID_LEN], stored[DHT_ID_LEN];
  dht_fuzz::peers_target(target);
  dht_fuzz::stored_target(stored);
  std::vector<std::pair<std::string, std::string>> out;
  dht_send_ping(w.e, w.sa(), w.tolen, tid, 4);
  out.emplace_back("ping", w.take());
  dht_send_find_node(w.e, w.sa(), w.tolen, tid, 4, target, WANT4 | WANT6);
  out.emplace_back("find_node", w.take());
  dht_send_get_peers(w.e, w.sa(), w.tolen, tid, 4, target);
  out.emplace_back("get_peers", w.take());
  dht_send_announce_peer(w.e, w.sa(), w.tolen, tid, 4, target, 7200, token, sizeof token);
  out.emplace_back("announce_peer", w.take());
  dht_send_get_mutable(w.e, w.sa(), w.tolen, tid, 4, stored);
  out.emplace_back("get_mutable", w.take());
  static const char kValue[] = "a newer item";
  dht_send_put_mutable(w.e, w.sa(), w.tolen, tid, 4, stored, 4, reinterpret_cast<const uint8_t*>(kValue),
                       sizeof kValue - 1, token, sizeof token);
  out.emplace_back("put_mutable", w.take());
  dht_send_error(w.e, w.sa(), w.tolen, tid, 4, DHT_ERROR_CODE, "Generic error");
  out.emplace_back("error", w.take());
  (void)fromlen;
  return out;
}

// Rounds of answers to whatever the engine asked, each followed by a clock
// step that lets the walks move on; the input after each round, and after a
// last long step.
std::vector<std::string> walk(int rounds, int final_step) {
  World world(true);
  std::string input;
  std::vector<std::string> prefixes;
  for (int round = 0; round < rounds; round++) {
    std::vector<dht_fuzz::Sent> asked;
    asked.swap(world.hooks.sent);
    int salt = round;
    for (const auto& s : asked) {
      if (s.to < 0) continue;
      std::string reply = answer(s.to, s.bytes, salt++);
      if (reply.empty()) continue;
      input += dht_fuzz::record(s.to, 0, reply);
      world.deliver(s.to, 0, U(reply), reply.size());
    }
    // 11 s: past the 10 s a walk waits before asking a silent node again,
    // so nodes named in answers that never reply drop out after three
    // rounds and the walks go on to announce and put.
    input += dht_fuzz::record(round % 16, 5, "");
    world.deliver(round % 16, dht_fuzz::kClockSteps[5], nullptr, 0);
    prefixes.push_back(input);
  }
  input += dht_fuzz::record(0, final_step, "");
  prefixes.push_back(input);
  return prefixes;
}

// The dictionary: keys, query names and message kinds the decoder looks for.
void write_dict(const fs::path& file) {
  const char* tokens[] = {"d1:ad2:id32:", "d1:rd2:id32:", "2:id32:", "1:t4:", "1:y1:q", "1:y1:r", "1:y1:e",
                          "1:q4:ping", "1:q9:find_node", "1:q9:get_peers", "1:q13:announce_peer",
                          "1:q11:get_mutable", "1:q11:put_mutable", "9:info_hash32:", "6:target32:", "4:porti",
                          "12:implied_porti1e", "5:token8:", "5:nodes", "6:nodes6", "6:valuesl", "6:4:", "18:",
                          "4:wantl", "2:n4", "2:n6", "3:seqi", "4:blob", "1:v4:", "1:eli203e", "e", "le",
                          "pn", "fn", "gp", "gm", "ap", "pm"};
  std::ofstream out(file);
  out << "# Written by seeds_dht: what the datagram decoder looks for.\n";
  for (const char* t : tokens) {
    out << '"';
    for (const char* p = t; *p; p++) {
      if (*p == '"' || *p == '\\') out << '\\';
      out << *p;
    }
    out << "\"\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  fs::remove_all(out / "message");
  fs::remove_all(out / "engine");

  std::set<std::string> kinds;
  for (int i : {1, 9}) {
    for (const auto& [name, bytes] : queries(i)) {
      if (kinds.insert(name).second) put(out / "message", name, bytes);
      put(out / "engine", "query-" + name + "-" + std::to_string(i), dht_fuzz::record(i, 0, bytes));
    }
  }
  const auto rounds = walk(7, 13);
  for (size_t r : {size_t{0}, size_t{3}, rounds.size() - 2, rounds.size() - 1})
    put(out / "engine", "walk-" + std::to_string(r), rounds[r]);
  // A reply whose transaction id is none of ours, and a neighbour table left
  // alone for hours: refreshes, expiry and the blacklist.
  {
    Writer w(2);
    const uint8_t tid[2] = {'x', 'y'};
    dht_send_pong(w.e, w.sa(), w.tolen, tid, sizeof tid);
    put(out / "engine", "foreign-reply", dht_fuzz::record(2, 0, w.take()) + dht_fuzz::record(2, 1, ""));
    std::string idle;
    for (int step : {9, 9, 10, 11, 12, 14}) idle += dht_fuzz::record(step % 16, step, "");
    put(out / "engine", "idle-hours", rounds[1] + idle);
  }
  // Answers as the decoder target sees them: one of each kind the walk made.
  {
    World world(true);
    int salt = 0;
    std::set<std::string> seen;
    for (const auto& s : world.hooks.sent) {
      if (s.to < 0) continue;
      dht_message m;
      dht_parse_message(U(s.bytes), s.bytes.size(), &m);
      std::string kind(reinterpret_cast<const char*>(m.tid), 2);
      if (!seen.insert(kind).second) continue;
      put(out / "message", "reply-" + kind, answer(s.to, s.bytes, salt++));
    }
  }
  write_dict(out.parent_path() / "dht.dict");
  return 0;
}
