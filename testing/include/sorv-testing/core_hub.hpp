// A fake core for several app instances in one process. Each instance's real
// App logs in over a socket pair whose other end the hub plays: preamble,
// hello, the login approved at once, then frames. The hub answers what the
// instances ask of their core:
//   host.get            {hid, name} of the instance's host;
//   signals             left open (nothing is pushed);
//   identity.list       the instance's own identities and its contacts;
//   identity.sign       with the identity's key, over SHA-256(data) XOR
//                       SHA-256(claim) as the core signs;
//   identity.verify     true/false for a signer the instance knows, else null;
//   identity.verifyGenesis  against the genesis's first signer key;
//   peer.send           delivered to the linked instance as {type "frame"};
//   anything else       300 "No method found: <op>".
// Peers exist only as the test links them: link() reports both sides online
// to each other, unlink() offline; announce() reports them online unlinked. On demand the hub answers sends with 507
// (and sends the "writable" notice on drain()), fails them, or pauses and
// delays delivery. Every peer.send is logged. A frame above 4,194,304 bytes,
// sent by an instance or to be delivered to one, is a violation: the test
// fails when the hub goes away.
//
// Nothing here is process-global: every instance has its own sockets, keys,
// identities and folder, so tests compose stores, buses and runners on them.
//
// Thread safety: the test thread configures the hub while one reader thread
// per instance serves it; every member may be called from any thread.
// Instances and their App go away with the hub, so whatever uses an App
// (a runner) must stop before the hub is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/ed25519_sodium.hpp"
#include "sorv-sdk/app.hpp"

namespace sorv_test {

// SHA-256(data), XORed with SHA-256(claim) when a claim is given.
base::Id32 signing_digest(base::ByteView data, base::ByteView claim);

// An identity as the core's identity.create makes it, from a fixed seed: the
// genesis document {name, time, _type, share, write, signers}, its uid (the
// genesis's SHA-256) and the creation claim's signature over the uid.
struct HubIdentity {
  std::string name;
  base::Ed25519Seed seed{};
  base::Id32 pubkey{};
  base::Bytes signer_id;  // SHA-256 of pubkey
  base::Bytes genesis;    // the document's bytes
  base::Bytes uid;
  base::Bytes claim;      // {time, type "identity", intent "create"}
  base::Bytes genesis_sign;

  static HubIdentity make(std::string name, uint8_t seed_fill, uint64_t time_ms = 1700000000000);
};

// Someone an instance's core knows besides its own identities.
struct HubContact {
  base::Bytes uid;
  std::optional<std::string> name;
  struct Host {
    base::Bytes host_id;
    std::optional<std::string> name;
  };
  std::vector<Host> hosts;
  // The signer key, for identity.verify; none: the core cannot verify.
  std::optional<base::Id32> pubkey;

  // An identity of another instance, seen from this one.
  static HubContact of(const HubIdentity& id, std::vector<Host> hosts = {});
};

class CoreHub {
 public:
  // One logged peer.send: who sent, to whom, how many bytes, and the answer
  // ("ok" or "<code> <msg>").
  struct Send {
    size_t from = 0;
    sdk::Peer peer;
    base::Bytes payload;
    std::string outcome;
  };

  CoreHub();
  ~CoreHub();
  CoreHub(const CoreHub&) = delete;
  CoreHub& operator=(const CoreHub&) = delete;

  // A new instance whose App is logged in; `host_seed` makes its host id.
  // Returns the instance's index.
  size_t add_instance(uint8_t host_seed, std::string app_name = "quorin",
                      std::vector<std::string> protocols = {"quorin"});

  sdk::AppHandle app(size_t i) const;
  const base::Bytes& hid(size_t i) const;
  // The service id the other side sees (SHA-256 of the app's public key).
  const base::Bytes& ssid(size_t i) const;
  void set_host_name(size_t i, std::string name);
  void add_identity(size_t i, HubIdentity id);
  void add_contact(size_t i, HubContact contact);

  // The peer `a` sees when linked to `b`.
  sdk::Peer peer_of(size_t a, base::ByteView luid_a, size_t b, base::ByteView luid_b) const;
  // Both sides report the other online (luid and ruid swapped, rhid and
  // rsid the other's); unlink reports them offline.
  void link(size_t a, base::ByteView luid_a, size_t b, base::ByteView luid_b);
  // Both sides report the other online without a link, as a core may
  // announce a peer before it carries frames to it: their sends to each
  // other are refused with 311 "No connection." until link(), whose
  // reports then repeat these.
  void announce(size_t a, base::ByteView luid_a, size_t b, base::ByteView luid_b);
  void unlink(size_t a, base::ByteView luid_a, size_t b, base::ByteView luid_b);

  // The next `n` peer.send of instance `i` answer 507.
  void block_sends(size_t i, int n);
  // The next `n` peer.send of instance `i` fail with this error.
  void fail_sends(size_t i, int n, int64_t code, std::string msg);
  // {type "writable", peer {luid, ruid, rhid}} to instance `i`.
  void writable(size_t i, base::ByteView luid, base::ByteView ruid, base::ByteView rhid);
  // The writable notice of the link from `a` (as `luid_a`) to `b`'s `luid_b`.
  void drain(size_t a, base::ByteView luid_a, size_t b, base::ByteView luid_b);
  // Frames for instance `i` are held until resume_delivery.
  void pause_delivery(size_t i);
  void resume_delivery(size_t i);
  // Every delivery waits this long first (on the sender's serving thread).
  void set_delivery_delay(std::chrono::milliseconds delay);
  // Any message, as the core would push it.
  void push(size_t i, const cbor::CborValue& message);

  std::vector<Send> sends() const;
  void clear_sends();
  // Waits until at least `n` sends are logged; false after `limit`.
  bool wait_for_sends(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::vector<std::string> violations() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace sorv_test
