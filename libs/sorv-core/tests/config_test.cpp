/*
 * Exercises how a core loads, creates and saves its sorv.conf, and how it parses host names and
 * relay addresses. A typical case puts bytes into a TestCore's own folder, runs a load or save,
 * then compares the return code, the printed text, the stored host data and the file's bytes.
 * Operating system failures are staged by swapping single file hooks for lambdas that capture
 * nothing, so what these share travels through a static, errno or the environment. A file that may
 * hold the host key has to survive a failed load or save unchanged.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "store/config.h"
#include "store/store.h"
#include "core.h"
#include "store/host_key.h"
#include "test_util.h"

namespace config_test {

using sorvtest::Bytes;
using sorvtest::TestCore;

namespace {

void write_file(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A sorv.conf padded with a filler text to an exact size.
Bytes config_of_size(size_t size) {
  // The search starts 100 bytes below the target because the other entries take less than that:
  // their names and texts come to about 50 bytes of CBOR. At these sizes one more filler character
  // adds one byte, so for 4096 it starts at 3996 and meets the exact size on the way up.
  Bytes doc;
  for (size_t filler = size > 100 ? size - 100 : 0; filler < size; filler++) {
    doc = sorvtest::cbor_map([&](sorv_cbor_writer& w) {
      sorv_cbor_writer_put_text(&w, "version", "v0.2.0-45-g1556");
      std::string pad(filler, 'x');
      sorv_cbor_writer_put_text(&w, "pad", pad.c_str());
      sorv_cbor_writer_put_text(&w, "host_name", "sized");
    }, 8192);
    if (doc.size() == size) return doc;
  }
  // An empty result means no filler length gave the size; SizeLimit asserts the size before it
  // uses the bytes.
  return {};
}

// Writes a sorv.conf holding a host key into `t`'s folder and returns its bytes.
Bytes save_with_key(TestCore& t) {
  // The remaining 29 bytes are zero. A fixed seed gives the same host key on each run.
  uint8_t seed[32] = {5, 6, 7};
  sorv_core_set_host_seed(t.core, seed);
  EXPECT_GT(sorv_config_save(t.core), 0);
  return read_file(t.dir.file("sorv.conf"));
}

}  // namespace

TEST(HostName, FromComputerName) {
  struct Case {
    const char* computer;
    const char* host;
  };
  // The table pins the order of the rules: the name is cut at its first dot and lowercased, a run
  // of other characters becomes one dash, and dashes at the ends go. So "a__b..c" gives "a-b", and
  // "ÄÖ-box" loses its leading dash to give "box". A name that comes out as localhost, or with
  // nothing left, gives the empty string.
  const std::vector<Case> cases = {
      {"Work.Station", "work"}, {"My PC!", "my-pc"},     {"LOCALHOST", ""},       {"localhost.localdomain", ""},
      {"--Lab 42--", "lab-42"}, {"a__b..c", "a-b"},      {"", ""},                {"!!!", ""},
      {"ÄÖ-box", "box"},        {"x.y.z", "x"},
  };
  for (const auto& c : cases) {
    char out[48];
    sorv_host_name_from(c.computer, out);
    EXPECT_STREQ(out, c.host) << c.computer;
  }
  std::string longname(100, 'a');
  char out[48];
  sorv_host_name_from(longname.c_str(), out);
  // The buffer has 48 bytes, so 47 characters fit before the terminating zero.
  EXPECT_EQ(strlen(out), 47u);
  // A cut that ends on a dash loses it.
  std::string dashy = std::string(46, 'a') + " b";
  // The space turns into a dash, which makes 46 letters, "-" and "b". The cut at 47 leaves the
  // dash last, and dropping it leaves 46 letters.
  sorv_host_name_from(dashy.c_str(), out);
  EXPECT_EQ(std::string(out), std::string(46, 'a'));
}

TEST(Config, MissingFileIsCreatedWithModeOwnerOnly) {
  TestCore t;
  // Loading is what creates the file here; -2 tells the caller that none was there, which is apart
  // from both success and the unreadable codes.
  EXPECT_EQ(sorv_config_load(t.core), -2);
  struct stat st {};
  ASSERT_EQ(stat(t.dir.file("sorv.conf").c_str(), &st), 0);
  // The file holds the host key, so group and others must get no permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Bytes doc = read_file(t.dir.file("sorv.conf"));
  std::string version;
  ASSERT_TRUE(sorvtest::find_text(doc, "version", &version));
  EXPECT_EQ(version, "v0.2.0-45-g1556");
}

TEST(Config, SizeLimit) {
  struct Case {
    size_t size;
    int result;
  };
  // The two sizes sit on either side of the limit: 4096 bytes still load and 4097 are refused.
  for (const Case& c : {Case{4096, 0}, Case{4097, -3}}) {
    TestCore t;
    Bytes doc = config_of_size(c.size);
    ASSERT_EQ(doc.size(), c.size);
    write_file(t.dir.file("sorv.conf"), doc);
    EXPECT_EQ(sorv_config_load(t.core), c.result) << c.size;
    if (c.result == -3) {
      EXPECT_TRUE(t.printed("Configuration load, file too large (4KiB limit). Found: 4097 bytes.\n")) << t.out;
      // A file grown past the limit may still hold the host key: the core
      // stops rather than make a new one.
      EXPECT_TRUE(t.printed("Cannot read sorv.conf: file too large (4097 bytes).")) << t.out;
      EXPECT_EQ(t.core->exit_status, 1);
      EXPECT_EQ(read_file(t.dir.file("sorv.conf")), doc);  // left untouched
    } else {
      EXPECT_STREQ(sorv_store_host_name(t.core), "sized");
    }
  }
}

TEST(Config, RoundTripKeepsHostKeyNameAndRelays) {
  TestCore t;
  uint8_t seed[32];
  for (int i = 0; i < 32; i++) seed[i] = static_cast<uint8_t>(i);
  sorv_core_set_host_seed(t.core, seed);
  ASSERT_TRUE(sorv_store_host(t.core)->host_key_present);
  sorv_store_set_host_name(t.core, "studio", strlen("studio"));
  ASSERT_GT(sorv_config_save(t.core), 0);

  TestCore u;
  // Each TestCore has its own folder, so this copy is the one way the second core can learn the
  // key and name.
  write_file(u.dir.file("sorv.conf"), read_file(t.dir.file("sorv.conf")));
  EXPECT_EQ(sorv_config_load(u.core), 0);
  EXPECT_TRUE(sorv_store_host(u.core)->host_key_present);
  EXPECT_EQ(0, memcmp(sorv_store_host_id(u.core), sorv_store_host_id(t.core), 32));
  EXPECT_STREQ(sorv_store_host_name(u.core), "studio");
}

TEST(Config, RelayArrayKeepsTheFirstFourTexts) {
  TestCore t;
  write_file(t.dir.file("sorv.conf"), sorvtest::cbor_map([](sorv_cbor_writer& w) {
               sorv_cbor_writer_begin_array(&w, "relay");
               sorv_cbor_writer_add_text(&w, "1.1.1.1:1");
               const uint8_t b[1] = {1};
               sorv_cbor_writer_add_bytes(&w, b, 1);  // not text: skipped
               std::string too_long(64, 'r');
               sorv_cbor_writer_add_text(&w, too_long.c_str());  // takes a slot, left empty
               sorv_cbor_writer_add_text(&w, "3.3.3.3:3");
               sorv_cbor_writer_add_text(&w, "4.4.4.4:4");
               sorv_cbor_writer_add_text(&w, "5.5.5.5:5");
               sorv_cbor_writer_add_text(&w, "6.6.6.6:6");
               sorv_cbor_writer_end(&w);
             }));
  EXPECT_EQ(sorv_config_load(t.core), 0);
  ASSERT_EQ(sorv_store_relays(t.core)->count, 4);
  EXPECT_STREQ(sorv_store_relays(t.core)->entries[0], "1.1.1.1:1");
  EXPECT_STREQ(sorv_store_relays(t.core)->entries[1], "");
  EXPECT_STREQ(sorv_store_relays(t.core)->entries[2], "3.3.3.3:3");
  EXPECT_STREQ(sorv_store_relays(t.core)->entries[3], "4.4.4.4:4");
}

TEST(Config, WrongSeedLengthMakesANewHostKeyThatIsSaved) {
  TestCore t;
  Bytes seed31(31, 7);
  write_file(t.dir.file("sorv.conf"), sorvtest::cbor_map([&](sorv_cbor_writer& w) {
               sorv_cbor_writer_put_bytes(&w, "hostSeed", seed31.data(), seed31.size());
             }));
  EXPECT_EQ(sorv_config_load(t.core), 0);
  EXPECT_TRUE(t.printed("sorv.conf: hostSeed has the wrong length; creating a new host key\n"));
  // Loading only reports the bad seed. The new key is made when the host id is first asked for,
  // and that step also writes the file, as the saved id shows.
  EXPECT_FALSE(sorv_store_host(t.core)->host_key_present);
  uint8_t id[32];
  EXPECT_EQ(sorv_core_get_host_id(t.core, id), 32);
  EXPECT_TRUE(t.printed("Creating new host key\n"));
  Bytes saved;
  ASSERT_TRUE(sorvtest::find_bytes(read_file(t.dir.file("sorv.conf")), "id", &saved));
  EXPECT_EQ(saved, Bytes(id, id + 32));
}

TEST(Config, IdWithoutSeedIsLogged) {
  TestCore t;
  Bytes id(32, 1);
  write_file(t.dir.file("sorv.conf"), sorvtest::cbor_map([&](sorv_cbor_writer& w) {
               sorv_cbor_writer_put_bytes(&w, "id", id.data(), id.size());
             }));
  EXPECT_EQ(sorv_config_load(t.core), 0);
  // The whole output is compared, so a further printed line would fail the test as well.
  EXPECT_EQ(t.out, "sorv.conf has a host id but no host key; this core becomes a new host\n");
}

TEST(Config, DescriptorZeroIsAValidFile) {
  // A core started with standard input closed gets its file as descriptor 0.
  TestCore t;
  uint8_t seed[32] = {9};
  sorv_core_set_host_seed(t.core, seed);
  ASSERT_GT(sorv_config_save(t.core), 0);
  uint8_t id[32];
  memcpy(id, sorv_store_host_id(t.core), 32);

  TestCore u;
  // The hooks are plain function pointers and cannot capture, so the path has to be static. It is
  // assigned apart from its declaration because a static's initializer runs once, while the folder
  // differs if the test is repeated in one process.
  static std::string path;
  path = t.dir.file("sorv.conf");
  u.core->hooks.fs_open = [](void*, const char*) -> int {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    // Standard input is kept as a duplicate, since dup2 replaces whatever descriptor 0 was; the
    // close hook puts it back.
    int saved0 = dup(0);
    dup2(fd, 0);
    close(fd);
    // Remember the real standard input in a place the close hook can find it.
    setenv("SORV_TEST_SAVED0", std::to_string(saved0).c_str(), 1);
    return 0;
  };
  // The file lives in the other core's folder; the open hook finds it.
  u.core->hooks.fs_exists = [](void*, const char*) { return 1; };
  u.core->hooks.fs_close = [](void*, int fd) -> int {
    // Closing 0 means giving standard input back to the test process. Other descriptors are closed
    // in the normal way.
    if (fd == 0) {
      int saved0 = atoi(getenv("SORV_TEST_SAVED0"));
      dup2(saved0, 0);
      close(saved0);
      return 0;
    }
    return close(fd);
  };
  EXPECT_EQ(sorv_config_load(u.core), 0);
  EXPECT_TRUE(sorv_store_host(u.core)->host_key_present);
  EXPECT_EQ(0, memcmp(sorv_store_host_id(u.core), id, 32));
}

TEST(Config, FailedSaveKeepsThePreviousFile) {
  TestCore t;
  uint8_t seed[32] = {3};
  sorv_core_set_host_seed(t.core, seed);
  ASSERT_GT(sorv_config_save(t.core), 0);
  Bytes before = read_file(t.dir.file("sorv.conf"));
  // Failing the sync stops the save before it has succeeded, at a point where a save that wrote
  // straight over the old file would already have damaged it.
  t.core->hooks.fs_fsync = [](void*, int) { return -1; };
  sorv_store_set_host_name(t.core, "changed", strlen("changed"));
  EXPECT_EQ(sorv_config_save(t.core), -3);
  EXPECT_TRUE(t.printed("error writing configuration\n"));
  EXPECT_EQ(read_file(t.dir.file("sorv.conf")), before);
}

TEST(Address, Parsing) {
  struct Case {
    const char* text;
    int result;
    uint8_t addr[4];
    int port;  // -1: untouched
    const char* log;
  };
  // Numbers that are too big wrap to the width of their field: 300 - 256 = 44 for an address byte
  // and 70000 - 65536 = 4464 for the port. Port 0 counts as a success but leaves the caller's port
  // as it was.
  const std::vector<Case> cases = {
      {"relay://10.0.0.1:40000", 0, {10, 0, 0, 1}, 40000, ""},
      {"1.2.3.4", 1, {}, -1, "IP addr parse error\n"},
      {"1.2.3.4:0", 0, {1, 2, 3, 4}, -1, ""},
      {"192.168.100.200:1", 0, {192, 168, 100, 200}, 1, ""},
      {"1.2.3:5", 1, {}, -1, "Parse error, IP part seems too short\n"},
      {"1000.2000.3000.4000:5", 1, {}, -1, "Parse error, IP part seems too long\n"},
      {"1.2.3.300:5", 0, {1, 2, 3, 44}, 5, ""},
      {"1.2.3.4:70000", 0, {1, 2, 3, 4}, 4464, ""},
  };
  for (const auto& c : cases) {
    TestCore t;
    uint8_t addr[4] = {};
    // The 7 is a marker: cases with port -1 expect to find it again, which proves that the parser
    // did not write there.
    uint16_t port = 7;
    int r = sorv_parse_address(t.core, c.text, strlen(c.text), addr, &port);
    EXPECT_EQ(r, c.result) << c.text;
    if (r == 0) {
      EXPECT_EQ(0, memcmp(addr, c.addr, 4)) << c.text;
    }
    EXPECT_EQ(port, c.port < 0 ? 7 : c.port) << c.text;
    EXPECT_EQ(t.out, c.log) << c.text;
  }
  EXPECT_TRUE(sorv_is_relay_url("relay://x", 9));
  // The length decides, not the terminating zero: 7 cuts the 8-character prefix short by its last
  // slash.
  EXPECT_FALSE(sorv_is_relay_url("relay://", 7));
  EXPECT_FALSE(sorv_is_relay_url("tcp://1.2.3.4:5", 15));
}

// sorv.conf holds the only copy of the host key. A file that exists but
// cannot be opened or read must stop the core and stay as it is; only a
// missing file is created afresh.
TEST(UnreadableConfig, UnreadableFileStopsTheCoreAndStaysUntouched) {
  struct Case {
    const char* name;
    void (*break_it)(TestCore&);
    const char* os_error;
  };
  // The cases break one step of the load after another: opening, finding the size, reading. Each
  // hook sets errno, whose system text must show up in the core's message.
  const std::vector<Case> cases = {
      {"open refused",
       [](TestCore& t) {
         t.core->hooks.fs_open = [](void*, const char*) -> int {
           errno = EACCES;
           return -1;
         };
       },
       "Permission denied"},
      {"size unknown",
       [](TestCore& t) {
         t.core->hooks.fs_lseek = [](void*, int, off_t, int) -> off_t {
           errno = EIO;
           return -1;
         };
       },
       "Input/output error"},
      {"read fails",
       [](TestCore& t) {
         t.core->hooks.fs_read = [](void*, int, void*, size_t) -> ssize_t {
           errno = EIO;
           return -1;
         };
       },
       "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestCore writer;
    Bytes before = save_with_key(writer);
    TestCore t;
    std::ofstream(t.dir.file("sorv.conf"), std::ios::binary)
        .write(reinterpret_cast<const char*>(before.data()), static_cast<std::streamsize>(before.size()));
    // Only this core's hooks are broken. The file itself is intact and was written through a plain
    // stream, so the comparison at the end can still read it.
    c.break_it(t);
    EXPECT_EQ(sorv_config_load(t.core), SORV_CONFIG_UNREADABLE);
    EXPECT_TRUE(t.printed(std::string("Cannot read sorv.conf: ") + c.os_error +
                          ". The core stops so that its host key is not replaced.\n"))
        << t.out;
    EXPECT_TRUE(sorv_core_should_exit(t.core));
    EXPECT_EQ(t.core->exit_status, 1);
    // The seed in the file must not have been taken over in part.
    EXPECT_FALSE(sorv_store_host(t.core)->host_key_present);
    EXPECT_EQ(read_file(t.dir.file("sorv.conf")), before);
  }
}

TEST(UnreadableConfig, DirectoryInPlaceOfTheFileStopsTheCore) {
  TestCore t;
  ASSERT_EQ(mkdir(t.dir.file("sorv.conf").c_str(), 0700), 0);
  EXPECT_EQ(sorv_config_load(t.core), SORV_CONFIG_UNREADABLE);
  EXPECT_TRUE(t.printed("Error opening file! Configuration could not be loaded! sorv.conf\n")) << t.out;
  // The reason given is the system's text for EISDIR, and the directory must still be there
  // afterwards.
  EXPECT_TRUE(t.printed("Cannot read sorv.conf: Is a directory.")) << t.out;
  EXPECT_EQ(t.core->exit_status, 1);
  struct stat st {};
  ASSERT_EQ(stat(t.dir.file("sorv.conf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// A short read (the file ended before its size) is a file cut short: its
// bytes are not used, the core stops and the file stays as it is.
TEST(UnreadableConfig, ShortReadStopsTheCore) {
  TestCore writer;
  Bytes before = save_with_key(writer);
  TestCore t;
  std::ofstream(t.dir.file("sorv.conf"), std::ios::binary)
      .write(reinterpret_cast<const char*>(before.data()), static_cast<std::streamsize>(before.size()));
  t.core->hooks.fs_lseek = [](void*, int fd, off_t off, int whence) -> off_t {
    off_t r = lseek(fd, off, whence);
    // Only the seek to the end, which gives the size, is raised by 10. Other seeks stay true, so
    // the read starts where it should and comes up 10 bytes short.
    return whence == SEEK_END ? r + 10 : r;
  };
  EXPECT_EQ(sorv_config_load(t.core), SORV_CONFIG_UNREADABLE);
  EXPECT_TRUE(t.printed("Cannot read sorv.conf: cut short (")) << t.out;
  EXPECT_EQ(t.core->exit_status, 1);
  EXPECT_FALSE(sorv_store_host(t.core)->host_key_present);
  EXPECT_EQ(read_file(t.dir.file("sorv.conf")), before);
}

}  // namespace config_test
