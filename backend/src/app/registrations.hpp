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
#include "sorv-app-base/page_method.hpp"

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
  // The storage this device lends; null before the transfer service runs.
  std::shared_ptr<lending::LentStore> lent = nullptr;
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

// The state a method's body holds, passed before its arguments: nothing,
// the services, `rendered.db`, or the blob store (an empty one when the
// process has none).
enum class Holds { Nothing, Services, Rendered, Blobs };

template <Holds H>
auto held_state([[maybe_unused]] const SetupHandles& h) {
  if constexpr (H == Holds::Services) return h.services;
  else if constexpr (H == Holds::Rendered) return h.rendered;
  else if constexpr (H == Holds::Blobs) return h.blobs ? h.blobs : std::make_shared<BlobStore>();
  else return nullptr;
}

// One method under the place's one name: its arguments read through the
// shape `Shape()` makes, its body `Body` called with the state it holds and
// the shape's values, run as `R` says. Most rows of the table are this.
template <auto Shape, auto Body, Holds H, page::Run R = page::Run::Task>
void method(const SetupHandles& h, const std::vector<std::string_view>& names) {
  auto held = held_state<H>(h);
  page::add(
      h.server, std::string(names.front()), Shape(),
      [held](auto&&... values) {
        if constexpr (H == Holds::Nothing) {
          (void)held;
          return Body(std::forward<decltype(values)>(values)...);
        }
        else if constexpr (H == Holds::Blobs) {
          return Body(*held, std::forward<decltype(values)>(values)...);
        } else {
          return Body(held, std::forward<decltype(values)>(values)...);
        }
      },
      page::How{R, {}});
}

}  // namespace backend
