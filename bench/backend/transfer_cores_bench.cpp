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
// export_MBps and restore_MBps are the two figures (the time shown is that
// of both calls).
//
// The ratios, each in one run: DirectPathOverLoopbackTcp and
// BackupDirectPathOverLoopbackTcp keep both links up and use them in turn,
// so that a machine whose load drifts weighs on both alike, and print each
// link's MB/s and the direct path's over loopback TCP's: vs_LoopbackTcp
// (goal 0.8 or more), export_vs_LoopbackTcp and restore_vs_LoopbackTcp
// (goal 0.5 or more). DirectPathOverLoopbackTcp also prints what each
// link's two cores spent on the fetches: <link>_core_ms_per_MiB, their CPU
// time together per MiB fetched, and
// <link>_{fetching,sending}_{core,program}_busy, the share of a CPU Alice's
// and Bob's core and program took while the fetches ran, beside
// <link>_{fetching,sending}_{core,program}_cpu_wait, the share of that
// time each was ready to run but waited for a CPU (a process whose wait is
// as large as its busy share is held back by the CPUs it gets, not by the
// link), and <link>_fetching_core_kernel_ms_per_MiB and
// <link>_sending_core_kernel_ms_per_MiB, the kernel's part of each core's
// time per MiB. BackupDirectPathOverLoopbackTcp prints the same for the
// restores: restore_<link>_ms_per_MiB, what the lender's and the
// restorer's cores and programs spent together per MiB restored, and
// restore_<link>_{lender,restorer}_{core,program}_busy, the share of a CPU
// each of the four took while the restores ran: on a quiet machine, all
// four well below 1 says the restore waits on something other than CPU
// (its link's sender, say).
#include <benchmark/benchmark.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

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
const std::string kLoopback = "LoopbackTcp", kDirect = "DirectPath";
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

// The CPU time each core of a link has used so far, in seconds: what a
// link costs its cores per byte shows apart from how fast the byte went.
std::vector<double> cores_cpu_s(const std::vector<pid_t>& cores) {
  std::vector<double> used_s;
  for (pid_t pid : cores) {
    clockid_t clock;
    timespec used{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0)
      fail("no CPU clock for core process " + std::to_string(pid));
    used_s.push_back(static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9);
  }
  return used_s;
}

// The part of that spent in the kernel on the core's behalf (its system
// time, /proc/<pid>/stat), in seconds: sends, receives and what the
// kernel's network stack does inside them.
std::vector<double> cores_kernel_s(const std::vector<pid_t>& cores) {
  std::vector<double> used_s;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (pid_t pid : cores) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The name in parentheses may hold spaces; the fields after it do not.
    const size_t after = line.rfind(')');
    std::istringstream fields(after == std::string::npos ? "" : line.substr(after + 2));
    std::string skip;
    unsigned long long user = 0, system = 0;
    for (int field = 3; field < 14 && fields >> skip; ++field) {
    }
    if (!(fields >> user >> system)) fail("no times for core process " + std::to_string(pid));
    used_s.push_back(static_cast<double>(system) / tick);
  }
  return used_s;
}

// How long each of `processes` has so far been ready to run but waited for
// a CPU (the kernel's run delay, /proc/<pid>/task/<tid>/schedstat, summed
// over its threads), in seconds. Beside the CPU time it tells a stage that
// waits for its input from one that waits for a CPU: on a machine whose
// CPUs are all taken, a busy share well below 1 can be mostly the latter.
std::vector<double> cpu_wait_s(const std::vector<pid_t>& processes) {
  std::vector<double> waited_s;
  for (pid_t pid : processes) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    unsigned long long waited_ns = 0;
    bool read = false;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::ifstream in(task.path() / "schedstat");
      unsigned long long ran_ns = 0, delay_ns = 0;
      // A thread that ended since the listing has nothing left to add.
      if (!(in >> ran_ns >> delay_ns)) continue;
      waited_ns += delay_ns;
      read = true;
    }
    if (!read) fail("no scheduler times for process " + std::to_string(pid) + " (" + tasks.string() + ")");
    waited_s.push_back(static_cast<double>(waited_ns) / 1e9);
  }
  return waited_s;
}

double mb_per_s(uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// The two programs on cores linked over loopback TCP.
struct LoopbackLink {
  Core one, two;
  Fetcher f;

  LoopbackLink() {
    f.alice.uid = one.identity("Alice");
    f.bob.uid = two.identity("Bob");
    two.add_contact(one, f.alice.uid, f.bob.uid);
    one.add_contact(two, f.bob.uid, f.alice.uid);
    f.register_pending(*one.admin, f.alice, one.process->socket_path());
    f.register_pending(*two.admin, f.bob, two.process->socket_path());
    f.start([&] { one.call("connection.connect", {CborValue::bytes(f.alice.uid), CborValue::bytes(f.bob.uid)}); });
  }
  // What broke the link's kind, or "".
  std::string broken() { return ""; }
  // Alice's core, then Bob's.
  std::vector<pid_t> cores() const { return {one.process->pid(), two.process->pid()}; }
};

// The two programs on the namespaced cores whose link moved onto the direct
// path; `why` is not empty when there is no such path (no root, no swap).
struct DirectLink {
  sorvtest::SwappedPair p;
  std::string why;
  std::unique_ptr<AdminClient> admin_a, admin_b;
  Fetcher f;

  DirectLink() {
    if (!p.why.empty()) {
      why = "no direct path between namespaced cores (needs root): " + p.why;
      return;
    }
    auto admin_of = [](sorvtest::Node& n) {
      auto a = AdminClient::login(n.dir.file("core.sock"));
      if (!a.ok()) fail("admin: " + a.error().display());
      return std::move(a).value();
    };
    admin_a = admin_of(*p.lab.a);
    admin_b = admin_of(*p.lab.b);
    // The lab's cores made one identity each and made them contacts.
    f.alice.uid.assign(p.lab.a->uid.begin(), p.lab.a->uid.end());
    f.bob.uid.assign(p.lab.b->uid.begin(), p.lab.b->uid.end());
    f.register_approved(*admin_a, f.alice, p.lab.a->dir.file("core.sock"));
    f.register_approved(*admin_b, f.bob, p.lab.b->dir.file("core.sock"));
    f.start([] {});
  }
  std::string broken() { return p.on_utp() ? std::string() : std::string("the link left the direct path"); }
  // Alice's core, then Bob's.
  std::vector<pid_t> cores() const { return {p.lab.a->proc->pid(), p.lab.b->proc->pid()}; }
};

// A direct link that could not be made skips the benchmark, saying why.
template <typename Link>
bool usable(benchmark::State& state, const Link& link) {
  if constexpr (std::is_same_v<Link, DirectLink>) {
    if (!link.why.empty()) {
      state.SkipWithError(link.why.c_str());
      return false;
    }
  }
  return true;
}

// One fetch of a new file of Bob's: its time; throws what went wrong.
// One fetch of a new file: its time; `started` runs once the file is held,
// right before the fetch.
Clock::duration fetch_one(Fetcher& f, const std::function<void()>& started = [] {}) {
  const std::string hash = f.held_by_bob();
  started();
  const auto t0 = Clock::now();
  const std::string why = f.fetch(hash);
  if (!why.empty()) fail(why);
  return Clock::now() - t0;
}

template <typename Link>
void fetch_files(benchmark::State& state) {
  Link link;
  if (!usable(state, link)) return;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string hash = link.f.held_by_bob();
    state.ResumeTiming();
    const std::string why = link.f.fetch(hash);
    if (!why.empty()) return state.SkipWithError(why.c_str());
  }
  const std::string why = link.broken();
  if (!why.empty()) state.SkipWithError(why.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// Bob's backups sent to Alice, who lends him storage, and fetched back from
// her: one backup.exportTo and one backup.restoreFrom of what it sent, timed
// apart (the restore's answer comes once the download is checked and the
// documents are back; its file pass is left out).
class Lending {
 public:
  explicit Lending(Fetcher& f) : f_(f), alice_(CborValue::bytes(f.alice.uid)), bob_(CborValue::bytes(f.bob.uid)) {
    call(f_.alice, "lending.set", {alice_, bob_, CborValue::uinteger(1ull << 40)});
    const CborValue shown = call(f_.bob, "backup.setup", {});
    const CborValue* words = shown.get("words");
    if (!words || !words->as_array() || words->as_array()->size() != 12) fail("backup.setup: " + shown.debug());
    CborValue::Array pairs;
    for (uint64_t position : {1, 5, 11})
      pairs.push_back(CborValue::array({CborValue::uinteger(position), (*words->as_array())[position]}));
    call(f_.bob, "backup.confirm", {CborValue::array(std::move(pairs))});
    for (const auto& w : *words->as_array()) phrase_ += (phrase_.empty() ? "" : " ") + *w.as_text();
    (void)f_.held_by_bob();
    // Alice's host, once Bob's lenders list her.
    for (const auto until = Clock::now() + kStart; !host_; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      const CborValue lenders = call(f_.bob, "storage.lenders", {});
      if (const auto* list = lenders.as_array())
        for (const auto& l : *list)
          if (l.get("uid") && *l.get("uid") == alice_ && l.get("hid")) host_ = *l.get("hid");
      if (!host_ && Clock::now() > until) fail("Bob never saw Alice lend");
    }
  }

  struct Round {
    Clock::duration exporting{}, restoring{};
    uint64_t size = 0;
    // The CPU seconds each of `watched` used during the restore.
    std::vector<double> restore_cpu_s;
  };
  // One export and one restore; the round records the CPU time each of
  // `watched` used during the restore.
  Round once(const std::vector<pid_t>& watched = {}) {
    Round r;
    const auto t0 = Clock::now();
    const CborValue sent = call(f_.bob, "backup.exportTo", {bob_, alice_, *host_});
    r.exporting = Clock::now() - t0;
    r.size = sent.get("size") ? sent.get("size")->as_u64().value_or(0) : 0;
    // The newest backup Bob's device placed at Alice is the one just sent.
    std::optional<CborValue> hash;
    const CborValue listed = call(f_.bob, "backup.list", {bob_});
    if (const auto* list = listed.as_array())
      for (const auto& e : *list)
        if (!hash && e.get("uid") && *e.get("uid") == alice_ && e.get("size") && e.get("size")->as_u64() == r.size)
          hash = *e.get("hash");
    if (!hash) fail("the backup sent is not listed: " + listed.debug());
    const size_t seen = f_.bob.page->signals().size();
    const std::vector<double> before = cores_cpu_s(watched);
    const auto t1 = Clock::now();
    call(f_.bob, "backup.restoreFrom", {alice_, *host_, *hash, CborValue::text(phrase_)});
    r.restoring = Clock::now() - t1;
    r.restore_cpu_s = cores_cpu_s(watched);
    for (size_t i = 0; i < before.size(); ++i) r.restore_cpu_s[i] -= before[i];
    if (!wait_page_signal(f_.bob, seen, "backup.restore.files", [](const CborValue&) { return true; }, kFetch))
      fail("the restore's file pass never ended");
    return r;
  }

 private:
  static CborValue call(User& u, const char* op, CborValue::Array args) {
    auto r = u.page->call(op, CborValue::array(std::move(args)), kFetch);
    if (!r.ok()) fail(std::string(op) + ": " + r.error().display());
    return std::move(r).value();
  }

  Fetcher& f_;
  CborValue alice_, bob_;
  std::string phrase_;
  std::optional<CborValue> host_;
};

// The rounds of one link, as MB/s.
struct Totals {
  Clock::duration exporting{}, restoring{};
  uint64_t moved = 0;
  std::vector<double> restore_cpu_s;
  void add(const Lending::Round& r) {
    exporting += r.exporting;
    restoring += r.restoring;
    moved += r.size;
    restore_cpu_s.resize(r.restore_cpu_s.size());
    for (size_t i = 0; i < r.restore_cpu_s.size(); ++i) restore_cpu_s[i] += r.restore_cpu_s[i];
  }
  double export_mbps() const { return mb_per_s(moved, exporting); }
  double restore_mbps() const { return mb_per_s(moved, restoring); }
};

template <typename Link>
void lend_backups(benchmark::State& state) {
  Link link;
  if (!usable(state, link)) return;
  Lending lending(link.f);
  Totals totals;
  for (auto _ : state) {
    const Lending::Round r = lending.once();
    totals.add(r);
    state.SetIterationTime(std::chrono::duration<double>(r.exporting + r.restoring).count());
  }
  const std::string why = link.broken();
  if (!why.empty()) state.SkipWithError(why.c_str());
  state.counters["export_MBps"] = totals.export_mbps();
  state.counters["restore_MBps"] = totals.restore_mbps();
  state.counters["backup_MB"] = static_cast<double>(totals.moved) / 1e6 / static_cast<double>(state.iterations());
}

// Both links at once, used in turn (which goes first alternates between
// iterations), so that a machine whose load drifts weighs on both alike;
// `round(link name, programs)` runs one round over one link. False when the
// direct link left its path (the benchmark is skipped, saying so).
template <typename Round>
bool in_turn(benchmark::State& state, LoopbackLink& loopback, DirectLink& direct, Round round) {
  bool direct_first = false;
  for (auto _ : state) {
    if (direct_first) round(kDirect, direct.f);
    round(kLoopback, loopback.f);
    if (!direct_first) round(kDirect, direct.f);
    direct_first = !direct_first;
  }
  const std::string why = direct.broken();
  if (!why.empty()) state.SkipWithError(why.c_str());
  return why.empty();
}

// A link's four processes: Alice's core, Bob's core, Alice's program and
// Bob's program. Alice fetches and lends, Bob sends and restores.
template <typename Link>
std::vector<pid_t> link_processes(const Link& link) {
  std::vector<pid_t> watched = link.cores();
  for (const User* u : {&link.f.alice, &link.f.bob}) {
    if (!u->proc) fail(u->name + "'s program is not running");
    watched.push_back(u->proc->pid());
  }
  return watched;
}

void fetches_in_turn(benchmark::State& state) {
  DirectLink direct;
  if (!usable(state, direct)) return;
  LoopbackLink loopback;
  const std::map<std::string, std::vector<pid_t>> watched = {{kLoopback, link_processes(loopback)},
                                                             {kDirect, link_processes(direct)}};
  std::map<std::string, Clock::duration> took;
  // Per link, the CPU time each of its processes spent on the fetches, the
  // time each waited for a CPU, and the kernel's part of each core's time.
  std::map<std::string, std::vector<double>> cpu = {{kLoopback, {0, 0, 0, 0}}, {kDirect, {0, 0, 0, 0}}};
  std::map<std::string, std::vector<double>> waited = cpu, kernel = cpu;
  if (!in_turn(state, loopback, direct, [&](const std::string& link, Fetcher& f) {
        const std::vector<pid_t>& processes = watched.at(link);
        const std::vector<pid_t> cores(processes.begin(), processes.begin() + 2);
        std::vector<double> before, wait_before, kernel_before;
        took[link] += fetch_one(f, [&] {
          before = cores_cpu_s(processes);
          wait_before = cpu_wait_s(processes);
          kernel_before = cores_kernel_s(cores);
        });
        const std::vector<double> after = cores_cpu_s(processes), wait_after = cpu_wait_s(processes),
                                  kernel_after = cores_kernel_s(cores);
        for (size_t i = 0; i < after.size(); ++i) {
          cpu[link][i] += after[i] - before[i];
          waited[link][i] += wait_after[i] - wait_before[i];
        }
        for (size_t i = 0; i < kernel_after.size(); ++i) kernel[link][i] += kernel_after[i] - kernel_before[i];
      }))
    return;
  const uint64_t bytes = state.iterations() * kSize;
  const double tcp = mb_per_s(bytes, took[kLoopback]), path = mb_per_s(bytes, took[kDirect]);
  state.counters["LoopbackTcp_MBps"] = tcp;
  state.counters["DirectPath_MBps"] = path;
  state.counters["vs_LoopbackTcp"] = path / tcp;
  // Both cores' CPU per MiB fetched (the file's ingest happens outside it),
  // and the share of a CPU each core and program took while the fetches
  // ran, and the share of that time each waited, ready, for a CPU: a busy
  // share near 1 says that process holds the link back; well below with a
  // small wait, it waits for another; a wait as large as its busy share,
  // that it waits for a CPU (the machine's load, or the fetch's own
  // processes sharing too few CPUs).
  const double mib = static_cast<double>(bytes) / static_cast<double>(1u << 20);
  const char* const roles[] = {"_fetching_core", "_sending_core", "_fetching_program", "_sending_program"};
  for (const std::string& link : {kLoopback, kDirect}) {
    const std::vector<double>& used = cpu[link];
    state.counters[link + "_core_ms_per_MiB"] = (used[0] + used[1]) * 1e3 / mib;
    const double seconds = std::chrono::duration<double>(took[link]).count();
    for (size_t i = 0; i < used.size(); ++i) {
      state.counters[link + roles[i] + "_busy"] = used[i] / seconds;
      state.counters[link + roles[i] + "_cpu_wait"] = waited[link][i] / seconds;
    }
    state.counters[link + "_fetching_core_kernel_ms_per_MiB"] = kernel[link][0] * 1e3 / mib;
    state.counters[link + "_sending_core_kernel_ms_per_MiB"] = kernel[link][1] * 1e3 / mib;
  }
}

void backups_in_turn(benchmark::State& state) {
  DirectLink direct;
  if (!usable(state, direct)) return;
  LoopbackLink loopback;
  Lending over_tcp(loopback.f), over_path(direct.f);
  const std::map<std::string, std::vector<pid_t>> watched = {{kLoopback, link_processes(loopback)},
                                                             {kDirect, link_processes(direct)}};
  std::map<std::string, Totals> totals;
  if (!in_turn(state, loopback, direct, [&](const std::string& link, Fetcher&) {
        totals[link].add((link == kDirect ? over_path : over_tcp).once(watched.at(link)));
      }))
    return;
  const Totals& tcp = totals[kLoopback];
  const Totals& path = totals[kDirect];
  state.counters["export_LoopbackTcp_MBps"] = tcp.export_mbps();
  state.counters["export_DirectPath_MBps"] = path.export_mbps();
  state.counters["export_vs_LoopbackTcp"] = path.export_mbps() / tcp.export_mbps();
  state.counters["restore_LoopbackTcp_MBps"] = tcp.restore_mbps();
  state.counters["restore_DirectPath_MBps"] = path.restore_mbps();
  state.counters["restore_vs_LoopbackTcp"] = path.restore_mbps() / tcp.restore_mbps();
  const char* const shares[] = {"_lender_core_busy", "_restorer_core_busy", "_lender_program_busy",
                                "_restorer_program_busy"};
  for (const std::string& link : {kLoopback, kDirect}) {
    const Totals& t = totals[link];
    const double seconds = std::chrono::duration<double>(t.restoring).count();
    double used = 0;
    for (size_t i = 0; i < t.restore_cpu_s.size() && i < std::size(shares); ++i) {
      used += t.restore_cpu_s[i];
      state.counters["restore_" + link + shares[i]] = t.restore_cpu_s[i] / seconds;
    }
    state.counters["restore_" + link + "_ms_per_MiB"] = used * 1e3 / (static_cast<double>(t.moved) / (1u << 20));
  }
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
        auto outcome = sorv_sync::runner::peer_send(*from, peer, payload);
        if (!outcome.ok()) return state.SkipWithError(("peer.send: " + outcome.error().display()).c_str());
        if (outcome.value() == sorv_sync::runner::SendOutcome::Sent) break;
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

// A set-up that fails throws: the benchmark is skipped with its reason and
// the processes it started are ended on the way out.
void guarded(benchmark::State& state, void (*run)(benchmark::State&)) {
  try {
    run(state);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void LoopbackTcp(benchmark::State& state) { guarded(state, fetch_files<LoopbackLink>); }
void PlainPeerSend(benchmark::State& state) { guarded(state, plain_peer_send); }
void DirectPath(benchmark::State& state) { guarded(state, fetch_files<DirectLink>); }
void DirectPathOverLoopbackTcp(benchmark::State& state) { guarded(state, fetches_in_turn); }
void BackupLoopbackTcp(benchmark::State& state) { guarded(state, lend_backups<LoopbackLink>); }
void BackupDirectPath(benchmark::State& state) { guarded(state, lend_backups<DirectLink>); }
void BackupDirectPathOverLoopbackTcp(benchmark::State& state) { guarded(state, backups_in_turn); }
BENCHMARK(LoopbackTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(DirectPath)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(DirectPathOverLoopbackTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(PlainPeerSend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BackupLoopbackTcp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BackupDirectPath)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BackupDirectPathOverLoopbackTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
