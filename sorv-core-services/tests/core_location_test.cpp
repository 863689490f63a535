// Where the core's socket and the app's files are looked for, each case
// with its own environment; and the exit of a failed start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "sorv-core-services/core_location.hpp"
#include "sorv-testing/test_env.hpp"

namespace app_base {
namespace {

using Vars = std::map<std::string, std::string>;

// An Env that holds exactly these variables.
struct VarsEnv {
  explicit VarsEnv(const Vars& vars) { env.use_variables(vars); }
  sorv_test::TestEnv env;
};

// The table fixes how odd values are treated, which differs by variable. An empty SORV_SOCKET is
// still used and gives an empty path, while one that is not valid UTF-8 is passed over. HOME is
// taken byte for byte, and an empty HOME gives the relative path ".sorv/core.sock" instead of
// falling to USERPROFILE. The bytes ed a0 80 have the shape of UTF-8 but encode a surrogate, which
// UTF-8 forbids.
TEST(CoreSocketPathTest, FollowsSorvSocketThenHomeThenTheFixedPath) {
  struct Case {
    const char* name;
    Vars vars;
    std::string want;
  } cases[] = {
      {"SORV_SOCKET wins over HOME", {{"SORV_SOCKET", "/x/s"}, {"HOME", "/h"}}, "/x/s"},
      {"SORV_SOCKET relative is kept", {{"SORV_SOCKET", "run/s"}, {"HOME", "/h"}}, "run/s"},
      {"SORV_SOCKET empty is used", {{"SORV_SOCKET", ""}, {"HOME", "/h"}}, ""},
      {"SORV_SOCKET not UTF-8 falls to HOME", {{"SORV_SOCKET", "/x/\xff"}, {"HOME", "/h"}}, "/h/.sorv/core.sock"},
      {"SORV_SOCKET with a surrogate falls to HOME", {{"SORV_SOCKET", "/x/\xed\xa0\x80"}, {"HOME", "/h"}},
       "/h/.sorv/core.sock"},
      {"SORV_SOCKET with non-ASCII UTF-8", {{"SORV_SOCKET", "/x/\xc3\xa9"}}, "/x/\xc3\xa9"},
      {"HOME", {{"HOME", "/h"}}, "/h/.sorv/core.sock"},
      {"HOME with a trailing slash", {{"HOME", "/h/"}}, "/h/.sorv/core.sock"},
      {"HOME not UTF-8 is taken as given", {{"HOME", "/h\xff"}}, "/h\xff/.sorv/core.sock"},
      {"HOME empty wins over USERPROFILE", {{"HOME", ""}, {"USERPROFILE", "/u"}}, ".sorv/core.sock"},
      {"USERPROFILE alone", {{"USERPROFILE", "/u"}}, "/u/.sorv/core.sock"},
      {"nothing set", {}, "/tmp/sorv-core.sock"},
  };
  for (const auto& c : cases) {
    // A new environment per case, so no variable carries over to the next one.
    VarsEnv vars(c.vars);
    EXPECT_EQ(core_socket_path(vars.env).string(), c.want) << c.name;
  }
}

// Empty values count as unset here, unlike in the socket path: an empty HOME leads to the
// temporary folder. The identifier names the folder under XDG_DATA_HOME and HOME, but the
// temporary folder uses the fixed name "sorv-app-base".
TEST(StateDirTest, FollowsXdgDataHomeThenHomeThenTheTemporaryFolder) {
  const std::string id = kAppIdentifier;
  struct Case {
    const char* name;
    Vars vars;
    std::string want;
  } cases[] = {
      {"XDG_DATA_HOME", {{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}, "/d/" + id},
      {"XDG_DATA_HOME empty counts as unset", {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share/" + id},
      {"XDG_DATA_HOME relative counts as unset", {{"XDG_DATA_HOME", "d"}, {"HOME", "/h"}}, "/h/.local/share/" + id},
      {"HOME", {{"HOME", "/h"}}, "/h/.local/share/" + id},
      {"HOME empty: the temporary folder", {{"HOME", ""}, {"TMPDIR", "/t"}}, "/t/sorv-app-base"},
      {"TMPDIR", {{"TMPDIR", "/t"}}, "/t/sorv-app-base"},
      {"nothing set", {}, "/tmp/sorv-app-base"},
  };
  for (const auto& c : cases) {
    VarsEnv vars(c.vars);
    EXPECT_EQ(state_dir(vars.env).string(), c.want) << c.name;
  }
}

TEST(StateDirTest, TheIdentifierIsOneReverseDomainName) {
  const std::string id = kAppIdentifier;
  // state_dir appends the identifier as one folder name; a slash would turn it into nested
  // folders.
  EXPECT_EQ(id.find('/'), std::string::npos);
  // Two dots mean at least three labels, as in "a.b.c".
  EXPECT_GE(std::count(id.begin(), id.end(), '.'), 2);
}

// Standard error is buffered here on purpose: the exit must flush it.
TEST(ExitAfterFlushDeathTest, FlushesStandardErrorThenExitsWithTheStatus) {
  // This style starts the test program anew for the child instead of only forking, so threads left
  // by other tests do not matter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The message is shorter than the 256-byte buffer and has no newline, so it stays in memory
  // until something flushes it. The buffer is static because the stream uses it until the process
  // exits.
  EXPECT_EXIT(
      {
        static char buffer[256];
        std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
        std::fputs("[fatal] Quorin failed to start: no core", stderr);
        exit_after_flush(3);
      },
      ::testing::ExitedWithCode(3), "\\[fatal\\] Quorin failed to start: no core");
}

}  // namespace
}  // namespace app_base
