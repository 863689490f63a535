// A sorv-core process of this build with its admin login, for benchmarks
// that link two cores over loopback TCP: each user becomes a contact of the
// other's with the far core's loopback node address. Set-up failures throw
// (a benchmark has nothing to do without its cores).
//
// Thread safety: the benchmark's thread only.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "base/cbor.hpp"
#include "sorv-testing/admin_client.hpp"
#include "sorv-testing/core_process.hpp"

namespace bench_cores {

[[noreturn]] inline void fail(const std::string& why) { throw std::runtime_error(why); }

struct Core {
  std::unique_ptr<sorv_test::CoreProcess> process = std::make_unique<sorv_test::CoreProcess>();
  std::unique_ptr<sorv_test::AdminClient> admin;
  base::Bytes hid;
  uint64_t port = 0;

  Core() {
    auto a = sorv_test::AdminClient::login(process->socket_path());
    if (!a.ok()) fail("admin: " + a.error().display());
    admin = std::move(a).value();
    auto host = call("host.get", {});
    hid = *host.get("hid")->as_bytes();
    port = host.get("port")->as_u64().value_or(0);
  }
  cbor::CborValue call(const char* op, cbor::CborValue::Array args) {
    auto r = admin->app().client().one_shot(op, cbor::CborValue::array(std::move(args)));
    if (!r.ok()) fail(std::string(op) + ": " + r.error().display());
    return std::move(r).value();
  }
  base::Bytes identity(const std::string& name) {
    auto id = admin->create_identity(name);
    if (!id.ok()) fail("identity: " + id.error().display());
    return id->uid;
  }
  // `uid` of `home` becomes a contact of `local` here.
  void add_contact(Core& home, const base::Bytes& uid, const base::Bytes& local) {
    using cbor::CborValue;
    CborValue doc = home.call("identity.export", {CborValue::bytes(uid)});
    CborValue host = CborValue::map(
        {{CborValue::text("host_id"), CborValue::bytes(home.hid)},
         {CborValue::text("transports"), CborValue::array({CborValue::text("sorv://127.0.0.1:" + std::to_string(home.port))})}});
    if (CborValue* hosts = doc.get("hosts"))
      *hosts = CborValue::array({std::move(host)});
    else
      doc.as_map()->emplace_back(CborValue::text("hosts"), CborValue::array({std::move(host)}));
    call("identity.contact.import", {CborValue::bytes(cbor::encode_to_vec(doc))});
    call("identity.contact.add", {CborValue::bytes(local), CborValue::bytes(uid)});
  }
};

}  // namespace bench_cores
