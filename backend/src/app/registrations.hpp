// The order in which the page's server gets its methods, as one table. A
// place names every method it registers, in order: one method of the
// set-up's own, or a group that another module registers on its behalf (the
// app base's document, schema and developer methods, the notifier's, the
// forums', invitation acceptance, the hosts of the app state, backups). The
// boot registers the app base's places before the set-up and the transfer
// family's after the transfer service started; the set-up registers the
// rest. A place whose methods are not built yet
// has no function and is passed over, so the built methods keep their order
// while the rest are filled in.
//
// Thread safety: the table is immutable.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "backend/boot.hpp"
#include "frame/method_frame.hpp"

namespace backend {

// What a registration may hold on to.
struct SetupHandles {
  sdk::RpcServer& server;
  const services::SharedServices& services;
  const std::shared_ptr<app_base::SignalBus>& bus;
  const services::RenderedDb& rendered;
  const std::shared_ptr<BlobStore>& blobs;
  const std::shared_ptr<SharedState>& shared;
  // Once the transfer service runs; null before.
  std::shared_ptr<transfer::TransferService> transfer;
  // Filled once the transfer service runs; none where nothing runs it.
  std::shared_ptr<TransferSlot> transfer_slot = nullptr;
};

struct Registration {
  // The app base's, registered by the boot before the set-up; before the
  // document types are declared (the notifier's group and the three small
  // methods); after the read schema (the set-up's other methods); or after
  // the transfer service started.
  enum class When { AppBase, BeforeTypes, AfterReadSchema, AfterTransfer };
  When when;
  std::vector<std::string_view> methods;
  // Registers `methods` in their order; null while they are not built.
  void (*add)(const SetupHandles& handles, const std::vector<std::string_view>& methods);
};

// Every place of the page's server, in registration order.
const std::vector<Registration>& page_methods();
// The set-up's own places (BeforeTypes and AfterReadSchema), in order.
const std::vector<Registration>& registrations();
// Registers the built places of `when`, in order.
void register_places(const SetupHandles& handles, Registration::When when);

// Registrations of one task method under the place's one name, its body
// holding the handle it names: typed, its arguments read through the shape
// `Shape()` makes; reading the whole argument value itself; or without
// arguments.
template <auto Shape, auto Body>
void services_method(const SetupHandles& h, const std::vector<std::string_view>& names) {
  page::add(h.server, std::string(names.front()), Shape(),
            [s = h.services](auto&&... values) { return Body(s, std::forward<decltype(values)>(values)...); });
}
template <auto Shape, auto Body>
void rendered_method(const SetupHandles& h, const std::vector<std::string_view>& names) {
  page::add(h.server, std::string(names.front()), Shape(),
            [db = h.rendered](auto&&... values) { return Body(db, std::forward<decltype(values)>(values)...); });
}
template <frame::Answer (*Body)(const services::SharedServices&, const cbor::CborValue&)>
void services_task(const SetupHandles& h, const std::vector<std::string_view>& names) {
  page::add_reading_args(h.server, std::string(names.front()),
                         [s = h.services](const cbor::CborValue& args) { return Body(s, args); });
}
template <frame::Answer (*Body)(const services::SharedServices&)>
void services_task_ignoring_args(const SetupHandles& h, const std::vector<std::string_view>& names) {
  page::add(h.server, std::string(names.front()), [s = h.services] { return Body(s); });
}
template <frame::Answer (*Body)(const services::RenderedDb&, const cbor::CborValue&)>
void rendered_task(const SetupHandles& h, const std::vector<std::string_view>& names) {
  page::add_reading_args(h.server, std::string(names.front()),
                         [db = h.rendered](const cbor::CborValue& args) { return Body(db, args); });
}
template <frame::Answer (*Body)(const services::RenderedDb&)>
void rendered_task_ignoring_args(const SetupHandles& h, const std::vector<std::string_view>& names) {
  page::add(h.server, std::string(names.front()), [db = h.rendered] { return Body(db); });
}

}  // namespace backend
