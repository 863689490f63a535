// transfer_bench's fetch between two real cores: a 64 MiB file ingested by
// Bob's `quorin` (file.ingest) and fetched by Alice's, from transfer.add
// until her page's "download.complete", each program on a core of its own:
//   - LoopbackTcp: the cores linked over loopback TCP;
//   - DirectPath: the cores in network namespaces behind a hub, their relayed
//     link moved onto the direct uTP path before the programs start (the
//     direct-path benchmark's lab). Needs root for the namespaces; without
//     them it is skipped, saying why.
// bytes_per_second is the MB/s figure to set beside FetchOverHub's ratio
// (backend_transfer_bench). Each iteration fetches a new file.
//
// PlainPeerSend is LoopbackTcp's reference: the same 64 MiB from Bob's side
// to Alice's as 64 KiB `peer.send` frames between two plain apps, each
// logged into one of two cores linked the same way, every frame one
// blocking call as the apps' runner makes it (a 507 waits for the core's
// "writable"). LoopbackTcp's time over PlainPeerSend's is what the file
// path costs on top of moving its bytes between the cores.
//
// BackupLoopbackTcp and BackupDirectPath, on the same two links: Bob, who
// holds a 64 MiB file, sends his backup to Alice, who lends him storage
// (backup.exportTo), and fetches it back (backup.restoreFrom);
// export_MBps and restore_MBps are the two figures.
//
// A direct-path run sets itself beside the loopback run before it in the
// same process as a ratio: vs_LoopbackTcp (DirectPath over LoopbackTcp,
// goal 0.8 or more), export_vs_LoopbackTcp and restore_vs_LoopbackTcp
// (BackupDirectPath over BackupLoopbackTcp, goal 0.5 or more). Run the
// pairs together (the default, or a filter naming both) for the ratios.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "linked_cores.hpp"
#include "sorv-sdk/app.hpp"
#include "sorv-sync/runner.hpp"
#include "sorv-testing/login_fixtures.hpp"
#include "sorv-testing/temp_dir.hpp"
#include "swapped_pair.hpp"
#include "sync_world.hpp"

namespace {

using namespace sync_e2e;
using bench_cores::Core;
using cbor::CborValue;  // not the core C library's, which its lab brings in
using bench_cores::fail;
using sorv_test::AdminClient;
using Clock = std::chrono::steady_clock;

constexpr size_t kSize = 64u << 20;
const std::string kLoopback = "LoopbackTcp";
const std::chrono::milliseconds kFetch = sorv_test::scaled(std::chrono::seconds(600));

// Alice's and Bob's programs on their cores, each reaching the other.
class Fetcher {
 public:
  // Programs on cores that wait for the admin's approval.
  void register_pending(AdminClient& admin, User& user, const std::string& socket) {
    register_app(admin, user, socket);
    if (!user.proc) fail(user.name + "'s program was not registered");
  }
  // Programs on cores started with -Q, where every app is approved at once:
  // only the grant and the contacts are left to the admin.
  void register_approved(AdminClient& admin, User& user, const std::string& socket) {
    user.proc = std::make_unique<QuorinProcess>(user.name, socket);
    if (!user.proc->start().ok()) fail(user.name + "'s program did not start");
    auto app_id = user.proc->app_id(kStart);
    if (!app_id.ok()) fail(app_id.error().text);
    // The program names itself before its login reaches the core, which
    // knows no such app until then.
    const auto until = Clock::now() + kStart;
    for (auto granted = admin.grant(*app_id, user.uid); !granted.ok(); granted = admin.grant(*app_id, user.uid)) {
      if (Clock::now() > until) fail(user.name + "'s program was not granted: " + granted.error().display());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (auto reach = admin.set_contacts(*app_id, user.uid); !reach.ok())
      fail(user.name + "'s program may not reach contacts: " + reach.error().display());
    if (!user.proc->start_url(kStart).ok()) fail(user.name + "'s program did not serve");
    user.proc->stop();
    if (!wait_app_offline(admin, *app_id, kStart)) fail(user.name + "'s program stayed online");
  }

  // Starts both registered programs; `link` then joins their cores, and
  // Alice's page waits until it lists Bob online.
  void start(const std::function<void()>& link) {
    for (User* u : {&alice, &bob}) {
      start_app(*u);
      if (!u->page) fail(u->name + "'s page did not open");
    }
    link();
    const auto until = Clock::now() + kStart;
    for (;;) {
      auto online = alice.page->call("peers.online");
      if (online.ok() && online->as_array() && !online->as_array()->empty()) return;
      if (Clock::now() > until) fail("Bob never came online for Alice");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // A new 64 MiB file held by Bob: its hash.
  std::string held_by_bob() {
    base::Bytes content(kSize);
    for (size_t i = 0; i < kSize; ++i) content[i] = static_cast<uint8_t>(i % 251);
    const uint64_t round = ++round_;
    for (size_t i = 0; i < sizeof round; ++i) content[i] = static_cast<uint8_t>(round >> (8 * i));
    const std::string name = "big-" + std::to_string(round) + ".bin";
    files_.write(name, content);
    auto held = bob.page->call("file.ingest", CborValue::array({CborValue::text((files_ / name).string())}), kFetch);
    std::filesystem::remove(files_ / name);
    if (!held.ok() || !held->get("hash") || !held->get("hash")->as_text())
      fail("file.ingest: " + (held.ok() ? held->debug() : held.error().display()));
    return *held->get("hash")->as_text();
  }

  // Alice fetches `hash` from Bob: "" or what went wrong.
  std::string fetch(const std::string& hash) {
    auto added = alice.page->call("transfer.add", CborValue::array({CborValue::text(hash)}));
    if (!added.ok()) return "transfer.add: " + added.error().display();
    const bool done = alice.page->wait_signal(
        [&](const CborValue& s) {
          const CborValue::Array* a = s.as_array();
          return a && a->size() > 1 && (*a)[0] == CborValue::text("download.complete") && (*a)[1].get("hash") &&
                 *(*a)[1].get("hash") == CborValue::text(hash);
        },
        kFetch);
    if (done) return "";
    auto list = alice.page->call("transfer.list");
    return "no download.complete: " + (list.ok() ? list->debug() : list.error().display());
  }

  ~Fetcher() {
    for (User* u : {&alice, &bob}) {
      u->page.reset();
      if (u->proc) u->proc->stop();
    }
  }

  User alice{"Alice", {}, {}, {}};
  User bob{"Bob", {}, {}, {}};

 private:
  sorv_test::TempDir files_;
  uint64_t round_ = 0;
};

double mb_per_s(uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// The MB/s figures of this run by name; a direct-path figure is set beside
// the loopback one of the same name as the counter `<prefix>vs_LoopbackTcp`.
void record(benchmark::State& state, const std::string& link, const std::string& figure, double value,
            const std::string& prefix) {
  static std::map<std::string, double> figures;
  figures[link + figure] = value;
  if (link == kLoopback) return;
  auto reference = figures.find(kLoopback + figure);
  if (reference != figures.end() && reference->second > 0)
    state.counters[prefix + "vs_" + kLoopback] = value / reference->second;
}

// The timed loop shared by both links; `still_linked` says what broke the
// link's kind, or "".
void fetch_files(benchmark::State& state, Fetcher& f, const std::function<std::string()>& still_linked,
                 const std::string& link) {
  Clock::duration fetching{};
  for (auto _ : state) {
    state.PauseTiming();
    const std::string hash = f.held_by_bob();
    state.ResumeTiming();
    const auto t0 = Clock::now();
    const std::string why = f.fetch(hash);
    fetching += Clock::now() - t0;
    if (!why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
  }
  const std::string why = still_linked();
  if (!why.empty()) state.SkipWithError(why.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  record(state, link, "", mb_per_s(state.iterations() * kSize, fetching), "");
}

// Bob's backup sent to Alice, who lends him storage, and fetched back from
// her: each iteration one backup.exportTo and one backup.restoreFrom of what
// it sent, timed apart (the restore's answer comes once the download is
// checked and the documents are back; its file pass is left out).
void lend_backups(benchmark::State& state, Fetcher& f, const std::function<std::string()>& still_linked,
                  const std::string& link) {
  auto call = [](User& u, const char* op, CborValue::Array args) {
    auto r = u.page->call(op, CborValue::array(std::move(args)), kFetch);
    if (!r.ok()) fail(std::string(op) + ": " + r.error().display());
    return std::move(r).value();
  };
  const CborValue alice = CborValue::bytes(f.alice.uid), bob = CborValue::bytes(f.bob.uid);
  call(f.alice, "lending.set", {alice, bob, CborValue::uinteger(1ull << 40)});
  const CborValue shown = call(f.bob, "backup.setup", {});
  const CborValue* words = shown.get("words");
  if (!words || !words->as_array() || words->as_array()->size() != 12) fail("backup.setup: " + shown.debug());
  CborValue::Array pairs;
  for (uint64_t position : {1, 5, 11})
    pairs.push_back(CborValue::array({CborValue::uinteger(position), (*words->as_array())[position]}));
  call(f.bob, "backup.confirm", {CborValue::array(std::move(pairs))});
  std::string phrase;
  for (const auto& w : *words->as_array()) phrase += (phrase.empty() ? "" : " ") + *w.as_text();
  (void)f.held_by_bob();

  // Alice's host, once Bob's lenders list her.
  std::optional<CborValue> host;
  for (const auto until = Clock::now() + kStart; !host; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    const CborValue lenders = call(f.bob, "storage.lenders", {});
    if (const auto* list = lenders.as_array())
      for (const auto& l : *list)
        if (l.get("uid") && *l.get("uid") == alice && l.get("hid")) host = *l.get("hid");
    if (!host && Clock::now() > until) fail("Bob never saw Alice lend");
  }

  Clock::duration exporting{}, downloading{};
  uint64_t moved = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const CborValue sent = call(f.bob, "backup.exportTo", {bob, alice, *host});
    const auto t1 = Clock::now();
    state.PauseTiming();
    const uint64_t size = sent.get("size") ? sent.get("size")->as_u64().value_or(0) : 0;
    // The newest backup Bob's device placed at Alice is the one just sent.
    std::optional<CborValue> hash;
    const CborValue listed = call(f.bob, "backup.list", {bob});
    if (const auto* list = listed.as_array())
      for (const auto& e : *list)
        if (!hash && e.get("uid") && *e.get("uid") == alice && e.get("size") && e.get("size")->as_u64() == size)
          hash = *e.get("hash");
    if (!hash) fail("the backup sent is not listed: " + listed.debug());
    const size_t seen = f.bob.page->signals().size();
    state.ResumeTiming();
    const auto t2 = Clock::now();
    call(f.bob, "backup.restoreFrom", {alice, *host, *hash, CborValue::text(phrase)});
    const auto t3 = Clock::now();
    state.PauseTiming();
    if (!wait_page_signal(f.bob, seen, "backup.restore.files", [](const CborValue&) { return true; }, kFetch))
      fail("the restore's file pass never ended");
    exporting += t1 - t0;
    downloading += t3 - t2;
    moved += size;
    state.ResumeTiming();
  }
  const std::string why = still_linked();
  if (!why.empty()) state.SkipWithError(why.c_str());
  state.counters["export_MBps"] = mb_per_s(moved, exporting);
  state.counters["restore_MBps"] = mb_per_s(moved, downloading);
  state.counters["backup_MB"] = static_cast<double>(moved) / 1e6 / static_cast<double>(state.iterations());
  record(state, link, ".export", mb_per_s(moved, exporting), "export_");
  record(state, link, ".restore", mb_per_s(moved, downloading), "restore_");
}

// A set-up that fails throws: the benchmark is skipped with its reason and
// the processes it started are ended on the way out.
template <typename... Args>
void guarded(benchmark::State& state, void (*run)(benchmark::State&, Args...), Args... args) {
  try {
    run(state, args...);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

using Measure = void (*)(benchmark::State&, Fetcher&, const std::function<std::string()>&, const std::string&);

void loopback_tcp(benchmark::State& state, Measure measure) {
  Core one, two;
  Fetcher f;
  f.alice.uid = one.identity("Alice");
  f.bob.uid = two.identity("Bob");
  two.add_contact(one, f.alice.uid, f.bob.uid);
  one.add_contact(two, f.bob.uid, f.alice.uid);
  f.register_pending(*one.admin, f.alice, one.process->socket_path());
  f.register_pending(*two.admin, f.bob, two.process->socket_path());
  f.start([&] { one.call("connection.connect", {CborValue::bytes(f.alice.uid), CborValue::bytes(f.bob.uid)}); });
  measure(state, f, [] { return std::string(); }, kLoopback);
  (void)one.process->output();
  (void)two.process->output();
}

void direct_path(benchmark::State& state, Measure measure) {
  sorvtest::SwappedPair p;
  if (!p.why.empty()) {
    state.SkipWithError(("no direct path between namespaced cores (needs root): " + p.why).c_str());
    return;
  }
  auto admin_of = [](sorvtest::Node& n) {
    auto a = AdminClient::login(n.dir.file("core.sock"));
    if (!a.ok()) fail("admin: " + a.error().display());
    return std::move(a).value();
  };
  auto admin_a = admin_of(*p.lab.a), admin_b = admin_of(*p.lab.b);
  Fetcher f;
  // The lab's cores made one identity each and made them contacts.
  f.alice.uid.assign(p.lab.a->uid.begin(), p.lab.a->uid.end());
  f.bob.uid.assign(p.lab.b->uid.begin(), p.lab.b->uid.end());
  f.register_approved(*admin_a, f.alice, p.lab.a->dir.file("core.sock"));
  f.register_approved(*admin_b, f.bob, p.lab.b->dir.file("core.sock"));
  f.start([] {});
  measure(state, f, [&] { return p.on_utp() ? std::string() : std::string("the link left the direct path"); },
          "DirectPath");
}

// A plain app of its own protocol logged into a core: approved by its
// admin on the first login, granted `uid` and its contacts, then logged in
// again with the grant in place.
std::unique_ptr<sdk::App> plain_app(AdminClient& admin, const std::string& socket, const base::Bytes& uid,
                                    uint8_t credential) {
  sdk::ConnectOptions options;
  options.credential = sorv_test::test_credential(credential);
  // A protocol name has at most 10 bytes: the core refuses a longer one at login.
  options.protocols = {"frames"};
  auto connect = [&]() -> sdk::ClientResult<std::unique_ptr<sdk::App>> {
    auto fd = sdk::connect_local(socket);
    if (!fd.ok()) return fd.error();
    return sdk::App::connect(std::move(fd).value(), "frames-bench", options, std::nullopt);
  };
  sdk::ClientResult<std::unique_ptr<sdk::App>> first = sdk::ClientError::no_data();
  std::thread login([&] { first = connect(); });
  auto approved = admin.approve_when_pending(kStart);
  login.join();
  if (!approved.ok()) fail("approval: " + approved.error().display());
  if (!first.ok()) fail("first login: " + first.error().display());
  const base::Id32 app_id = first.value()->app_id();
  if (auto granted = admin.grant(app_id, uid); !granted.ok()) fail("grant: " + granted.error().display());
  if (auto reach = admin.set_contacts(app_id, uid); !reach.ok()) fail("contacts: " + reach.error().display());
  first.value().reset();
  if (!wait_app_offline(admin, app_id, kStart)) fail("the first login stayed online");
  auto app = connect();
  if (!app.ok()) fail("login: " + app.error().display());
  return std::move(app).value();
}

// Counts the bytes of the frames that reach an app, and wakes a waiter.
class FrameSink {
 public:
  explicit FrameSink(sdk::App& app) : app_(app) {
    reader_ = std::thread([this] {
      while (!stop_) {
        auto got = app_.events().recv_for(std::chrono::milliseconds(100));
        if (!got.value || got.value->kind != sdk::AppEvent::Kind::Frame) continue;
        std::lock_guard lk(lock_);
        bytes_ += got.value->data.size();
        arrived_.notify_all();
      }
    });
  }
  ~FrameSink() {
    stop_ = true;
    reader_.join();
  }
  // Until `total` bytes have arrived; false when none came for `idle`.
  bool wait_for(uint64_t total, std::chrono::milliseconds idle) {
    std::unique_lock lk(lock_);
    for (uint64_t last = bytes_; bytes_ < total; last = bytes_)
      if (!arrived_.wait_for(lk, idle, [&] { return bytes_ != last; })) return false;
    return true;
  }

 private:
  sdk::App& app_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable arrived_;
  uint64_t bytes_ = 0;
  std::thread reader_;
};

// The first peer of the far app that comes online for `app`.
sdk::Peer wait_peer(sdk::App& app, const base::Bytes& ruid) {
  const auto until = Clock::now() + kStart;
  while (Clock::now() < until) {
    auto got = app.events().recv_for(std::chrono::milliseconds(100));
    if (got.value && got.value->kind == sdk::AppEvent::Kind::PeerOnline && got.value->peer.ruid == ruid)
      return got.value->peer;
  }
  fail("the far app never came online");
}

void plain_peer_send(benchmark::State& state) {
  Core one, two;
  const base::Bytes alice = one.identity("Alice"), bob = two.identity("Bob");
  two.add_contact(one, alice, bob);
  one.add_contact(two, bob, alice);
  auto to = plain_app(*one.admin, one.process->socket_path(), alice, 0x51);
  auto from = plain_app(*two.admin, two.process->socket_path(), bob, 0x52);
  one.call("connection.connect", {CborValue::bytes(alice), CborValue::bytes(bob)});
  const sdk::Peer peer = wait_peer(*from, alice);
  FrameSink sink(*to);

  constexpr size_t kFrame = 64u << 10;
  const base::Bytes payload(kFrame, 0x5a);
  uint64_t sent = 0, blocked = 0;
  // A 507 holds the frame until the core says the link drains again.
  auto wait_writable = [&] {
    const auto until = Clock::now() + kFetch;
    while (Clock::now() < until) {
      auto got = from->events().recv_for(std::chrono::milliseconds(100));
      if (got.value && got.value->kind == sdk::AppEvent::Kind::Writable) return true;
    }
    return false;
  };
  for (auto _ : state) {
    for (size_t at = 0; at < kSize; at += kFrame) {
      for (;;) {
        auto outcome = sdk::sync_runner::peer_send(*from, peer, payload);
        if (!outcome.ok()) return state.SkipWithError(("peer.send: " + outcome.error().display()).c_str());
        if (outcome.value() == sdk::sync_runner::SendOutcome::Sent) break;
        ++blocked;
        if (!wait_writable()) return state.SkipWithError("the link never drained");
      }
    }
    sent += kSize;
    if (!sink.wait_for(sent, kFetch)) return state.SkipWithError("frames stopped arriving");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["blocked_sends"] = static_cast<double>(blocked);
  (void)one.process->output();
  (void)two.process->output();
}

void LoopbackTcp(benchmark::State& state) { guarded(state, loopback_tcp, Measure{fetch_files}); }
void PlainPeerSend(benchmark::State& state) { guarded(state, plain_peer_send); }
void DirectPath(benchmark::State& state) { guarded(state, direct_path, Measure{fetch_files}); }
void BackupLoopbackTcp(benchmark::State& state) { guarded(state, loopback_tcp, Measure{lend_backups}); }
void BackupDirectPath(benchmark::State& state) { guarded(state, direct_path, Measure{lend_backups}); }
BENCHMARK(LoopbackTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(DirectPath)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(PlainPeerSend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BackupLoopbackTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BackupDirectPath)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
