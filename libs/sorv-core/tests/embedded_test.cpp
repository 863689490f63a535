// A host application running the core on a thread of its own, reaching it
// over the in-process transport with the arguments the app base passes.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "test_util.h"

using sorvtest::Bytes;
using sorvtest::read_frame;

namespace {

void send_all(int fd, const Bytes& b) { ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }

}  // namespace

TEST(Embedded, InProcessAppIsApprovedAsTheHost) {
  sorvtest::TestCore t;
  // "-n" and "-p 0" keep this run off the network; "-l" and "-b" as the app base passes them.
  std::vector<std::string> args = {"sorv-core", "-t", "inproc", "-b", "-l", "-n", "-p", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ASSERT_EQ(sorv_core_parse_options(t.core, static_cast<int>(args.size()), argv.data()), 0);
  ASSERT_EQ(sorv_core_start(t.core), 0) << t.out;
  int app = sorv_inproc_slot_fd(t.core, 0);
  ASSERT_GE(app, 0);
  EXPECT_TRUE(t.printed("App transport: inproc (1 app, fd0 " + std::to_string(app) + ")\n"));
  std::thread loop([&] { sorv_core_run(t.core); });

  sorvtest::TestApp a;
  Bytes hello = sorvtest::kPreamble;
  Bytes f = sorvtest::frame(a.hello());
  hello.insert(hello.end(), f.begin(), f.end());
  send_all(app, hello);
  Bytes payload;
  ASSERT_TRUE(read_frame(app, &payload));
  ASSERT_TRUE(a.read_core_hello(payload));
  send_all(app, sorvtest::frame(a.auth()));
  ASSERT_TRUE(read_frame(app, &payload));
  std::string status;
  sorvtest::find_text(payload, "auth.status", &status);
  EXPECT_EQ(status, "approved");
  EXPECT_TRUE(a.core_sig_valid(payload));
  ASSERT_TRUE(read_frame(app, &payload));
  std::string signal;
  sorvtest::find_text(payload, "signal", &signal);
  EXPECT_EQ(signal, "ready");
  send_all(app, sorvtest::frame(sorvtest::ready_frame_payload()));

  // Subscribe to signals over the link: the first answer is ["ok"].
  send_all(app, sorvtest::frame(sorvtest::cbor_map([](sorv_cbor_writer& w) {
             sorv_cbor_writer_put_text(&w, "op", "signals");
             sorv_cbor_writer_put_int(&w, "id", 1);
           })));
  ASSERT_TRUE(read_frame(app, &payload));
  sorv_cbor_reader r;
  CborValue v;
  ASSERT_EQ(sorv_cbor_reader_find(&r, payload.data(), payload.size(), "data.0", &v), 0);
  size_t n = 0;
  const char* ok = sorv_cbor_value_text_ptr(&v, &n);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(std::string(ok, n), "ok");

  sorv_core_request_stop(t.core);
  loop.join();
  EXPECT_EQ(t.core->exit_status, -1);
  EXPECT_TRUE(t.printed("app auth: testapp approved: in-process host\n"));
}
