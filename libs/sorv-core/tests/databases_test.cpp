// The core's three files: what survives a restart (and in which order), how
// a failed write leaves the previous file, and records too large for the
// old fixed buffers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "api_fixture.h"
#include "store/apps_db.h"
#include "store/config.h"
#include "store/identity_db.h"
#include "app/login.h"
#include "store/host_key.h"
#include "store/requests_db.h"

namespace databases_test {

using namespace sorvtest;

namespace {

// A file that can't be opened gives empty bytes and no error, so callers that need the file to
// exist check for content.
Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Replaces what the file held, so a shorter document leaves no tail of a longer one behind.
void write_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The permission bits alone, without the file type. If stat fails the zeroed struct gives 0, which
// doesn't pass for 0600.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Builds an identity that can be recognised by its tag: the uid is the tag repeated and signer i
// has the public key tag + i repeated. With tag 200 and 16 signers the keys run from 200 to 215. A
// genesis length of 0 leaves the genesis pointer null.
sorv_identity make_identity(uint8_t tag, int signers, size_t genesis_len) {
  sorv_identity r{};
  memset(r.uid, tag, 32);
  snprintf(r.name, sizeof r.name, "id-%u", tag);
  for (int i = 0; i < signers; i++) {
    memset(r.signers[i].pubkey, tag + i, 32);
    memset(r.signers[i].privkey, i, 64);
    // Just the first signer is marked as having its private key; the others stand for signers
    // known by public key alone.
    r.signers[i].has_privkey = i == 0;
  }
  r.signer_count = signers;
  r.has_privkey = signers > 0;
  if (genesis_len) {
    r.genesis = static_cast<uint8_t*>(malloc(genesis_len));
    memset(r.genesis, tag, genesis_len);
    r.genesis_len = genesis_len;
  }
  return r;
}

// A core reading and writing the files of a given folder.
struct FileCore {
  // Two of these on one folder, one after the other, act as a core and its restart: the second
  // knows nothing but what the first left in the files.
  TestCore t;
  explicit FileCore(const std::string& dir) { snprintf(t.core->files_dir, sizeof t.core->files_dir, "%s", dir.c_str()); }
};

}  // namespace

// The stored num_signers has no say in the result. A claim of 20 or of 1 with three maps present
// both give 3, and 20 maps with a claim of 16 stop at 16, the room there is for signers.
TEST(IdentityDb, SignerCountIsTheSignerMapsReadCappedAtSixteen) {
  TempDir dir;
  struct Case {
    uint64_t claimed;
    int maps;
    int expect;
  };
  for (Case k : {Case{20, 3, 3}, Case{1, 3, 3}, Case{16, 20, 16}, Case{0, 0, 0}}) {
    Bytes doc = cbor_map(
        [&](sorv_cbor_writer& w) {
          sorv_cbor_writer_put_int(&w, "version", 1);
          sorv_cbor_writer_begin_array(&w, "identities");
          sorv_cbor_writer_begin_map_item(&w);
          Bytes uid(32, 7);
          sorv_cbor_writer_put_bytes(&w, "uid", uid.data(), 32);
          sorv_cbor_writer_put_text(&w, "name", "x");
          sorv_cbor_writer_put_uint64(&w, "num_signers", k.claimed);
          sorv_cbor_writer_begin_array(&w, "signers");
          for (int i = 0; i < k.maps; i++) {
            Bytes pk(32, static_cast<uint8_t>(i));
            sorv_cbor_writer_begin_map_item(&w);
            sorv_cbor_writer_put_bytes(&w, "pubkey", pk.data(), 32);
            sorv_cbor_writer_end(&w);
          }
          // Closes what was opened in reverse order: the signers array, the identity's map, then
          // the identities array.
          sorv_cbor_writer_end(&w);
          sorv_cbor_writer_end(&w);
          sorv_cbor_writer_end(&w);
        },
        1 << 16);
    write_file(dir.file(SORV_IDENTITY_DB_FILE), doc);
    // A fresh core for each case, so the identity found below comes from the file just written and
    // not from the case before.
    FileCore c(dir.path());
    ASSERT_EQ(sorv_identity_db_load(c.t.core), 1);
    uint8_t uid[32];
    memset(uid, 7, 32);
    EXPECT_EQ(sorv_identity_find(c.t.core, uid)->signer_count, k.expect) << k.claimed << "/" << k.maps;
  }
}

TEST(IdentityDb, LargeTablesSaveWholeAndReloadInOrder) {
  TempDir dir;
  {
    // The block ends the writing core before the second one loads, so everything checked
    // afterwards went through the file.
    FileCore c(dir.path());
    // 120 identities with 4 KiB genesis documents and 16 signers: far beyond 256 KiB.
    for (int i = 0; i < 120; i++) {
      // The uids fall from 200 to 81, so a table sorted by uid on saving or loading would fail the
      // order check below.
      sorv_identity r = make_identity(static_cast<uint8_t>(200 - i), 16, 4096);
      ASSERT_EQ(sorv_identity_put(c.t.core, &r), 0);
    }
    uint8_t first[32];
    memset(first, 200, 32);
    for (int i = 0; i < 300; i++) {
      // The index is spread over two bytes to keep contacts beyond 255 distinct: 299 becomes 0x2B,
      // 0x01.
      uint8_t ruid[32] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0xCC};
      ASSERT_EQ(sorv_identity_add_contact(c.t.core, first, ruid), 1);
    }
    sorv_host_entry h{};
    memset(h.host_id, 9, 32);
    snprintf(h.transports[0], 64, "sorv://10.0.0.1:37009");
    h.transport_count = 1;
    ASSERT_EQ(sorv_identity_update_host(c.t.core, first, &h), 0);
    ASSERT_EQ(sorv_identity_db_save(c.t.core), 0);
  }
  // The genesis documents alone take 120 x 4096 = 491520 bytes, well over the 262144 compared with
  // here.
  EXPECT_GT(read_file(dir.file(SORV_IDENTITY_DB_FILE)).size(), 262144u);
  // The file holds private keys, so nobody but its owner may read it.
  EXPECT_EQ(mode_of(dir.file(SORV_IDENTITY_DB_FILE)), 0600u);
  Bytes file = read_file(dir.file(SORV_IDENTITY_DB_FILE));
  // In CBOR 0xA2 opens a map of exactly two pairs; a map of indefinite length would open with
  // 0xBF.
  EXPECT_EQ(file[0], 0xA2);  // definite lengths

  FileCore c(dir.path());
  ASSERT_EQ(sorv_identity_db_load(c.t.core), 120);
  int i = 0;
  // Position i has to hold the identity that was put in as number i, and the count after the loop
  // shows that none is missing or extra.
  for (sorv_identity* id = sorv_identity_first(c.t.core); id; id = sorv_identity_next(c.t.core, id), i++) {
    EXPECT_EQ(id->uid[0], static_cast<uint8_t>(200 - i));
    EXPECT_EQ(id->signer_count, 16);
    EXPECT_EQ(id->genesis_len, 4096u);
    EXPECT_EQ(id->signers[0].has_privkey, 1);
    EXPECT_EQ(id->signers[0].privkey[63], 0);
  }
  EXPECT_EQ(i, 120);
  EXPECT_EQ(sorv_identity_first(c.t.core)->contact_count, 300);
  // The last contact has index 299, whose low byte is 43; finding it in the last place shows that
  // the order was kept past 255.
  EXPECT_EQ(sorv_identity_first(c.t.core)->contacts[299][0], static_cast<uint8_t>(299));
  EXPECT_STREQ(sorv_identity_first(c.t.core)->hosts->transports[0], "sorv://10.0.0.1:37009");
}

// Saves all three files, makes the rename fail and saves again. Each save must report -1, leave
// the old file as it was byte for byte, and take its temporary file away.
TEST(Databases, AFailedRenameLeavesThePreviousFile) {
  TestCore t;
  sorv_identity r = make_identity(1, 1, 0);
  ASSERT_EQ(sorv_identity_store(t.core, &r), 0);
  // The record stays in use after the first save: its name is changed below, so that the failed
  // save has different content to write.
  sorv_app_record* app = sorv_app_record_upsert(t.core, r.uid);
  snprintf(app->name, sizeof app->name, "first");
  ASSERT_EQ(sorv_apps_db_save(t.core), 0);
  // A request's certificate is a map whose "data" is itself an encoded document, here one that
  // holds nothing but the uid.
  Bytes cert = cbor_map([&](sorv_cbor_writer& w) {
    Bytes doc = cbor_map([&](sorv_cbor_writer& d) {
      sorv_cbor_writer_put_bytes(&d, "uid", r.uid, 32);
    });
    sorv_cbor_writer_put_bytes(&w, "data", doc.data(), doc.size());
  });
  ASSERT_NE(sorv_requests_add_outgoing(t.core, r.uid, cert.data(), cert.size(), nullptr, 0), nullptr);
  const char* files[] = {SORV_IDENTITY_DB_FILE, SORV_APPS_DB_FILE, SORV_REQUESTS_DB_FILE};
  // The contents as they stand after the good saves. Checking that they aren't empty matters,
  // since two missing files would also compare equal.
  std::vector<Bytes> before;
  for (const char* f : files) {
    before.push_back(read_file(t.dir.file(f)));
    EXPECT_FALSE(before.back().empty()) << f;
    EXPECT_EQ(mode_of(t.dir.file(f)), 0600u) << f;
  }

  // The process "dies" between writing the new file and renaming it.
  t.core->hooks.fs_rename = [](void*, const char*, const char*) { return -1; };
  sorv_identity r2 = make_identity(2, 1, 0);
  EXPECT_EQ(sorv_identity_store(t.core, &r2), -1);
  snprintf(app->name, sizeof app->name, "second");
  EXPECT_EQ(sorv_apps_db_save(t.core), -1);
  EXPECT_EQ(sorv_requests_save(t.core), -1);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(read_file(t.dir.file(files[i])), before[i]) << files[i];
    // A leftover temporary would mean that the failed save didn't clean up after itself.
    EXPECT_FALSE(std::filesystem::exists(t.dir.file(std::string(files[i]) + ".tmp"))) << files[i];
  }
}

// Every file operation of the core, in order, with the path each touched.
struct FileLog {
  std::vector<std::string> ops;  // "write <path>", "sync <path>", "rename <to>", "folder <path>", "<mark>"
  // Writes and flushes get only a descriptor, so the path is remembered when the file is opened. A
  // number used again after a close is simply overwritten by the next open.
  std::map<int, std::string> paths;
  // The platform's own calls, to which the recording hooks pass everything on, so the files are
  // really written.
  sorv_hooks real = sorv_platform_default_hooks();
};
// The hooks are plain functions without captures and find the log through this pointer. It must
// point to a living FileLog for as long as they are installed.
FileLog* g_log = nullptr;

// Puts a recording hook in front of five file calls. Each one notes the call before passing it on,
// so the log follows the order of the calls and also holds those that fail. An open adds no entry
// of its own and just links the descriptor to its path. The log has to outlive the hooks.
void record_files(TestCore& t, FileLog& log) {
  g_log = &log;
  sorv_hooks& h = t.core->hooks;
  h.fs_open = [](void*, const char* path) {
    int fd = g_log->real.fs_open(nullptr, path);
    // A failed open has no descriptor to remember.
    if (fd >= 0) g_log->paths[fd] = path;
    return fd;
  };
  h.fs_write = [](void*, int fd, const void* buf, size_t n) {
    g_log->ops.push_back("write " + g_log->paths[fd]);
    return g_log->real.fs_write(nullptr, fd, buf, n);
  };
  h.fs_fsync = [](void*, int fd) {
    g_log->ops.push_back("sync " + g_log->paths[fd]);
    return g_log->real.fs_fsync(nullptr, fd);
  };
  h.fs_rename = [](void*, const char* from, const char* to) {
    g_log->ops.push_back(std::string("rename ") + from + " " + to);
    return g_log->real.fs_rename(nullptr, from, to);
  };
  h.fs_sync_folder = [](void*, const char* path) {
    g_log->ops.push_back(std::string("folder ") + path);
    return g_log->real.fs_sync_folder(nullptr, path);
  };
}

// What is missing before `mark` for `file` to be in place for good: the
// temporary flushed after its last write, renamed, then the folder flushed.
std::string placement_fault(const std::vector<std::string>& ops, const std::string& file, const std::string& mark) {
  // The mark is pushed after the save has returned, so the searches stop there: a flush that comes
  // later doesn't count.
  const auto end = std::find(ops.begin(), ops.end(), mark);
  if (end == ops.end()) return "no mark " + mark;
  const std::string temp = file + ".tmp";
  const auto renamed = std::find(ops.begin(), end, "rename " + temp + " " + file);
  if (renamed == end) return file + " was not renamed into place";
  // Searches backwards from the rename, so the first match is the latest write before it.
  const auto last_write = std::find(std::make_reverse_iterator(renamed), ops.rend(), "write " + temp);
  const auto last_sync = std::find(std::make_reverse_iterator(renamed), ops.rend(), "sync " + temp);
  // Both iterators run backwards, so the greater one lies earlier in the log. For write, sync,
  // write, rename the last write is one step back from the rename and the last sync two, which is
  // reported as a fault. For write, write, sync, rename the sync is nearer and passes.
  if (last_sync == ops.rend() || last_sync > last_write) return temp + " was not flushed after its last write";
  const std::string folder = file.substr(0, file.rfind('/'));
  // Starts at the rename, because the files share one folder and a flush made for an earlier file
  // must not count for this one.
  if (std::find(renamed, end, "folder " + folder) == end) return folder + " was not flushed after the rename";
  // An empty text means that nothing is missing; the test compares with that, so a failure prints
  // the reason.
  return {};
}

// A power cut after a save has answered keeps what it saved: each of the
// core's files is flushed, renamed into place and its folder flushed
// before the save returns.
TEST(Databases, EachFileIsFlushedThenItsFolderBeforeTheSaveReturns) {
  TestCore t;
  FileLog log;
  record_files(t, log);
  uint8_t seed[32] = {3};
  sorv_core_set_host_seed(t.core, seed);
  ASSERT_GT(sorv_config_save(t.core), 0);
  // Marks the point where the save has answered; what this file needs must stand before it in the
  // log.
  log.ops.push_back("config saved");
  sorv_identity r = make_identity(1, 1, 0);
  ASSERT_EQ(sorv_identity_store(t.core, &r), 0);
  log.ops.push_back("identities saved");
  sorv_app_record* app = sorv_app_record_upsert(t.core, r.uid);
  snprintf(app->name, sizeof app->name, "first");
  ASSERT_EQ(sorv_apps_db_save(t.core), 0);
  log.ops.push_back("apps saved");
  ASSERT_EQ(sorv_requests_save(t.core), 0);
  log.ops.push_back("requests saved");
  // Back to the plain file calls before the log goes.
  sorv_hooks& h = t.core->hooks;
  // The log is declared after the core and so is destroyed before it. With the recording hooks
  // still in place, a file call made while the core shuts down would reach a log that is gone.
  h.fs_open = log.real.fs_open;
  h.fs_write = log.real.fs_write;
  h.fs_fsync = log.real.fs_fsync;
  h.fs_rename = log.real.fs_rename;
  h.fs_sync_folder = log.real.fs_sync_folder;
  g_log = nullptr;
  const std::pair<const char*, const char*> files[] = {{"sorv.conf", "config saved"},
                                                       {SORV_IDENTITY_DB_FILE, "identities saved"},
                                                       {SORV_APPS_DB_FILE, "apps saved"},
                                                       {SORV_REQUESTS_DB_FILE, "requests saved"}};
  for (const auto& [file, mark] : files) EXPECT_EQ(placement_fault(log.ops, t.dir.file(file), mark), "") << file;

  // A folder that cannot be flushed fails the save; the file is kept.
  t.core->hooks.fs_sync_folder = [](void*, const char*) { return -1; };
  EXPECT_EQ(sorv_apps_db_save(t.core), -1);
}

// A join window and its count of wrong codes live exactly as long as the
// core: a restart closes the window, so no count is ever lost while the
// window stays open (the five tries cannot be renewed by restarting).
TEST(IdentityDb, ARestartClosesTheJoinWindowWithItsCount) {
  TempDir dir;
  sorv_identity r = make_identity(7, 1, 0);
  {
    FileCore c(dir.path());
    ASSERT_EQ(sorv_identity_store(c.t.core, &r), 0);
    sorv_identity* id = sorv_identity_find(c.t.core, r.uid);
    ASSERT_NE(id, nullptr);
    snprintf(id->join_code, sizeof id->join_code, "123456");
    id->join_expires = 600;
    // Four wrong codes leave one of the five tries. If the window came back open with a count of
    // 0, a restart would have given all five again.
    id->join_wrong_codes = 4;
    id->join_enabled = 1;
    // Saves while the window is open, so the cleared fields after the load show that the window
    // doesn't pass through the file.
    ASSERT_EQ(sorv_identity_db_save(c.t.core), 0);
  }
  FileCore c(dir.path());
  ASSERT_EQ(sorv_identity_db_load(c.t.core), 1);
  const sorv_identity* id = sorv_identity_find(c.t.core, r.uid);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->join_enabled, 0);
  EXPECT_EQ(id->join_wrong_codes, 0);
  EXPECT_STREQ(id->join_code, "");
}

TEST(AppsDb, FullRecordsSurviveARestartInOrder) {
  TempDir dir;
  uint8_t ssids[3][32];
  {
    FileCore c(dir.path());
    // The test makes no save call of its own; the records write the file through this pointer.
    sorv_app_records(c.t.core)->save = sorv_apps_db_save;
    for (int i = 0; i < 3; i++) {
      memset(ssids[i], 0x10 + i, 32);
      const char protos[2][SORV_PROTO_MAX + 1] = {"chat", "files"};
      ASSERT_NE(sorv_apps_set_approved(c.t.core, ssids[i], ("app" + std::to_string(i)).c_str(), protos, 2, i == 0), nullptr);
    }
    // The middle one leaves and comes back: it is written last now.
    ASSERT_EQ(sorv_apps_remove(c.t.core, ssids[1]), 0);
    // Adding it again puts it at the end, so the expected order is app0, app2, app1. The denied
    // mark has to survive as well.
    ASSERT_NE(sorv_apps_set_denied(c.t.core, ssids[1], "app1"), nullptr);
    // A record at every limit: 8 identities, each with 32 contacts, and 32 pins.
    for (int k = 0; k < SORV_APP_MAX_IDENTITIES + 1; k++) {
      uint8_t uid[32];
      memset(uid, 0x40 + k, 32);
      int r = sorv_apps_grant_identity(c.t.core, ssids[0], uid);
      EXPECT_EQ(r, k < SORV_APP_MAX_IDENTITIES ? 0 : -2);
      uint8_t contacts[SORV_APP_MAX_CONTACTS][32];
      for (int j = 0; j < SORV_APP_MAX_CONTACTS; j++) memset(contacts[j], j, 32);
      if (k < SORV_APP_MAX_IDENTITIES) {
        EXPECT_EQ(sorv_apps_set_contacts(c.t.core, ssids[0], uid, 2, contacts, 40), 0);
      }
    }
    for (int p = 0; p < SORV_APP_MAX_PINS + 1; p++) {
      sorv_pin pin{};
      memset(pin.luid, 0x40, 32);
      memset(pin.ruid, 0x41, 32);
      // The pins differ in remote host and priority while the identity pair stays the same, so
      // each counts as a new pin until the table is full; the 33rd is refused with -1.
      memset(pin.rhid, p, 32);
      pin.priority = static_cast<uint8_t>(p);
      EXPECT_EQ(sorv_apps_pin(c.t.core, ssids[0], &pin), p < SORV_APP_MAX_PINS ? 1 : -1);
    }
  }
  EXPECT_EQ(mode_of(dir.file(SORV_APPS_DB_FILE)), 0600u);
  FileCore c(dir.path());
  sorv_apps_db_load(c.t.core);
  ASSERT_EQ(sorv_apps_count(c.t.core), 3);
  const auto& recs = sorv_app_records(c.t.core)->records;
  EXPECT_STREQ(recs[0].name, "app0");
  EXPECT_STREQ(recs[1].name, "app2");
  EXPECT_STREQ(recs[2].name, "app1");
  EXPECT_EQ(recs[2].denied, 1);
  EXPECT_EQ(recs[0].admin, 1);
  EXPECT_EQ(recs[0].identity_count, SORV_APP_MAX_IDENTITIES);
  EXPECT_STREQ(recs[0].protocols[1], "files");
  int settings = 0;
  for (const sorv_contact_settings* s = recs[0].settings; s; s = s->next, settings++) EXPECT_EQ(s->contact_count, 32);
  EXPECT_EQ(settings, SORV_APP_MAX_IDENTITIES);
  // New settings go to the front; the file keeps that order.
  EXPECT_EQ(recs[0].settings->uid[0], 0x40 + SORV_APP_MAX_IDENTITIES - 1);
  int pins = 0;
  // Pins go to the front as well: the first in the list has priority 31 and the last 0. Each step
  // checks one place, and the count after the loop checks the length.
  for (const sorv_pin* p = recs[0].pins; p; p = p->next, pins++) EXPECT_EQ(p->priority, SORV_APP_MAX_PINS - 1 - pins);
  EXPECT_EQ(pins, SORV_APP_MAX_PINS);

  // Revoking drops that identity's settings; mode none without contacts deletes them.
  uint8_t uid[32];
  memset(uid, 0x40, 32);
  EXPECT_EQ(sorv_apps_revoke_identity(c.t.core, ssids[0], uid), 0);
  EXPECT_EQ(sorv_apps_get_contacts(c.t.core, ssids[0], uid), nullptr);
  memset(uid, 0x41, 32);
  // This identity is still granted, so here it is the mode, and not a revoked grant, that removes
  // the settings.
  EXPECT_EQ(sorv_apps_set_contacts(c.t.core, ssids[0], uid, SORV_CONTACTS_NONE, nullptr, 0), 0);
  EXPECT_EQ(sorv_apps_get_contacts(c.t.core, ssids[0], uid), nullptr);
}

TEST(AppsDb, ContactAndPeerPermissions) {
  TestCore t;
  uint8_t app[32], luid[32], friend_uid[32], stranger[32];
  memset(app, 1, 32);
  memset(luid, 2, 32);
  memset(friend_uid, 3, 32);
  memset(stranger, 4, 32);
  const char protos[2][SORV_PROTO_MAX + 1] = {"chat", ""};
  // The count of 1 makes "chat" the one protocol; the second row is just filler for the array.
  sorv_apps_set_approved(t.core, app, "a", protos, 1, false);
  EXPECT_FALSE(sorv_apps_peer_allowed(t.core, app, luid, luid));  // not granted
  sorv_apps_grant_identity(t.core, app, luid);
  EXPECT_TRUE(sorv_apps_peer_allowed(t.core, app, luid, luid));  // another host of the same identity
  EXPECT_FALSE(sorv_apps_peer_allowed(t.core, app, luid, friend_uid));  // no settings: nobody
  struct Case {
    int mode;
    bool listed_friend;
    bool friend_ok, stranger_ok;
  };
  // Mode all ignores the list, allow lets in just those listed, and deny lets in everyone else. An
  // empty list therefore shuts everybody out under allow and nobody under deny. A mode that isn't
  // known, 7 here, lets in nobody, even a listed contact.
  for (Case k : {Case{SORV_CONTACTS_ALL, false, true, true}, Case{SORV_CONTACTS_ALLOW, true, true, false},
                 Case{SORV_CONTACTS_ALLOW, false, false, false}, Case{SORV_CONTACTS_DENY, true, false, true},
                 Case{SORV_CONTACTS_DENY, false, true, true}, Case{7, true, false, false}}) {
    uint8_t list[1][32];
    memcpy(list[0], friend_uid, 32);
    // Replaces the settings of the case before, so each case stands by itself on the same core.
    sorv_apps_set_contacts(t.core, app, luid, k.mode, list, k.listed_friend ? 1 : 0);
    if (k.mode == SORV_CONTACTS_NONE) continue;
    EXPECT_EQ(sorv_apps_peer_allowed(t.core, app, luid, friend_uid), k.friend_ok) << k.mode << k.listed_friend;
    EXPECT_EQ(sorv_apps_peer_allowed(t.core, app, luid, stranger), k.stranger_ok) << k.mode << k.listed_friend;
  }
}

TEST(RequestsDb, RequestsSurviveARestartInOrderBeyondTheOldLimit) {
  TempDir dir;
  {
    FileCore c(dir.path());
    for (int i = 0; i < 40; i++) {
      uint8_t luid[32] = {static_cast<uint8_t>(i)};
      Bytes uid(32, static_cast<uint8_t>(100 + i));
      // The padding makes 40 requests come to more than 200000 bytes, beyond the 131072 checked
      // below.
      std::string pad(5000, 'p');
      Bytes doc = cbor_map(
          [&](sorv_cbor_writer& d) {
            sorv_cbor_writer_put_bytes(&d, "uid", uid.data(), 32);
            sorv_cbor_writer_put_text(&d, "pad", pad.c_str());
          },
          8192);
      // This type turns a request into a join request. Just number 3 is given it, while the others
      // pass no metadata and must load as contact requests.
      Bytes meta = cbor_map([](sorv_cbor_writer& m) { sorv_cbor_writer_put_text(&m, "type", "join-identity"); });
      ASSERT_NE(sorv_requests_add(c.t.core, i % 2, luid, doc.data(), doc.size(), i == 3 ? meta.data() : nullptr,
                                  i == 3 ? meta.size() : 0),
                nullptr);
    }
  }
  EXPECT_GT(read_file(dir.file(SORV_REQUESTS_DB_FILE)).size(), 131072u);
  EXPECT_EQ(mode_of(dir.file(SORV_REQUESTS_DB_FILE)), 0600u);
  FileCore c(dir.path());
  sorv_requests_load(c.t.core);
  EXPECT_TRUE(c.t.printed("request db: loaded 40 pending/outgoing request(s)\n"));
  int i = 0;
  for (sorv_contact_request* r = sorv_requests_first(c.t.core); r; r = r->next, i++) {
    // The remote uid was never passed by itself: it is read out of the document, whose uid is 100
    // + i repeated.
    EXPECT_EQ(r->ruid[0], 100 + i);
    EXPECT_EQ(r->dir, i % 2);
    EXPECT_EQ(r->kind, i == 3 ? SORV_REQ_JOIN : SORV_REQ_CONTACT);
    EXPECT_GT(r->cert_len, 5000u);
  }
  EXPECT_EQ(i, 40);
}

// Goes through the app interface from end to end: a first core gets an admin, an app, two
// identities and two grants, and a second core on the same folder must list them in the same
// order.
TEST(Databases, ApiStateSurvivesARestart) {
  TempDir dir;
  Bytes first, second, ssid;
  TestApp admin_key;
  {
    ApiCore c({"-Q"}, dir.path());
    ASSERT_TRUE(c.started);
    ApiApp admin(c, "admin");
    ApiApp app(c, "app");
    // Both starts use this one key pair. An app is known by its key, so with a new one the second
    // login would come from a stranger.
    memcpy(admin.app.pk, admin_key.pk, 32);
    memcpy(admin.app.sk, admin_key.sk, 64);
    ASSERT_EQ(admin.login({"quorin"}, true), "approved");
    ASSERT_EQ(app.login({"chat"}), "approved");
    first = admin.call("identity.create", [](sorv_cbor_writer& w) { sorv_cbor_writer_add_text(&w, "First"); }).bytes("uid");
    second = admin.call("identity.create", [](sorv_cbor_writer& w) { sorv_cbor_writer_add_text(&w, "Second"); }).bytes("uid");
    ssid = app.app.app_id();
    // Granted in the opposite order to their creation, so that the order of the grants and that of
    // the identities can be told apart after the restart.
    for (const Bytes* uid : {&second, &first})
      ASSERT_EQ(admin.call("app.grantIdentity", [&](sorv_cbor_writer& w) {
                       sorv_cbor_writer_add_bytes(&w, ssid.data(), 32);
                       sorv_cbor_writer_add_bytes(&w, uid->data(), 32);
                     }).boolean(""),
                1);
  }
  // Started without the -Q of the first core, so the admin's approval rests on what was saved.
  ApiCore c({}, dir.path());
  ASSERT_TRUE(c.started);
  ApiApp admin(c, "admin");
  memcpy(admin.app.pk, admin_key.pk, 32);
  memcpy(admin.app.sk, admin_key.sk, 64);
  ASSERT_EQ(admin.login({"quorin"}, true), "approved");  // known admin: no quarantine
  Reply list = admin.call("identity.list");
  ASSERT_EQ(list.array_size(""), 2u);
  EXPECT_EQ(list.bytes("0.uid"), first);
  EXPECT_EQ(list.bytes("1.uid"), second);
  EXPECT_EQ(list.array_size("0.hosts"), 1u);  // this host, added when it was created
  Reply apps = admin.call("app.list");
  ASSERT_EQ(apps.array_size(""), 2u);
  // The admin logged in first and holds place 0, which leaves place 1 to the app.
  EXPECT_EQ(apps.bytes("1.ssid"), ssid);
  EXPECT_EQ(apps.bytes("1.identities.0"), second);
  EXPECT_EQ(apps.bytes("1.identities.1"), first);
  // The app hasn't connected to the second core, so its record is there but offline.
  EXPECT_EQ(apps.boolean("1.online"), 0);
}

TEST(Platform, MessageAndLineBreakArePrintedSeparately) {
  std::vector<std::string> prints;
  sorv_hooks h = sorv_platform_default_hooks();
  // The print hook gets this pointer back on each call, which is how a function without captures
  // reaches the list.
  h.user = &prints;
  h.print = [](void* user, int, const char* text, size_t len) {
    static_cast<std::vector<std::string>*>(user)->emplace_back(text, len);
  };
  sorv_core_ctx* core = sorv_core_new_with_hooks(h);
  sorv_platform_printf(core, "hello %d\n", 5);
  sorv_platform_printf(core, "no break");
  // A long text must arrive whole and in one piece, with its line break still printed apart.
  std::string big(700, 'b');
  sorv_platform_printf(core, "%s\n", big.c_str());
  // Freed before the comparison, so anything printed while the core shuts down would show up as an
  // extra entry.
  sorv_core_free(core);
  EXPECT_EQ(prints, (std::vector<std::string>{"hello 5", "\n", "no break", big, "\n"}));
}

}  // namespace databases_test
