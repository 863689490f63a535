/*
 * Answers identity, host and admin calls by passing them to the kernel, and profile calls by
 * reading the profile table. The helper forward carries the kernel calls and puts the method name
 * before an error. peer_self instead talks to the app link directly, under its lock, and reports a
 * missing link as unreachable. The profile functions need no kernel.
 */
#include "identities.hpp"

#include <mutex>
#include <string>

#include "helpers.hpp"

namespace lib {

namespace {

// The uid is compared as hex text inside the JSON, so it is bound through hex_encode.
constexpr const char* kProfileGet =
    "SELECT hash, content FROM profile WHERE json_extract(content, '$.uid.__buf') = ? LIMIT 1";
constexpr const char* kProfileList = "SELECT hash, content FROM profile";

Answer forward(const services::SharedServices& services, std::string_view method, CborValue args) {
  // Without services a caller of identity.get sees "identity.get: no kernel attached".
  auto r = services ? services->call_kernel(method, std::move(args)) : base::err("no kernel attached");
  if (!r.ok()) return failure(kFailed, std::string(method) + ": " + r.error().text);
  return std::move(r).value();
}

}  // namespace

Answer identity_list(const services::SharedServices& services) {
  return forward(services, "identity.list", CborValue::array());
}

page::Shape<page::Bytes> uid_shape() { return page::shape(page::Wording::shaped(kExpectedUid), page::Bytes{}); }

Answer identity_get(const services::SharedServices& services, const base::Bytes& uid) {
  return forward(services, "identity.get", CborValue::array({CborValue::bytes(uid)}));
}

Answer host_get(const services::SharedServices& services) { return forward(services, "host.get", CborValue::array()); }

Answer admin_request(const services::SharedServices& services, const CborValue& args) {
  QTRY(const CborValue::Array* a, args_array(args));
  // The first argument must be text; the other entries and their number are not looked at.
  if (a->empty() || !a->front().is_text()) return failure(kMalformed, kExpectedAdminKind);
  // The kind and access mean something to the admin app only; they go on
  // as they came.
  return forward(services, "admin.request", args);
}

Answer peer_self(const services::SharedServices& services) {
  const sdk::AppHandle link = services ? services->app : nullptr;
  if (!link) return failure(kUnreachable, "no kernel");
  // Held to the end of the function, so the test of link->app and both calls on it happen under
  // one lock.
  std::lock_guard lk(link->lock);
  if (!link->app) return failure(kUnreachable, "no kernel");
  const base::Id32 sid = link->app->app_id();
  auto host = link->app->host_get();
  if (!host.ok()) return failure(kUnreachable, "host.get: " + host.error().display());
  CborValue::Map m;
  m.emplace_back(CborValue::text("hid"), CborValue::bytes(std::move(host.value().hid)));
  m.emplace_back(CborValue::text("sid"), CborValue::bytes(base::ByteView(sid.data(), sid.size())));
  return CborValue::map(std::move(m));
}

Answer profile_get(const services::RenderedDb& rendered, const base::Bytes& uid) {
  const std::vector<sqlite::SqlValue> params{hex_encode(uid)};
  auto rows = read_rendered(rendered, [&](sqlite::Connection& c) {
    return query_rows<HashContentRow>(c, kProfileGet, params, &next_hash_content_row, Text::Fixed, 1);
  });
  if (!rows.ok()) return db_failure("profile.get", rows.error());
  // A user without a profile is a regular answer, null, and not an error.
  if (rows.value().empty()) return CborValue::null();
  const HashContentRow& row = rows.value().front();
  auto content = convert_content(row.content);
  if (!content.ok()) return failure(kFailed, "decode: " + content.error().text);
  return CborValue::map(entries_with_hash(row.hash, std::move(content).value()));
}

Answer profile_list(const services::RenderedDb& rendered) {
  // No limit is bound: the whole table is read, in the order SQLite gives it.
  auto rows = read_rendered(rendered, [](sqlite::Connection& c) {
    return query_rows<HashContentRow>(c, kProfileList, {}, &next_hash_content_row);
  });
  if (!rows.ok()) return db_failure("profile.list", rows.error());
  return rows_to_array(std::span<const HashContentRow>(rows.value()));
}

}  // namespace lib
