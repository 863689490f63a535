// The app side of the login as it ships (sorv-sdk's app_handshake) against
// the sorv-core binary: an admin app claims the core, and the admin's
// approval or denial of a quarantined app reaches that app's login.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sorv-keyslots/app_credential.hpp"
#include "sorv-sdk/app_login.hpp"
#include "../tests/core_binary.h"
#include "cbor_helpers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A folder of its own, removed with everything in it.
struct Folder {
  std::string path;
  Folder() {
    // mkdtemp rewrites the X's in place, so the template has to be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/sorv-core-sdk-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Folder() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing, which
    // matters inside a destructor.
    std::filesystem::remove_all(path, ec);
  }
};

// The binary on a unix socket in a folder of its own; the process is
// stopped before the folder goes.
struct Core {
  Folder dir;
  // Declaration order counts here: sock is built from dir.path and bin from both, and destruction
  // runs in reverse.
  std::string sock = dir.path + "/core.sock";
  sorvtest::CoreBinary bin{{"-b", "-l", "-n", "-p", "0", "-t", "unix:" + sock}, dir.path};
  std::string& text = bin.text;

  bool wait_for(const std::string& pattern) { return bin.wait_for(pattern); }
  // Gives a connected descriptor that the caller must close, or -1 when the connect fails.
  int connect_app() const {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
};

// The seed is 32 copies of fill, so the same fill gives the same key on each run, and 0x01, 0x02
// and 0x03 stand for three different apps.
std::shared_ptr<const keyslots::AppCredential> credential(uint8_t fill) {
  base::Ed25519Seed seed;
  std::fill(seed.data(), seed.data() + 32, fill);
  return std::make_shared<const keyslots::AppCredential>(keyslots::AppCredential::from_seed(seed));
}

// The id the admin's call names an app by: the SHA-256 of its 32-byte public key.
Bytes app_id(const keyslots::AppCredential& c) {
  Bytes id(32);
  crypto_hash_sha256(id.data(), c.public_key().data(), 32);
  return id;
}

// Reads exactly n bytes, looping because recv on a stream may return fewer. The 5 seconds bound
// each wait, not the whole read; a time-out, an error or a closed peer gives false.
bool read_all(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 5000) <= 0) return false;
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One RPC call over the admin's logged-in link: the answer's frame.
Bytes call(int fd, const char* op, const Bytes& id_arg, int id) {
  uint8_t buf[256];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_cbor_writer_put_text(&w, "op", op);
  sorv_cbor_writer_begin_array(&w, "args");
  sorv_cbor_writer_add_bytes(&w, id_arg.data(), id_arg.size());
  sorv_cbor_writer_end(&w);
  sorv_cbor_writer_put_int(&w, "id", id);
  size_t n = sorv_cbor_writer_finish(&w);
  // Five bytes lead each frame: 0x20 here, then the body's length, big-endian. buf holds 256
  // bytes, so the two low length bytes are enough: n = 256 gives 0, 0, 1, 0.
  uint8_t head[5] = {0x20, 0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  if (send(fd, head, 5, MSG_NOSIGNAL) != 5 || send(fd, buf, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return {};
  // Frames with neither "ack" nor "err" are skipped, up to 20 frames in all. An "err" is returned
  // too, so a non-empty result means answered, not accepted.
  for (int i = 0; i < 20; i++) {
    if (!read_all(fd, head, 5)) return {};
    Bytes f(static_cast<size_t>(head[1]) << 24 | static_cast<size_t>(head[2]) << 16 | static_cast<size_t>(head[3]) << 8 |
            head[4]);
    if (!read_all(fd, f.data(), f.size())) return {};
    sorv_cbor_reader r;
    CborValue v;
    if (sorv_cbor_reader_find(&r, f.data(), f.size(), "ack", &v) == 0 || sorv_cbor_reader_find(&r, f.data(), f.size(), "err", &v) == 0)
      return f;
  }
  return {};
}

}  // namespace

TEST(SdkLogin, AdminDecidesQuarantinedApps) {
  ASSERT_GE(sodium_init(), 0);
  Core core;
  ASSERT_TRUE(core.wait_for("ICE off (-n)\n")) << core.text;
  int admin_fd = core.connect_app();
  ASSERT_GE(admin_fd, 0);
  sdk::ConnectOptions admin_opts;
  admin_opts.credential = credential(0x01);
  admin_opts.protocols = {"quorin"};
  admin_opts.admin = true;
  sdk::ClientStatus admin = sdk::app_handshake(admin_fd, "dashboard", admin_opts);
  ASSERT_TRUE(admin.ok()) << admin.error().display();
  // The claim has to be in place before the loop, whose calls go over this admin link.
  ASSERT_TRUE(core.wait_for("first admin app claims the core (admin)")) << core.text;

  struct Case {
    const char* op;
    uint8_t fill;
    bool ok;
    std::string display;
  };
  // fill serves twice: as the app's key seed and as the id of the admin's call.
  for (const Case& k : {Case{"app.approve", 0x02, true, ""},
                        Case{"app.deny", 0x03, false, "sorv-core refused this app: denied by the user"}}) {
    auto cred = credential(k.fill);
    int fd = core.connect_app();
    ASSERT_GE(fd, 0);
    std::atomic<bool> pending{false};
    sdk::ConnectOptions opts;
    opts.credential = cred;
    opts.protocols = {"chat"};
    opts.on_status = std::make_shared<const std::function<void(const sdk::HandshakeStatus&)>>(
        [&](const sdk::HandshakeStatus& s) {
          if (s.kind == sdk::HandshakeStatus::Kind::Pending) pending = true;
        });
    // "running" matches neither expected outcome. The string needs no lock, since it is read only
    // after join.
    std::string result = "running";
    // The handshake waits for the admin's decision, which this thread sends, so it needs a thread
    // of its own.
    std::thread login([&] {
      sdk::ClientStatus st = sdk::app_handshake(fd, "chat", opts);
      result = st.ok() ? "" : st.error().display();
    });
    // Waits up to 500 × 10 ms, 5 seconds, for the pending status, so that the decision meets an
    // app already in quarantine.
    for (int i = 0; i < 500 && !pending; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(pending.load()) << core.text;
    Bytes answer = call(admin_fd, k.op, app_id(*cred), k.fill);
    login.join();
    EXPECT_FALSE(answer.empty());
    EXPECT_EQ(result, k.display) << k.op;
    close(fd);
  }
  close(admin_fd);
}
