// Who hears which signal: three apps logged in to one core, each subscribed
// to `signals`; the broadcast functions reach admin apps (and, for
// "identity", apps holding an identity), the direct one reaches one app.
// The audience is decided at the moment each signal is sent.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "app/api.h"
#include "app/app_server.h"
#include "crypto/host_key.h"
#include "app/login.h"
#include "test_util.h"

namespace review_signals_test {

using sorvtest::Bytes;
using sorvtest::TestApp;

namespace {

struct Wire {
  static inline std::map<int, Bytes> out;
  static ssize_t read(sorv_core_ctx*, int, void*, size_t) {
    errno = EAGAIN;
    return -1;
  }
  static ssize_t write(sorv_core_ctx*, int sock, const void* d, size_t n) {
    auto* p = static_cast<const uint8_t*>(d);
    out[sock].insert(out[sock].end(), p, p + n);
    return static_cast<ssize_t>(n);
  }
  static void close(sorv_core_ctx*, int) {}
};

struct SignalAudience : ::testing::Test {
  sorvtest::TestCore t;
  static inline const sorv_app_transport_ops ops = {SORV_TRANSPORT_CUSTOM, nullptr, nullptr, Wire::read,
                                                    Wire::write,           Wire::close, nullptr};
  TestApp admin, plain, holder;

  void SetUp() override {
    Wire::out.clear();
    uint8_t seed[32] = {11};
    sorv_core_set_host_seed(t.core, seed);
    t.core->approve_all_apps = 1;
    sorv_api_init(t.core);
    ASSERT_EQ(sorv_app_transport_add_ops(t.core, &ops, ""), 0);
    admin.name = "admin";
    plain.name = "plain";
    holder.name = "holder";
    ASSERT_TRUE(log_in(0, admin, true));
    ASSERT_TRUE(log_in(1, plain, false));
    ASSERT_TRUE(log_in(2, holder, false));
    for (int slot = 0; slot < 3; slot++) subscribe(slot);
  }

  void feed(int slot, const Bytes& bytes) {
    sorv_app_frame_parse(t.core, slot, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }

  bool log_in(int slot, TestApp& app, bool as_admin) {
    if (sorv_app_slot_take(t.core, 100 + slot, 0) != slot) return false;
    Bytes b = sorvtest::kPreamble;
    Bytes f = sorvtest::frame(app.hello());
    b.insert(b.end(), f.begin(), f.end());
    feed(slot, b);
    auto frames = sorvtest::split_frames(Wire::out[100 + slot]);
    if (frames.empty() || !app.read_core_hello(frames.back())) return false;
    feed(slot, sorvtest::frame(app.auth({"quorin"}, as_admin)));
    feed(slot, sorvtest::frame(sorvtest::ready_frame_payload()));
    std::string status;
    frames = sorvtest::split_frames(Wire::out[100 + slot]);
    return frames.size() >= 3 && sorvtest::find_text(frames[1], "auth.status", &status) && status == "approved";
  }

  void subscribe(int slot) {
    feed(slot, sorvtest::frame(sorvtest::cbor_map([](sorv_cbor_writer& w) {
      sorv_cbor_writer_put_text(&w, "op", "signals");
      sorv_cbor_writer_put_int(&w, "id", 41);
    })));
  }

  // Names of the signals each slot received since the last call, in order;
  // the subscription's own first answer ("ok") is left out.
  std::vector<std::string> signals_of(int slot) {
    std::vector<std::string> names;
    for (const Bytes& p : sorvtest::split_frames(Wire::out[100 + slot])) {
      sorv_cbor_reader r;
      CborValue v;
      if (sorv_cbor_reader_find(&r, p.data(), p.size(), "sig", &v) != 0) continue;
      std::string name;
      if (sorvtest::find_text(p, "data.0", &name) && name != "ok") names.push_back(name);
    }
    Wire::out[100 + slot].clear();
    return names;
  }
  void forget_output() {
    for (int slot = 0; slot < 3; slot++) Wire::out[100 + slot].clear();
  }
};

}  // namespace

TEST_F(SignalAudience, BroadcastsReachAdminsAndIdentityHoldersOnly) {
  forget_output();
  sorv_app_record* rec = sorv_app_record_find(t.core, holder.app_id().data());
  ASSERT_NE(rec, nullptr);
  rec->identities[0][0] = 1;
  rec->identity_count = 1;

  sorv_signals_emit(t.core, "connection");
  sorv_signals_emit_identity(t.core, "identity");
  sorv_signals_emit_to_app(t.core, plain.app_id().data(), "identity");

  struct Want {
    int slot;
    std::vector<std::string> names;
  };
  for (const Want& w : {Want{0, {"connection", "identity"}}, Want{1, {"identity"}}, Want{2, {"identity"}}}) {
    EXPECT_EQ(signals_of(w.slot), w.names) << "slot " << w.slot;
  }

  // The audience is read when the signal is sent: without its identity the
  // holder hears nothing more.
  rec->identity_count = 0;
  sorv_signals_emit_identity(t.core, "identity");
  EXPECT_EQ(signals_of(0), std::vector<std::string>{"identity"});
  EXPECT_TRUE(signals_of(1).empty());
  EXPECT_TRUE(signals_of(2).empty());
}

// An app with several subscriptions (its signal pump and a page's relay)
// hears a signal meant for it on each of them; other apps hear nothing.
TEST_F(SignalAudience, ASignalForOneAppReachesEachOfItsSubscriptions) {
  for (int id : {42, 43}) {
    feed(1, sorvtest::frame(sorvtest::cbor_map([id](sorv_cbor_writer& w) {
      sorv_cbor_writer_put_text(&w, "op", "signals");
      sorv_cbor_writer_put_int(&w, "id", id);
    })));
  }
  forget_output();
  sorv_signals_emit_to_app(t.core, plain.app_id().data(), "identity");

  std::map<int64_t, int> heard;  // subscription id -> "identity" items
  for (const Bytes& p : sorvtest::split_frames(Wire::out[101])) {
    std::string name;
    int64_t sig = 0;
    if (!sorvtest::find_text(p, "data.0", &name) || name != "identity") continue;
    sorv_cbor_reader r;
    CborValue v;
    ASSERT_EQ(sorv_cbor_reader_find(&r, p.data(), p.size(), "sig", &v), 0);
    ASSERT_EQ(sorv_cbor_value_get_int64(&v, &sig), 0);
    heard[sig]++;
  }
  EXPECT_EQ(heard, (std::map<int64_t, int>{{41, 1}, {42, 1}, {43, 1}}));
  EXPECT_TRUE(signals_of(0).empty());
  EXPECT_TRUE(signals_of(2).empty());
}

}  // namespace review_signals_test
