// The core's four files, present but unusable: sorv.conf, the identity and
// app databases stop the start with one line naming the file and leave its
// bytes as they were; a damaged request database is moved aside and the core
// starts without requests. Nothing is ever taken from a partial parse.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "api_fixture.h"
#include "store/apps_db.h"
#include "store/config.h"
#include "store/store.h"
#include "sorv-testing/core_process.hpp"
#include "store/host_key.h"
#include "store/identity_db.h"
#include "app/login.h"
#include "store/requests_db.h"

namespace bad_files_test {

using namespace sorvtest;

namespace {

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The read of one named file fails with EIO; every other file reads as usual.
struct FailingRead {
  static inline std::string target;
  static inline int fd = -1;
  static void install(sorv_core_ctx* core, const std::string& name) {
    target = name;
    fd = -1;
    core->hooks.fs_open = [](void*, const char* path) {
      int f = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      std::string p(path);
      if (p.size() >= target.size() && p.compare(p.size() - target.size(), target.size(), target) == 0) fd = f;
      return f;
    };
    core->hooks.fs_read = [](void*, int f, void* buf, size_t n) -> ssize_t {
      if (f == fd) {
        errno = EIO;
        return -1;
      }
      return read(f, buf, n);
    };
  }
};

// Writes each of the four files as a core that has something to keep does.
void write_originals(const std::string& dir) {
  TestCore t;
  snprintf(t.core->files_dir, sizeof t.core->files_dir, "%s", dir.c_str());
  uint8_t seed[32] = {9, 8, 7};
  sorv_core_set_host_seed(t.core, seed);
  ASSERT_GT(sorv_config_save(t.core), 0);
  sorv_identity r{};
  memset(r.uid, 3, 32);
  snprintf(r.name, sizeof r.name, "alice");
  memset(r.signers[0].pubkey, 4, 32);
  memset(r.signers[0].privkey, 5, 64);
  r.signers[0].has_privkey = 1;
  r.signer_count = 1;
  r.has_privkey = 1;
  ASSERT_EQ(sorv_identity_store(t.core, &r), 0);
  uint8_t ssid[32];
  memset(ssid, 6, 32);
  sorv_app_record* app = sorv_app_record_upsert(t.core, ssid);
  ASSERT_NE(app, nullptr);
  app->admin = 1;
  ASSERT_EQ(sorv_apps_db_save(t.core), 0);
  Bytes cert = cbor_map([&](sorv_cbor_writer& w) {
    Bytes doc = cbor_map([&](sorv_cbor_writer& d) { sorv_cbor_writer_put_bytes(&d, "uid", ssid, 32); });
    sorv_cbor_writer_put_bytes(&w, "data", doc.data(), doc.size());
  });
  ASSERT_NE(sorv_requests_add_outgoing(t.core, r.uid, cert.data(), cert.size(), nullptr, 0), nullptr);
}

// Parses the options of a test core (no network beyond a unix socket and a
// node port of the system's choosing) and starts it.
bool start(TestCore& t) {
  std::string sock = t.dir.file("core.sock");
  std::vector<std::string> args = {"sorv-core", "-b", "-l", "-n", "-p", "0", "-t", "unix:" + sock};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return sorv_core_parse_options(t.core, static_cast<int>(args.size()), argv.data()) == 0 &&
         sorv_core_start(t.core) == 0;
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One map, by the core's own writer.
Bytes map_of(const std::function<void(sorv_cbor_writer&)>& fill) { return cbor_map(fill); }

struct FileCase {
  const char* file;
  size_t limit;
  // A map holding one record of the wrong shape.
  Bytes wrong_shape;
};

const std::vector<FileCase>& files() {
  static const std::vector<FileCase> all = {
      {SORV_CONFIG_FILE, SORV_CONFIG_MAX,
       map_of([](sorv_cbor_writer& w) { sorv_cbor_writer_put_text(&w, "hostSeed", "not bytes"); })},
      {SORV_IDENTITY_DB_FILE, SORV_IDENTITY_DB_MAX,
       map_of([](sorv_cbor_writer& w) {
         sorv_cbor_writer_put_int(&w, "version", 1);
         sorv_cbor_writer_begin_array(&w, "identities");
         sorv_cbor_writer_begin_map_item(&w);
         uint8_t uid[2] = {1, 2};
         sorv_cbor_writer_put_bytes(&w, "uid", uid, 2);
         sorv_cbor_writer_end(&w);
         sorv_cbor_writer_end(&w);
       })},
      {SORV_APPS_DB_FILE, SORV_APPS_DB_MAX,
       map_of([](sorv_cbor_writer& w) {
         sorv_cbor_writer_begin_array(&w, "apps");
         sorv_cbor_writer_begin_map_item(&w);
         sorv_cbor_writer_put_int(&w, "ssid", 5);
         sorv_cbor_writer_end(&w);
         sorv_cbor_writer_end(&w);
       })},
      {SORV_REQUESTS_DB_FILE, SORV_REQUESTS_DB_MAX,
       map_of([](sorv_cbor_writer& w) {
         sorv_cbor_writer_put_int(&w, "version", 1);
         sorv_cbor_writer_begin_array(&w, "requests");
         sorv_cbor_writer_add_text(&w, "not a request");
         sorv_cbor_writer_end(&w);
       })},
  };
  return all;
}

struct Damage {
  const char* name;
  // The bad bytes made from the good ones; none for an injected read failure.
  std::function<Bytes(const Bytes& good, const FileCase& f)> make;
  bool read_fails = false;
};

const std::vector<Damage>& damages() {
  static const std::vector<Damage> all = {
      {"read fails", nullptr, true},
      {"cut to one byte", [](const Bytes& g, const FileCase&) { return Bytes(g.begin(), g.begin() + 1); }},
      {"cut in half", [](const Bytes& g, const FileCase&) { return Bytes(g.begin(), g.begin() + g.size() / 2); }},
      {"last byte cut", [](const Bytes& g, const FileCase&) { return Bytes(g.begin(), g.end() - 1); }},
      {"grown past the limit",
       [](const Bytes& g, const FileCase& f) {
         Bytes b = g;
         b.resize(f.limit + 1, 0);
         return b;
       }},
      // A definite map that declares three entries and holds one.
      {"count past the data",
       [](const Bytes&, const FileCase&) {
         return Bytes{0xA3, 0x64, 'a', 'p', 'p', 's', 0x80};
       }},
      {"record of the wrong shape", [](const Bytes&, const FileCase& f) { return f.wrong_shape; }},
      {"garbage", [](const Bytes&, const FileCase&) { return text_bytes("\xff\xfe not CBOR at all"); }},
      {"two items", [](const Bytes& g, const FileCase&) {
         Bytes b = g;
         b.insert(b.end(), g.begin(), g.end());
         return b;
       }},
  };
  return all;
}

}  // namespace

TEST(BadFiles, EveryDamageStopsTheStartOrMovesTheRequestsAside) {
  for (const FileCase& f : files()) {
    for (const Damage& d : damages()) {
      SCOPED_TRACE(std::string(f.file) + ": " + d.name);
      TempDir dir;
      write_originals(dir.path());
      const std::string path = dir.file(f.file);
      Bytes bad = read_file(path);
      ASSERT_FALSE(bad.empty());
      if (d.make) {
        bad = d.make(bad, f);
        write_file(path, bad);
      }
      TestCore t;
      snprintf(t.core->files_dir, sizeof t.core->files_dir, "%s", dir.path().c_str());
      if (d.read_fails) FailingRead::install(t.core, f.file);
      bool started = start(t);
      bool requests = std::string(f.file) == SORV_REQUESTS_DB_FILE;
      if (requests && !d.read_fails) {
        // Requests can be asked again: the core serves without them, and the
        // damaged bytes wait in "<name>.bad".
        EXPECT_TRUE(started) << t.out;
        EXPECT_EQ(sorv_requests_first(t.core), nullptr);
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(read_file(path + ".bad"), bad);
        EXPECT_TRUE(t.printed(std::string(f.file) + " cannot be used")) << t.out;
        EXPECT_TRUE(t.printed(std::string("moved it aside to ") + f.file + ".bad")) << t.out;
        sorv_core_run_once(t.core);
        EXPECT_FALSE(sorv_core_should_exit(t.core));
        continue;
      }
      EXPECT_FALSE(started);
      EXPECT_EQ(t.core->exit_status, 1);
      const std::string line = std::string(f.file == std::string(SORV_CONFIG_FILE) ? "Cannot read " : "Cannot use ") +
                               f.file + ": ";
      EXPECT_TRUE(t.printed(line)) << t.out;
      EXPECT_EQ(read_file(path), bad);
      EXPECT_FALSE(std::filesystem::exists(path + ".bad"));
    }
  }
}

TEST(BadFiles, EmptyFilesFollowWhatTheCoreItselfLeftEmpty) {
  struct Case {
    const char* file;
    bool starts;
  };
  // An empty sorv.conf or app table is damage (no host key, no admin); the
  // request table and the identity table were left empty by earlier cores
  // with nothing to keep.
  for (Case c : {Case{SORV_CONFIG_FILE, false}, Case{SORV_APPS_DB_FILE, false}, Case{SORV_REQUESTS_DB_FILE, true},
                 Case{SORV_IDENTITY_DB_FILE, true}}) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    write_originals(dir.path());
    write_file(dir.file(c.file), {});
    TestCore t;
    snprintf(t.core->files_dir, sizeof t.core->files_dir, "%s", dir.path().c_str());
    EXPECT_EQ(start(t), c.starts) << t.out;
    if (!c.starts) {
      EXPECT_EQ(t.core->exit_status, 1);
      EXPECT_TRUE(t.printed(c.file)) << t.out;
      EXPECT_TRUE(read_file(dir.file(c.file)).empty());
    }
  }
}

TEST(BadFiles, MissingFilesStartEmptyAndTheGoodOnesLoad) {
  {
    TestCore t;
    ASSERT_TRUE(start(t)) << t.out;
    EXPECT_EQ(sorv_identity_count(t.core), 0);
    EXPECT_EQ(sorv_apps_count(t.core), 0);
    EXPECT_EQ(sorv_requests_first(t.core), nullptr);
    EXPECT_TRUE(sorv_store_host(t.core)->host_key_present);
  }
  TempDir dir;
  write_originals(dir.path());
  TestCore t;
  snprintf(t.core->files_dir, sizeof t.core->files_dir, "%s", dir.path().c_str());
  ASSERT_TRUE(start(t)) << t.out;
  EXPECT_EQ(sorv_identity_count(t.core), 1);
  EXPECT_EQ(sorv_apps_count_admins(t.core), 1);
  EXPECT_NE(sorv_requests_first(t.core), nullptr);
}

// The same through the binary, as a user meets it.
TEST(BadFiles, TheBinaryRefusesACutIdentityFileAndAnEmptiedAppTable) {
  TempDir dir;
  const std::string sock = dir.file("core.sock");
  sorv_test::CoreProcessOptions run;
  run.args = {"-b", "-l", "-n", "-p", "0", "-t", "unix:" + sock};
  run.dir = dir.path();
  run.unix_socket = false;  // in the arguments, as a user gives it
  auto idle = [] {
    pollfd none{-1, 0, 0};
    poll(&none, 0, 2);
  };
  {
    sorv_test::CoreProcess core(run);
    ASSERT_TRUE(core.wait_for_output("ICE off (-n)\n")) << core.output();
    ApiApp admin(idle, sock, "dashboard");
    ASSERT_EQ(admin.login({"quorin"}, true), "approved");
    ASSERT_TRUE(admin.call("identity.create", [](sorv_cbor_writer& w) { sorv_cbor_writer_add_text(&w, "alice"); }).ok());
    core.stop();
  }
  const std::string id_path = dir.file(SORV_IDENTITY_DB_FILE);
  const std::string apps_path = dir.file(SORV_APPS_DB_FILE);
  const Bytes identities = read_file(id_path);
  const Bytes apps = read_file(apps_path);
  ASSERT_GT(identities.size(), 100u);
  ASSERT_FALSE(apps.empty());

  const Bytes cut(identities.begin(), identities.begin() + static_cast<long>(identities.size() / 2));
  write_file(id_path, cut);
  {
    sorv_test::CoreProcess core(run);
    EXPECT_EQ(core.wait_exit(), 1) << core.output();
    EXPECT_NE(core.output().find("Cannot use sorv_identity_db.cbor: "), std::string::npos) << core.output();
  }
  EXPECT_EQ(read_file(id_path), cut);

  write_file(id_path, identities);
  write_file(apps_path, {});
  {
    sorv_test::CoreProcess core(run);
    EXPECT_EQ(core.wait_exit(), 1) << core.output();
    EXPECT_NE(core.output().find("Cannot use sorv_apps.db: the file is empty"), std::string::npos) << core.output();
    // Nothing serves: no app can log in, let alone claim admin rights.
    ApiApp claimer(idle, sock, "claimer");
    EXPECT_EQ(claimer.login({"quorin"}, true), "");
  }
  EXPECT_TRUE(read_file(apps_path).empty());
  EXPECT_EQ(read_file(id_path), identities);
}

}  // namespace bad_files_test
