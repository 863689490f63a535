/*
 * Plays the core for several connected Apps at once and routes peer.send frames between them.
 * add_instance() performs the login and starts a reader thread whose serve() loop answers that
 * App's requests; an accepted send is matched against the links, logged, acknowledged and then
 * delivered to the other instance. Calls from the test change the shared tables under one mutex,
 * while a second one orders peer reports and deliveries. Instances have to be added before they
 * are linked, and violations gathered on the way become test failures when the hub is destroyed.
 */
#include "sorv-testing/core_hub.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/crypto.hpp"
#include "sorv-sdk/app_frame.hpp"
#include "sorv-sdk/rpc_frame.hpp"
#include "sorv-testing/fake_core.hpp"
#include "sorv-testing/login_fixtures.hpp"

namespace sorv_test {

namespace {

using cbor::CborValue;

CborValue text(std::string s) { return CborValue::text(std::move(s)); }
CborValue bytes(base::ByteView b) { return CborValue::bytes(b); }
CborValue map(std::vector<std::pair<std::string, CborValue>> entries) {
  return CborValue::map(cbor::cbor_map_from_pairs(std::move(entries)));
}

// The largest payload of an app-protocol frame.
constexpr size_t kMaxFrame = 4194304;

// Null covers both a missing argument and one that is not a byte string, so callers need a single
// check.
const base::Bytes* arg_bytes(const CborValue::Array& args, size_t i) {
  return i < args.size() ? args[i].as_bytes() : nullptr;
}

// A claim counts when it is 5 to 512 bytes; anything else signs without one.
base::ByteView usable_claim(const CborValue::Array& args, size_t i) {
  const auto* c = arg_bytes(args, i);
  if (!c || c->size() < 5 || c->size() > 512) return {};
  return *c;
}

// A refusal as the App will see it: the code and message of an RPC error frame.
struct Failure {
  int64_t code;
  std::string msg;
};

}  // namespace

// XORs the two SHA-256 hashes byte by byte: 0xf0 from the data and 0x0f from the claim give 0xff.
// An empty claim leaves the plain hash of the data. Signing and verifying both go through here, so
// they must pass the same claim or the signature does not match.
base::Id32 signing_digest(base::ByteView data, base::ByteView claim) {
  base::Id32 h = base::sha256(data);
  if (!claim.empty()) {
    base::Id32 c = base::sha256(claim);
    for (size_t i = 0; i < h.size(); ++i) h[i] ^= c[i];
  }
  return h;
}

// Builds the identity in order of dependence: key pair, signer id (hash of the public key),
// genesis document, uid (hash of the encoded document), and last the signature over the uid and
// claim. Changing the name, time or key therefore changes the uid.
HubIdentity HubIdentity::make(std::string name, uint8_t seed_fill, uint64_t time_ms) {
  HubIdentity id;
  id.name = std::move(name);
  id.seed = seed_of(seed_fill);
  id.pubkey = base::ed25519_public_from_seed(id.seed);
  auto signer = base::sha256(id.pubkey);
  id.signer_id.assign(signer.begin(), signer.end());
  CborValue genesis = map({
      {"name", text(id.name)},
      {"time", CborValue::uinteger(time_ms)},
      {"_type", text("identity")},
      {"share", map({{"self", CborValue::boolean(true)}})},
      {"write", map({{"*", text("hash")}, {"$delete", text("hash")}})},
      {"signers", CborValue::array({map({{"pubkey", bytes(id.pubkey)}, {"signerId", bytes(id.signer_id)}})})},
  });
  // The encoded bytes are kept because the uid is their hash; verifyGenesis hashes the bytes it is
  // given and does not encode the document again.
  id.genesis = cbor::encode_to_vec(genesis);
  auto uid = base::sha256(id.genesis);
  id.uid.assign(uid.begin(), uid.end());
  id.claim = cbor::encode_to_vec(
      map({{"time", CborValue::uinteger(time_ms)}, {"type", text("identity")}, {"intent", text("create")}}));
  auto sig = base::ed25519_sign(id.seed, signing_digest(id.uid, id.claim));
  id.genesis_sign.assign(sig.begin(), sig.end());
  return id;
}

// Carries over the public key but not the seed: an instance with this contact can verify the
// identity's signatures but cannot sign for it.
HubContact HubContact::of(const HubIdentity& id, std::vector<Host> hosts) {
  HubContact c;
  c.uid = id.uid;
  c.name = id.name;
  c.hosts = std::move(hosts);
  c.pubkey = id.pubkey;
  return c;
}

// ---- the hub ----

struct Instance {
  // Position in Impl::instances; links and log entries refer to an instance by it.
  size_t index = 0;
  std::unique_ptr<FakeCore> core;
  // Held while a frame is written: this instance's reader, the readers of its peers and the test's
  // thread may all write to the same socket.
  std::mutex write_lock;
  sdk::AppHandle app = std::make_shared<sdk::AppSlot>();
  // Host id, taken from the core's key at login; peers address this instance by it together with
  // ssid.
  base::Bytes hid;
  base::Bytes ssid;
  std::string host_name;
  std::string protocol;
  std::vector<HubIdentity> identities;
  std::vector<HubContact> contacts;
  // Number of coming sends to answer with 507; it is used up before failing starts to count.
  int blocked = 0;
  int failing = 0;
  Failure failure{0, ""};
  bool paused = false;
  // Messages that arrived while paused, oldest first; resume_delivery() writes them out.
  std::vector<CborValue> held;
  std::thread reader;
};

// One direction of a connection: instance a, as luid_a, may send to instance b, as luid_b. link()
// stores a pair of these, one for each way.
struct Link {
  size_t a;
  base::Bytes luid_a;
  size_t b;
  base::Bytes luid_b;
};

// Where both are needed, reports is taken before lock. lock must not be held when write() is
// called, since write() takes it to record a violation and the mutex is not recursive.
struct CoreHub::Impl {
  mutable std::mutex lock;  // everything below but the instances' sockets
  // Notified after each peer.send is logged, refused ones included; wait_for_sends() sleeps on it.
  mutable std::condition_variable sends_changed;
  // Held while peer reports are written and around every delivery, so an
  // instance always hears that a peer is online before that peer's frames.
  std::mutex reports;
  // Held by pointer, so an Instance stays at its address when the vector grows; the reader threads
  // keep references to theirs.
  std::vector<std::unique_ptr<Instance>> instances;
  std::vector<Link> links;
  std::vector<Send> log;
  std::vector<std::string> violations;
  std::chrono::milliseconds delay{0};

  // Throws std::out_of_range for an index that add_instance() has not returned.
  Instance& at(size_t i) const { return *instances.at(i); }

  // Writes one message to an instance's App; a message too large for the
  // link is a violation and is not written.
  void write(Instance& to, const CborValue& message) {
    auto encoded = sdk::encode_app_frame(message);
    if (!encoded.ok()) {
      if (encoded.error().kind == sdk::ClientError::Kind::FrameTooLarge) {
        std::lock_guard lk(lock);
        violations.push_back("frame for instance " + std::to_string(to.index) + " too large: " +
                             encoded.error().display());
      }
      return;
    }
    // One frame goes out whole before the next thread's turn; interleaved bytes would break the
    // framing.
    std::lock_guard lk(to.write_lock);
    (void)sdk::send_all(to.core->fd(), encoded.value());
  }

  void answer(Instance& to, uint64_t id, CborValue data) { write(to, sdk::rpc_response_frame("ack", id, std::move(data))); }
  void fail(Instance& to, uint64_t id, int64_t code, std::string_view msg) {
    write(to, sdk::rpc_error_frame(id, code, msg));
  }

  // Own identities come first, marked with privkey true and this instance as their host; contacts
  // follow with privkey false and the hosts the test gave them. The caller holds lock.
  CborValue identity_list(const Instance& in) {
    CborValue::Array out;
    for (const auto& id : in.identities) {
      out.push_back(map({
          {"uid", bytes(id.uid)},
          {"name", text(id.name)},
          {"privkey", CborValue::boolean(true)},
          {"hosts", CborValue::array({map({{"hostId", bytes(in.hid)}, {"name", text(in.host_name)}})})},
          {"signers", CborValue::array({map({{"signerId", bytes(id.signer_id)}, {"name", text(id.name)}})})},
      }));
    }
    for (const auto& c : in.contacts) {
      CborValue::Array hosts;
      for (const auto& h : c.hosts) {
        std::vector<std::pair<std::string, CborValue>> e{{"hostId", bytes(h.host_id)}};
        // The name key is left out altogether when no name is known.
        if (h.name) e.emplace_back("name", text(*h.name));
        hosts.push_back(map(std::move(e)));
      }
      std::vector<std::pair<std::string, CborValue>> e{{"uid", bytes(c.uid)}};
      if (c.name) e.emplace_back("name", text(*c.name));
      e.emplace_back("privkey", CborValue::boolean(false));
      e.emplace_back("hosts", CborValue::array(std::move(hosts)));
      out.push_back(map(std::move(e)));
    }
    return CborValue::array(std::move(out));
  }

  // The key of a signer the instance knows: (uid, signerId) → pubkey.
  std::optional<base::Id32> signer_key(const Instance& in, base::ByteView uid, base::ByteView signer_id) {
    auto same = [](base::ByteView x, const base::Bytes& y) { return std::equal(x.begin(), x.end(), y.begin(), y.end()); };
    for (const auto& id : in.identities)
      if (same(uid, id.uid) && same(signer_id, id.signer_id)) return id.pubkey;
    for (const auto& c : in.contacts) {
      if (!same(uid, c.uid) || !c.pubkey) continue;
      // A contact stores no signer id, so it is derived from the key as HubIdentity::make does. A
      // contact without a key has been skipped by now and counts as unknown.
      auto sid = base::sha256(*c.pubkey);
      if (same(signer_id, base::Bytes(sid.begin(), sid.end()))) return c.pubkey;
    }
    return std::nullopt;
  }

  // identity.sign, identity.verify, identity.verifyGenesis: none when the
  // request was answered with an error already.
  std::optional<CborValue> identity_call(Instance& in, const std::string& op, const CborValue::Array& a,
                                         std::optional<Failure>& error) {
    // Sets the error and returns none, so a refusal stays distinct from a successful answer that
    // is CBOR null.
    auto refuse = [&](std::string msg) {
      error = Failure{345, std::move(msg)};
      return std::nullopt;
    };
    // Gives the refusal text, or null when the argument holds 1 to max bytes.
    auto data_check = [&](size_t i, size_t max) -> const char* {
      const auto* d = arg_bytes(a, i);
      if (!d) return "Invalid data: expected Buffer.";
      if (d->empty() || d->size() > max) return "Data too large or empty.";
      return nullptr;
    };
    auto sig_of = [&](size_t i) -> std::optional<base::Ed25519Signature> {
      const auto* s = arg_bytes(a, i);
      if (!s || s->size() != 64) return std::nullopt;
      base::Ed25519Signature sig;
      std::copy(s->begin(), s->end(), sig.begin());
      return sig;
    };
    if (op == "identity.sign") {
      const auto* uid = arg_bytes(a, 0);
      if (!uid || uid->size() != 32) return refuse("Invalid uid.");
      // Copied under the lock, so the signing below can run without holding it.
      std::optional<HubIdentity> own;
      {
        std::lock_guard lk(lock);
        for (const auto& id : in.identities)
          if (id.uid == *uid) own = id;
      }
      if (!own) return refuse("No local signer for identity.");
      // Checked after the uid lookup: a request with an unknown uid and empty data is told about
      // the signer, not the data.
      if (auto e = data_check(1, 16384)) return refuse(e);
      auto sig = base::ed25519_sign(own->seed, signing_digest(*arg_bytes(a, 1), usable_claim(a, 2)));
      return map({{"uid", bytes(*uid)}, {"signerId", bytes(own->signer_id)}, {"sign", bytes(sig)}});
    }
    if (op == "identity.verify") {
      const auto* uid = arg_bytes(a, 0);
      if (!uid || uid->size() != 32) return refuse("Invalid uid.");
      if (auto e = data_check(1, 16384)) return refuse(e);
      auto sig = sig_of(2);
      if (!sig) return refuse("Invalid signature: expected Buffer(64).");
      const auto* signer = arg_bytes(a, 3);
      if (!signer || signer->size() != 32) return refuse("Invalid signerId: expected Buffer(32).");
      std::optional<base::Id32> key;
      {
        std::lock_guard lk(lock);
        key = signer_key(in, *uid, *signer);
      }
      // An unknown signer is answered with null, while false means that the key is known and the
      // signature does not match.
      if (!key) return CborValue::null();
      return CborValue::boolean(base::ed25519_verify(*key, signing_digest(*arg_bytes(a, 1), usable_claim(a, 4)), *sig));
    }
    // identity.verifyGenesis
    if (auto e = data_check(0, 4096)) return refuse(e);
    auto sig = sig_of(1);
    if (!sig) return refuse("Invalid signature: expected Buffer(64).");
    const auto* claim = arg_bytes(a, 2);
    // Here the claim is mandatory and its size is enforced, whereas sign and verify carry on
    // without an unusable one.
    if (!claim) return refuse("Invalid claim: expected Buffer.");
    if (claim->size() < 5 || claim->size() > 512) return refuse("Claim too large or too small.");
    auto genesis = cbor::decode(*arg_bytes(a, 0));
    // A document that cannot be decoded gets the same refusal as one without signers.
    const CborValue* signers = genesis.ok() ? genesis->get("signers") : nullptr;
    if (!signers) return refuse("Genesis missing signers array.");
    if (!signers->as_array()) return refuse("signers is not an array.");
    if (signers->as_array()->empty() || !(*signers->as_array())[0].is_map()) return refuse("signers[0] is not a map.");
    const CborValue* pk = (*signers->as_array())[0].get("pubkey");
    if (!pk || !pk->as_bytes() || pk->as_bytes()->size() != 32) return refuse("No pubkey found in genesis signers.");
    base::Id32 key;
    std::copy(pk->as_bytes()->begin(), pk->as_bytes()->end(), key.begin());
    // The genesis signature covers its uid, the SHA-256 of the document.
    auto uid = base::sha256(*arg_bytes(a, 0));
    return CborValue::boolean(base::ed25519_verify(key, signing_digest(uid, *claim), *sig));
  }

  // The peer map of peer.send, checked in the core's order.
  std::optional<Failure> check_peer(const Instance& in, const CborValue::Array& a, sdk::Peer& out) {
    // Null when there are no arguments; the first id32 call then refuses, so later lines can use p
    // without checking it again.
    const CborValue* p = a.empty() ? nullptr : &a[0];
    auto id32 = [&](const char* key, base::Bytes& into) -> std::optional<Failure> {
      const CborValue* v = p && p->is_map() ? p->get(key) : nullptr;
      if (!v || !v->as_bytes()) return Failure{311, std::string("Invalid peer. (") + key + " not Buffer)"};
      if (v->as_bytes()->size() != 32) return Failure{311, std::string("Invalid peer. (") + key + " length)"};
      into = *v->as_bytes();
      return std::nullopt;
    };
    // The order decides which error wins: a luid that is not granted gives 403 even when the
    // fields after it are malformed.
    if (auto f = id32("luid", out.luid)) return f;
    {
      std::lock_guard lk(lock);
      bool granted = false;
      for (const auto& id : in.identities) granted = granted || id.uid == out.luid;
      if (!granted) return Failure{403, "Identity not granted"};
    }
    if (auto f = id32("ruid", out.ruid)) return f;
    if (auto f = id32("rhid", out.rhid)) return f;
    if (auto f = id32("rsid", out.rsid)) return f;
    const CborValue* proto = p->get("protocol");
    if (!proto || !proto->as_text()) return Failure{311, "Invalid peer. (protocol not String)"};
    // Measured in bytes, not characters; 10 are accepted and 11 are refused.
    if (proto->as_text()->size() > 10) return Failure{311, "Invalid peer. (protocol name length)"};
    out.protocol = *proto->as_text();
    if (a.size() < 2 || !a[1].as_bytes()) return Failure{311, "Invalid payload."};
    return std::nullopt;
  }

  void deliver(size_t to, CborValue message) {
    // Held through the write as well, so resume_delivery() cannot let this message overtake older
    // held ones.
    std::lock_guard order(reports);
    Instance& b = at(to);
    {
      std::lock_guard lk(lock);
      if (b.paused) {
        b.held.push_back(std::move(message));
        return;
      }
    }
    write(b, message);
  }

  // Runs on the sender's reader thread. A request is checked, then met with any refusal the test
  // has arranged, then matched to a link. The outcome is logged before the sender gets its answer,
  // so a test that has seen the answer also finds the entry in sends().
  void peer_send(Instance& in, uint64_t id, const CborValue::Array& a) {
    sdk::Peer peer;
    auto refused = check_peer(in, a, peer);
    // The second argument is known to be a byte string only once check_peer has accepted the
    // request.
    base::Bytes payload = refused ? base::Bytes{} : *a[1].as_bytes();
    std::optional<size_t> target;
    std::chrono::milliseconds wait{0};
    {
      std::lock_guard lk(lock);
      // Malformed requests use up neither counter. With block_sends(i, 2) and fail_sends(i, 1),
      // the first two valid sends get 507, the third gets the set failure and the fourth goes on
      // to the link lookup.
      if (!refused && in.blocked > 0) {
        --in.blocked;
        refused = Failure{507, "Out buffer full, wait for writable"};
      } else if (!refused && in.failing > 0) {
        --in.failing;
        refused = in.failure;
      }
      if (!refused) {
        for (const auto& l : links) {
          // The whole address has to match, host and session included; a known ruid with another
          // rsid finds no link.
          if (l.a == in.index && l.luid_a == peer.luid && l.luid_b == peer.ruid && at(l.b).hid == peer.rhid &&
              at(l.b).ssid == peer.rsid) {
            target = l.b;
            break;
          }
        }
        if (!target) refused = Failure{311, "No connection."};
      }
      // A payload of 4194304 bytes passes and one of 4194305 is recorded. This does not refuse the
      // send by itself.
      if (payload.size() > kMaxFrame)
        violations.push_back("payload of " + std::to_string(payload.size()) + " bytes sent by instance " +
                             std::to_string(in.index));
      // The result reads "ok" or code and message, such as "311 No connection.".
      log.push_back(Send{in.index, peer, payload, refused ? std::to_string(refused->code) + " " + refused->msg : "ok"});
      wait = delay;
    }
    sends_changed.notify_all();
    if (refused) return fail(in, id, refused->code, refused->msg);
    // Acknowledged before the delay and the delivery, so the answer says that the send was
    // accepted, not that it has arrived. The delay does hold up this sender's next requests, which
    // are read on the same thread.
    answer(in, id, CborValue::null());
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
    // The address is turned round for the receiver: its luid is the sender's ruid, and rhid and
    // rsid are those of the sending instance.
    deliver(*target, map({{"type", text("frame")},
                          {"peer", map({{"luid", bytes(peer.ruid)},
                                        {"ruid", bytes(peer.luid)},
                                        {"rhid", bytes(in.hid)},
                                        {"rsid", bytes(in.ssid)},
                                        {"protocol", text(peer.protocol)}})},
                          {"data", bytes(payload)}}));
  }

  // Handles one request at a time until the link can no longer be read. An oversized frame is
  // recorded as a violation before the thread ends; other read errors, such as a closed link, end
  // it quietly.
  void serve(Instance& in) {
    for (;;) {
      auto frame = sdk::read_frame(in.core->fd());
      if (!frame.ok()) {
        if (frame.error().kind == sdk::ClientError::Kind::FrameTooLarge) {
          std::lock_guard lk(lock);
          violations.push_back("instance " + std::to_string(in.index) + " sent " + frame.error().display());
        }
        return;
      }
      const CborValue* op_value = frame->get("op");
      auto id = sdk::rpc_request_id(frame->get("id"));
      // Without a text op and a usable id there is nothing to answer to, so the frame is skipped.
      if (!op_value || !op_value->as_text() || !id) continue;
      const std::string op = *op_value->as_text();
      const CborValue* args_value = frame->get("args");
      // Gives args something to refer to when the request has none; the handlers then see an empty
      // array.
      static const CborValue::Array kNone;
      const CborValue::Array& args = args_value && args_value->as_array() ? *args_value->as_array() : kNone;
      if (op == "host.get") {
        std::string name;
        {
          std::lock_guard lk(lock);
          name = in.host_name;
        }
        answer(in, *id, map({{"hid", bytes(in.hid)}, {"name", text(name)}}));
      } else if (op == "signals") {
        // Left open: a subscription that never hears anything.
      } else if (op == "identity.list") {
        CborValue list;
        {
          std::lock_guard lk(lock);
          list = identity_list(in);
        }
        answer(in, *id, std::move(list));
      } else if (op == "identity.sign" || op == "identity.verify" || op == "identity.verifyGenesis") {
        std::optional<Failure> error;
        auto result = identity_call(in, op, args, error);
        // When there is no result, identity_call has set error, so it can be dereferenced in the
        // other branch.
        if (result) answer(in, *id, std::move(*result));
        else fail(in, *id, error->code, error->msg);
      } else if (op == "peer.send") {
        peer_send(in, *id, args);
      } else {
        fail(in, *id, 300, "No method found: " + op);
      }
    }
  }
};

CoreHub::CoreHub() : impl_(std::make_shared<Impl>()) {}

// Each link is closed before its reader is joined, as the reader is blocked on the socket until
// then. With all readers joined, violations can be read without the lock.
CoreHub::~CoreHub() {
  for (auto& in : impl_->instances) {
    {
      std::lock_guard lk(in->app->lock);
      in->app->app.reset();  // ends the link; the serving thread sees it
    }
    ::shutdown(in->core->fd(), SHUT_RDWR);
    if (in->reader.joinable()) in->reader.join();
  }
  for (const auto& v : impl_->violations) ADD_FAILURE() << "core hub: " << v;
}

size_t CoreHub::add_instance(uint8_t host_seed, std::string app_name, std::vector<std::string> protocols) {
  auto in = std::make_unique<Instance>();
  auto [app_fd, core_fd] = socket_pair();
  sdk::ConnectOptions options;
  options.credential = test_credential(host_seed);
  options.protocols = protocols;
  // Connecting needs the core's half of the handshake, which runs below on this thread, so the
  // App's half gets a thread of its own.
  auto pending = std::async(std::launch::async, [fd = std::move(app_fd), options, app_name]() mutable {
    return sdk::App::connect(std::move(fd), app_name, options, std::nullopt);
  });
  // These steps follow the handshake's order; each read takes what the App sent before the next
  // answer goes out.
  in->core = std::make_unique<FakeCore>(std::move(core_fd), host_seed);
  in->core->read_hello();
  in->core->send_hello();
  in->core->read_auth();
  in->core->send(in->core->answer("approved"));
  in->core->send(FakeCore::ready());
  auto app = pending.get();
  EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error().display());
  EXPECT_TRUE(in->core->read().has_value());  // {ready: true}
  // After a failed connect the slot stays empty and the expectation above has failed the test, but
  // the instance is still added so that indexes keep their meaning.
  if (app.ok()) in->app->app = std::move(app).value();

  in->hid.assign(in->core->key_.begin(), in->core->key_.end());
  // The session id is the SHA-256 of the App's key as the core holds it after the handshake.
  auto ssid = base::sha256(in->core->app_key_);
  in->ssid.assign(ssid.begin(), ssid.end());
  in->protocol = protocols.empty() ? "" : protocols.front();
  in->host_name = "host-" + std::to_string(host_seed);
  // Taken before the pointer is moved into the vector; the reader thread needs it afterwards.
  Instance* raw = in.get();
  size_t index;
  {
    std::lock_guard lk(impl_->lock);
    index = impl_->instances.size();
    in->index = index;
    impl_->instances.push_back(std::move(in));
  }
  // Started last, because serve() relies on the index, hid and ssid set above and would compete
  // with the handshake's reads.
  raw->reader = std::thread([impl = impl_.get(), raw] { impl->serve(*raw); });
  return index;
}

sdk::AppHandle CoreHub::app(size_t i) const { return impl_->at(i).app; }
const base::Bytes& CoreHub::hid(size_t i) const { return impl_->at(i).hid; }
const base::Bytes& CoreHub::ssid(size_t i) const { return impl_->at(i).ssid; }

void CoreHub::set_host_name(size_t i, std::string name) {
  std::lock_guard lk(impl_->lock);
  impl_->at(i).host_name = std::move(name);
}
void CoreHub::add_identity(size_t i, HubIdentity id) {
  std::lock_guard lk(impl_->lock);
  impl_->at(i).identities.push_back(std::move(id));
}
void CoreHub::add_contact(size_t i, HubContact contact) {
  std::lock_guard lk(impl_->lock);
  impl_->at(i).contacts.push_back(std::move(contact));
}

// The address of b as a sees it. The protocol is b's first one, and the index of a is not needed.
sdk::Peer CoreHub::peer_of(size_t, base::ByteView luid_a, size_t b, base::ByteView luid_b) const {
  sdk::Peer p;
  p.luid.assign(luid_a.begin(), luid_a.end());
  p.ruid.assign(luid_b.begin(), luid_b.end());
  p.rhid = impl_->at(b).hid;
  p.rsid = impl_->at(b).ssid;
  p.protocol = impl_->at(b).protocol;
  return p;
}

namespace {
// The message that tells an App that a peer has come online or gone offline.
CborValue peer_report(const sdk::Peer& p, bool online) {
  return map({{"type", text("peer")},
              {"peer", map({{"luid", bytes(p.luid)},
                            {"ruid", bytes(p.ruid)},
                            {"rhid", bytes(p.rhid)},
                            {"rsid", bytes(p.rsid)},
                            {"protocol", text(p.protocol)},
                            {"online", CborValue::boolean(online)}})}});
}
}  // namespace

// The links are stored before the reports go out, so an App that sends as soon as it hears of the
// peer finds the connection. Holding reports across both writes keeps deliveries behind them.
void CoreHub::link(size_t a, base::ByteView luid_a, size_t b, base::ByteView luid_b) {
  std::lock_guard order(impl_->reports);
  {
    std::lock_guard lk(impl_->lock);
    impl_->links.push_back({a, base::Bytes(luid_a.begin(), luid_a.end()), b, base::Bytes(luid_b.begin(), luid_b.end())});
    impl_->links.push_back({b, base::Bytes(luid_b.begin(), luid_b.end()), a, base::Bytes(luid_a.begin(), luid_a.end())});
  }
  impl_->write(impl_->at(a), peer_report(peer_of(a, luid_a, b, luid_b), true));
  impl_->write(impl_->at(b), peer_report(peer_of(b, luid_b, a, luid_a), true));
}

// Repeats the online reports without touching the links; on its own it does not make sends
// succeed.
void CoreHub::announce(size_t a, base::ByteView luid_a, size_t b, base::ByteView luid_b) {
  std::lock_guard order(impl_->reports);
  impl_->write(impl_->at(a), peer_report(peer_of(a, luid_a, b, luid_b), true));
  impl_->write(impl_->at(b), peer_report(peer_of(b, luid_b, a, luid_a), true));
}

// Removes both directions, whichever end is named first. The links go before the offline reports,
// so a send made on hearing one is refused with "No connection.".
void CoreHub::unlink(size_t a, base::ByteView luid_a, size_t b, base::ByteView luid_b) {
  std::lock_guard order(impl_->reports);
  {
    std::lock_guard lk(impl_->lock);
    auto same = [](const base::Bytes& x, base::ByteView y) { return std::equal(x.begin(), x.end(), y.begin(), y.end()); };
    std::erase_if(impl_->links, [&](const Link& l) {
      return (l.a == a && l.b == b && same(l.luid_a, luid_a) && same(l.luid_b, luid_b)) ||
             (l.a == b && l.b == a && same(l.luid_a, luid_b) && same(l.luid_b, luid_a));
    });
  }
  impl_->write(impl_->at(a), peer_report(peer_of(a, luid_a, b, luid_b), false));
  impl_->write(impl_->at(b), peer_report(peer_of(b, luid_b, a, luid_a), false));
}

// Sets the count rather than adding to it; 0 lifts the block.
void CoreHub::block_sends(size_t i, int n) {
  std::lock_guard lk(impl_->lock);
  impl_->at(i).blocked = n;
}

// Applies to the next n valid sends once the blocked ones are used up; a later call replaces both
// count and failure.
void CoreHub::fail_sends(size_t i, int n, int64_t code, std::string msg) {
  std::lock_guard lk(impl_->lock);
  impl_->at(i).failing = n;
  impl_->at(i).failure = Failure{code, std::move(msg)};
}

// Sends the notice and nothing more: a remaining blocked count still refuses sends after it.
void CoreHub::writable(size_t i, base::ByteView luid, base::ByteView ruid, base::ByteView rhid) {
  impl_->write(impl_->at(i),
               map({{"type", text("writable")}, {"peer", map({{"luid", bytes(luid)}, {"ruid", bytes(ruid)}, {"rhid", bytes(rhid)}})}}));
}

void CoreHub::drain(size_t a, base::ByteView luid_a, size_t b, base::ByteView luid_b) {
  writable(a, luid_a, luid_b, hid(b));
}

// Holds back frames from peers; answers, peer reports and pushed messages are still written.
void CoreHub::pause_delivery(size_t i) {
  std::lock_guard lk(impl_->lock);
  impl_->at(i).paused = true;
}

void CoreHub::resume_delivery(size_t i) {
  std::lock_guard order(impl_->reports);  // held frames go before new ones
  std::vector<CborValue> held;
  {
    std::lock_guard lk(impl_->lock);
    impl_->at(i).paused = false;
    // Swapped out so that the writes below run without lock, which write() may need.
    held.swap(impl_->at(i).held);
  }
  for (const auto& m : held) impl_->write(impl_->at(i), m);
}

void CoreHub::set_delivery_delay(std::chrono::milliseconds delay) {
  std::lock_guard lk(impl_->lock);
  impl_->delay = delay;
}

// Written directly, so it reaches the App even while delivery is paused.
void CoreHub::push(size_t i, const CborValue& message) { impl_->write(impl_->at(i), message); }

std::vector<CoreHub::Send> CoreHub::sends() const {
  std::lock_guard lk(impl_->lock);
  return impl_->log;
}

void CoreHub::clear_sends() {
  std::lock_guard lk(impl_->lock);
  impl_->log.clear();
}

// Counts entries since the last clear_sends(), refused sends included; returns false when the
// limit passes first.
bool CoreHub::wait_for_sends(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->lock);
  return impl_->sends_changed.wait_for(lk, limit, [&] { return impl_->log.size() >= n; });
}

std::vector<std::string> CoreHub::violations() const {
  std::lock_guard lk(impl_->lock);
  return impl_->violations;
}

}  // namespace sorv_test
