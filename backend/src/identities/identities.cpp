/*
 * Answers the page's questions about identities, the host and profiles from two sources. Most core
 * calls go through forward, which puts the method's name before a refusal's text; peer_self
 * instead locks the app link and asks the app directly. The profile methods run a fixed SELECT
 * inside frame::read_rendered, then convert the rows to CBOR once the callback has returned.
 * Failures come back as rpc answers with a code and a text.
 */
#include "identities/identities.hpp"

#include <mutex>
#include <string>

#include "base/hex.hpp"
#include "frame/rendered_rows.hpp"
#include "sorv-app-base/rpc_codes.hpp"

namespace identities {

namespace {

// The parameter is compared with text inside the content's JSON, so the uid must be bound as hex
// text and not as a blob: profile_get turns the bytes 0x01 0x23 into "0123" first.
constexpr const char* kProfileGet =
    "SELECT hash, content FROM profile WHERE json_extract(content, '$.uid.__buf') = ? LIMIT 1";
constexpr const char* kProfileList = "SELECT hash, content FROM profile";

// Missing services take the same path as a refused call, so the page then reads, for example,
// "identity.list: no kernel attached" with the Failed code.
frame::Answer forward(const services::SharedServices& services, std::string_view method, CborValue args) {
  auto r = services ? services->call_core(method, std::move(args)) : base::err("no kernel attached");
  if (!r.ok()) return rpc::error(rpc::Code::Failed, std::string(method) + ": " + r.error().text);
  return std::move(r).value();
}

}  // namespace

frame::Answer identity_list(const services::SharedServices& services) {
  return forward(services, "identity.list", CborValue::array());
}


frame::Answer identity_get(const services::SharedServices& services, const base::Bytes& uid) {
  return forward(services, "identity.get", CborValue::array({CborValue::bytes(uid)}));
}

frame::Answer host_get(const services::SharedServices& services) { return forward(services, "host.get", CborValue::array()); }

page::Shape<page::Text, page::Whole> admin_request_shape() {
  return page::shape(page::Wording::shaped(kExpectedAdminKind), page::Text{}, page::Whole{});
}

// The kind reaches this function twice, as the unnamed string and inside args; only args is sent
// on.
frame::Answer admin_request(const services::SharedServices& services, const std::string&, const CborValue& args) {
  // The kind and access mean something to the admin app only; they go on
  // as they came.
  return forward(services, "admin.request", args);
}

frame::Answer peer_self(const services::SharedServices& services) {
  const sdk::AppHandle link = services ? services->app : nullptr;
  if (!link) return rpc::error(rpc::Code::Unreachable, "no kernel");
  // The lock is taken before link->app is tested and is kept until the function returns, so no
  // other holder of the lock can come between the test and the two calls that use the app.
  std::lock_guard lk(link->lock);
  if (!link->app) return rpc::error(rpc::Code::Unreachable, "no kernel");
  const base::Id32 sid = link->app->app_id();
  auto host = link->app->host_get();
  if (!host.ok()) return rpc::error(rpc::Code::Unreachable, "host.get: " + host.error().display());
  CborValue::Map m;
  m.emplace_back(CborValue::text("hid"), CborValue::bytes(std::move(host.value().hid)));
  m.emplace_back(CborValue::text("sid"), CborValue::bytes(base::ByteView(sid.data(), sid.size())));
  return CborValue::map(std::move(m));
}

frame::Answer profile_get(const services::RenderedDb& rendered, const base::Bytes& uid) {
  const std::vector<sqlite::SqlValue> params{base::to_hex(uid)};
  auto rows = frame::read_rendered(rendered, [&](sqlite::Connection& c) {
    return frame::query_rows<frame::HashContentRow>(c, kProfileGet, params, &frame::next_hash_content_row, frame::Text::Fixed, 1);
  });
  if (!rows.ok()) return frame::db_failure("profile.get", rows.error());
  // No match is an ordinary answer, null, which lets the page tell an unknown user from a failed
  // read.
  if (rows.value().empty()) return CborValue::null();
  const frame::HashContentRow& row = rows.value().front();
  auto content = frame::convert_content(row.content);
  if (!content.ok()) return rpc::error(rpc::Code::Failed, "decode: " + content.error().text);
  return CborValue::map(frame::entries_with_hash(row.hash, std::move(content).value()));
}

// The statement has no ORDER BY, so callers must not build on a particular order of the profiles.
frame::Answer profile_list(const services::RenderedDb& rendered) {
  auto rows = frame::read_rendered(rendered, [](sqlite::Connection& c) {
    return frame::query_rows<frame::HashContentRow>(c, kProfileList, {}, &frame::next_hash_content_row);
  });
  if (!rows.ok()) return frame::db_failure("profile.list", rows.error());
  return frame::rows_to_array(std::span<const frame::HashContentRow>(rows.value()));
}

}  // namespace identities
