// The order in which the page's server gets its methods, as one table. A
// place names every method it registers, in order, and says how: one
// method (`method`: its shape, its body, the state it holds, task or
// inline), a group that another module registers on the set-up's behalf
// (`group`: the module's function and the state it holds; the app base's
// document, schema and developer methods, the notifier's, the forums',
// backups, transfers, lending), or one of the two relays of signals, which
// answer over time and are registered by a function of their own. The boot
// registers the app base's places before the set-up and the transfer
// family's after the transfer service started; the set-up registers the
// rest. A place whose methods are not built yet has no function and is
// passed over, so the built methods keep their order while the rest are
// filled in.
//
// Thread safety: the table is immutable.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "blobstore/blob_store.hpp"
#include "frame/method_frame.hpp"
#include "shared_state/shared_state.hpp"
#include "sorv-app-base/page_method.hpp"
#include "sorv-app-base/rpc_codes.hpp"
#include "sorv-app-base/signal_bus.hpp"
#include "sorv-core-services/services.hpp"
#include "sorv-sdk/rpc_server.hpp"
#include "sync/hooks.hpp"

namespace lending {
class LentStore;
}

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

// The kinds of state a row holds. A kind keeps, once when the row is
// registered, what it takes from the set-up's handles (`keep`), and gives a
// body its values before the call's arguments (`give`), or a group's
// registration before the names; a kind with `refused` answers a call with
// its error, before the arguments are read, while what it keeps is missing.
// Kinds of one row alone are declared beside the table.
namespace holds {

// Nothing: the body takes only the call's arguments.
struct Nothing {
  static std::tuple<> keep(const SetupHandles&) { return {}; }
  static std::tuple<> give(const std::tuple<>&) { return {}; }
};
// The services.
struct Services {
  static services::SharedServices keep(const SetupHandles& h) { return h.services; }
  static auto give(const services::SharedServices& s) { return std::tie(s); }
};
// `rendered.db`.
struct Rendered {
  static services::RenderedDb keep(const SetupHandles& h) { return h.rendered; }
  static auto give(const services::RenderedDb& db) { return std::tie(db); }
};
// The blob store, an empty one when the process has none.
struct Blobs {
  static std::shared_ptr<BlobStore> keep(const SetupHandles& h) {
    return h.blobs ? h.blobs : std::make_shared<BlobStore>();
  }
  static auto give(const std::shared_ptr<BlobStore>& blobs) { return std::tie(*blobs); }
};
// The state the process shares with the page's other parts.
struct Shared {
  static std::shared_ptr<SharedState> keep(const SetupHandles& h) { return h.shared; }
  static auto give(const std::shared_ptr<SharedState>& shared) { return std::tie(*shared); }
};
// The signal bus.
struct Bus {
  static std::shared_ptr<app_base::SignalBus> keep(const SetupHandles& h) { return h.bus; }
  static auto give(const std::shared_ptr<app_base::SignalBus>& bus) { return std::tie(bus); }
};
// The services and the bus, for a body that writes through the store and
// signals peers; a call is refused with 500 `NoStore` while either is
// missing.
template <const char* NoStore>
struct StoreAndBus {
  struct Kept {
    services::SharedServices services;
    std::shared_ptr<app_base::SignalBus> bus;
  };
  static Kept keep(const SetupHandles& h) { return Kept{h.services, h.bus}; }
  static std::optional<base::Error> refused(const Kept& kept) {
    if (!kept.services || !kept.bus) return rpc::error(rpc::Code::Failed, NoStore);
    return std::nullopt;
  }
  static auto give(const Kept& kept) { return std::tie(*kept.services, *kept.bus); }
};
// A feature's own record of what its bodies hold, which `Make` fills from
// the set-up's handles.
template <auto Make>
struct Made {
  static auto keep(const SetupHandles& h) { return Make(h); }
  template <typename Record>
  static auto give(const Record& record) {
    return std::tie(record);
  }
};

}  // namespace holds

// One method under the place's one name: its arguments read through the
// shape `Shape()` makes, its body `Body` called with what `Holds` gives and
// the shape's values, run as `R` says. Most rows of the table are this.
template <auto Shape, auto Body, typename Holds, page::Run R = page::Run::Task>
void method(const SetupHandles& h, const std::vector<std::string_view>& names) {
  auto kept = Holds::keep(h);
  page::How how{R, {}};
  if constexpr (requires { Holds::refused(kept); })
    how.ready = [kept]() -> std::optional<base::Error> { return Holds::refused(kept); };
  page::add(
      h.server, std::string(names.front()), Shape(),
      [kept](auto&&... values) {
        return std::apply(Body, std::tuple_cat(Holds::give(kept),
                                               std::forward_as_tuple(std::forward<decltype(values)>(values)...)));
      },
      std::move(how));
}

// Whether `F` can be called with the elements of `Tuple`.
template <auto F, typename Tuple>
inline constexpr bool applicable = []<size_t... I>(std::index_sequence<I...>) {
  return std::is_invocable_v<decltype(F), std::tuple_element_t<I, Tuple>...>;
}(std::make_index_sequence<std::tuple_size_v<Tuple>>{});

// A group of methods that another module registers: `Register` gets the
// page's server, what each of `Holds` gives, then the place's names when it
// takes them (to register those, in their order).
template <auto Register, typename... Holds>
void group(const SetupHandles& h, const std::vector<std::string_view>& names) {
  auto kept = std::make_tuple(Holds::keep(h)...);
  auto given = std::apply(
      [&h](const auto&... k) { return std::tuple_cat(std::forward_as_tuple(h.server), Holds::give(k)...); }, kept);
  using Names = std::tuple<const std::vector<std::string_view>&>;
  if constexpr (applicable<Register, decltype(std::tuple_cat(given, std::declval<Names>()))>)
    std::apply(Register, std::tuple_cat(given, std::forward_as_tuple(names)));
  else
    std::apply(Register, given);
}

}  // namespace backend
