// The order in which the backend set-up registers its methods on the page's
// server, as one table. A place names every method it registers, in order:
// one method of the set-up's own, or a group that another module registers
// on its behalf (the notifier's, the forums', invitation acceptance, the
// hosts of the app state, backups). A place whose methods are not built yet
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
};

struct Registration {
  // Before the document types are declared (the notifier's group and the
  // three small methods), or after the read schema (everything else).
  enum class When { BeforeTypes, AfterReadSchema };
  When when;
  std::vector<std::string_view> methods;
  // Registers `methods` in their order; null while they are not built.
  void (*add)(const SetupHandles& handles, const std::vector<std::string_view>& methods);
};

// Every place, in registration order.
const std::vector<Registration>& registrations();

// Registrations of one task method under the place's one name, its body
// holding the handle it names.
template <frame::Answer (*Body)(const services::SharedServices&, const cbor::CborValue&)>
void services_task(const SetupHandles& h, const std::vector<std::string_view>& names) {
  frame::register_task(h.server, std::string(names.front()),
                     [s = h.services](cbor::CborValue args) { return Body(s, args); });
}
template <frame::Answer (*Body)(const services::SharedServices&)>
void services_task_ignoring_args(const SetupHandles& h, const std::vector<std::string_view>& names) {
  frame::register_task_ignoring_args(h.server, std::string(names.front()), [s = h.services] { return Body(s); });
}
template <frame::Answer (*Body)(const services::RenderedDb&, const cbor::CborValue&)>
void rendered_task(const SetupHandles& h, const std::vector<std::string_view>& names) {
  frame::register_task(h.server, std::string(names.front()),
                     [db = h.rendered](cbor::CborValue args) { return Body(db, args); });
}
template <frame::Answer (*Body)(const services::RenderedDb&)>
void rendered_task_ignoring_args(const SetupHandles& h, const std::vector<std::string_view>& names) {
  frame::register_task_ignoring_args(h.server, std::string(names.front()), [db = h.rendered] { return Body(db); });
}

}  // namespace backend
