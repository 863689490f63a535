#include "first_run.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "base/env.hpp"
#include "base/hex.hpp"
#include "quorin-config/config.hpp"
#include "sorv-core-services/core_location.hpp"
#include "sorv-sdk/app.hpp"
#include "sorv-sdk/secrets.hpp"

namespace sorv_dashboard {

namespace {

using cbor::CborValue;

std::string short_id(base::ByteView id) { return base::to_hex(id).substr(0, 8); }

std::optional<std::string> login_name() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name && *pw->pw_name) return std::string(pw->pw_name);
  for (const char* name : {"LOGNAME", "USER"})
    if (auto v = base::env().variable(name); v && !v->empty()) return *v;
  return std::nullopt;
}

// The app id `quorin` wrote, or none while there is no such file. Only a
// private regular file of this user counts: anyone else who could write it
// could choose which app gets approved.
base::Result<std::optional<base::Id32>> read_app_id(const std::filesystem::path& state) {
  const std::filesystem::path file = state / quorin::config::app_id_file;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<base::Id32>();
    return base::err("cannot read " + file.string() + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022) != 0)
    return base::err(file.string() + " must be a file of this user that only it may write");
  base::Bytes bytes;
  if (auto ec = base::read_file(file, bytes))
    return base::err("cannot read " + file.string() + ": " + ec.message());
  // A file being replaced is never seen half-written (it is renamed into
  // place), so anything but an id is a fault.
  auto id = parse_app_id(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!id) return base::err(file.string() + " does not hold an app id");
  return std::optional<base::Id32>(*id);
}

// One call to the core; the error names the method.
base::Result<CborValue> call(sdk::App& app, const char* method, CborValue args) {
  auto r = app.client().one_shot(method, std::move(args));
  if (!r.ok()) return base::err(std::string(method) + ": " + r.error().display());
  return std::move(r).value();
}

bool same_id(const CborValue* value, const base::Id32& id) {
  const base::Bytes* b = value ? value->as_bytes() : nullptr;
  return b && b->size() == id.size() && std::equal(b->begin(), b->end(), id.begin());
}

// The core's record of the app, or none.
base::Result<std::optional<CborValue>> app_record(sdk::App& app, const base::Id32& id) {
  auto list = call(app, "app.list", CborValue::array());
  if (!list) return std::move(list.error());
  if (const auto* apps = list->as_array())
    for (const auto& a : *apps)
      if (same_id(a.get("ssid"), id)) return std::optional<CborValue>(a);
  return std::optional<CborValue>();
}

base::Result<std::optional<CborValue>> pending_login(sdk::App& app, const base::Id32& id) {
  auto list = call(app, "app.pending", CborValue::array());
  if (!list) return std::move(list.error());
  if (const auto* pending = list->as_array())
    for (const auto& p : *pending)
      if (same_id(p.get("appId"), id)) return std::optional<CborValue>(p);
  return std::optional<CborValue>();
}

// Exactly what `quorin` asks for: its name, its one protocol, no admin.
base::Status check_request(const CborValue& pending, const Options& o, const std::string& app_protocol) {
  const std::string* name = pending.get("name") ? pending.get("name")->as_text() : nullptr;
  const bool* admin = pending.get("admin") ? pending.get("admin")->as_bool() : nullptr;
  const auto* protocols = pending.get("protocols") ? pending.get("protocols")->as_array() : nullptr;
  const bool own_protocol = protocols && protocols->size() == 1 && (*protocols)[0].as_text() &&
                            *(*protocols)[0].as_text() == app_protocol;
  if (!name || *name != o.app_name)
    return base::err("the login with Quorin's app id calls itself \"" + (name ? *name : std::string()) +
                     "\"; not approved");
  if (!admin || *admin || !own_protocol)
    return base::err("the login with Quorin's app id asks for more than Quorin needs; not approved");
  return {};
}

struct Identity {
  base::Bytes uid;
  std::string name;
};

base::Result<Identity> own_identity(sdk::App& app, const Options& o, Outcome& outcome,
                                    const Say& say) {
  auto ids = app.identity_list();
  if (!ids.ok()) return base::err("identity.list: " + ids.error().display());
  for (const auto& i : ids.value())
    if (i.privkey) return Identity{i.uid, i.name.value_or("")};
  if (o.identity_name.empty()) return base::err("no name for a new identity (set QUORIN_IDENTITY_NAME)");
  auto made = call(app, "identity.create", CborValue::array({CborValue::text(o.identity_name)}));
  if (!made) return std::move(made.error());
  const CborValue* uid = made->get("uid");
  if (!uid || !uid->as_bytes()) return base::err("identity.create: no uid in " + made->debug());
  outcome.created_identity = true;
  say("created the identity \"" + o.identity_name + "\" (" + short_id(*uid->as_bytes()) + ")");
  return Identity{*uid->as_bytes(), o.identity_name};
}

// Quorin's page asks for an identity as soon as it finds none, which it may
// do before the grant above: such a request is answered now, so that it
// neither waits in the dashboard nor greets the user there as a choice still
// to make. Answering is a courtesy to the page; a failure is said and the
// run goes on.
void answer_identity_requests(sdk::App& core, const base::Id32& app, const Say& say) {
  auto waiting = call(core, "admin.requests", CborValue::array());
  if (!waiting) return say("could not read the apps' requests: " + waiting.error().text);
  const auto* requests = waiting->as_array();
  if (!requests) return;
  for (const auto& r : *requests) {
    const CborValue* type = r.get("requestType");
    const CborValue* request_id = r.get("id");
    if (!same_id(r.get("appId"), app) || !type || !type->as_text() || *type->as_text() != "identity" || !request_id)
      continue;
    auto answered = call(core, "admin.response", CborValue::array({*request_id, CborValue::boolean(true)}));
    if (!answered) say("could not answer Quorin's request for an identity: " + answered.error().text);
  }
}

}  // namespace

base::Result<Options> options_from_environment() {
  Options o;
  o.socket_path = app_base::core_socket_path().string();
  o.quorin_state = app_base::state_dir();
  o.admin_state = o.quorin_state.string() + "-setup";
  if (auto name = base::env().variable("QUORIN_IDENTITY_NAME"); name && !name->empty()) {
    o.identity_name = *name;
  } else if (auto login = login_name()) {
    o.identity_name = *login;
  }
  return o;
}

base::Result<std::unique_ptr<sdk::App>> connect_admin(const Options& o, const Say& say) {
  // The core first: without one there is nothing to manage, not even the
  // dashboard's own vault.
  auto fd = sdk::connect_local(o.socket_path);
  if (!fd.ok()) return base::err("cannot reach the core at " + o.socket_path + ": " + fd.error().display());
  auto vault = secrets::open_app_secrets(o.admin_state, kAdminAppName);
  if (!vault) return std::move(vault.error());
  sdk::ConnectOptions connect;
  connect.credential = vault.value();
  connect.protocols = {"admin"};
  connect.admin = true;
  connect.on_status = std::make_shared<const std::function<void(const sdk::HandshakeStatus&)>>(
      [say](const sdk::HandshakeStatus& s) {
        if (s.kind == sdk::HandshakeStatus::Kind::Pending)
          say("another admin app owns this core; waiting for it to approve \"" + std::string(kAdminAppName) + "\"");
      });
  // A core that restarts is logged in to again: the dashboard outlives it.
  sdk::ReconnectInfo again{connect, o.socket_path, kAdminAppName};
  auto app = sdk::App::connect(std::move(fd).value(), kAdminAppName, connect, std::move(again));
  if (!app.ok()) return base::err("login to the core: " + app.error().display());
  return std::move(app).value();
}

base::Result<Outcome> run(const Options& o, const Say& say) {
  auto admin = connect_admin(o, say);
  if (!admin) return std::move(admin.error());
  return first_run(*admin.value(), o, say);
}

base::Result<Outcome> first_run(sdk::App& core, const Options& o, const Say& say) {
  Outcome outcome;
  auto identity = own_identity(core, o, outcome, say);
  if (!identity) return std::move(identity.error());

  // Quorin's login: already known to the core, or waiting to be approved.
  const auto until = std::chrono::steady_clock::now() + o.wait_for_app;
  bool said_waiting = false;
  std::optional<CborValue> record;
  base::Id32 id{};
  for (;;) {
    auto read = read_app_id(o.quorin_state);
    if (!read) return std::move(read.error());
    if (read.value()) {
      id = *read.value();
      auto known = app_record(core, id);
      if (!known) return std::move(known.error());
      if (known.value()) {
        const CborValue* denied = known.value()->get("denied");
        if (denied && denied->as_bool() && *denied->as_bool())
          return base::err("the core refuses Quorin (app " + short_id(base::ByteView(id)) +
                           "); remove it from the core's apps first");
        record = std::move(known).value();
        break;
      }
      auto pending = pending_login(core, id);
      if (!pending) return std::move(pending.error());
      if (pending.value()) {
        if (auto ok = check_request(*pending.value(), o, "quorin"); !ok.ok()) return std::move(ok.error());
        auto approved = call(core, "app.approve", CborValue::array({CborValue::bytes(base::ByteView(id))}));
        if (!approved) return std::move(approved.error());
        outcome.approved = true;
        say("approved Quorin (app " + short_id(base::ByteView(id)) + ")");
        continue;  // its record now exists
      }
    }
    if (o.stopping && o.stopping->load()) return base::err("stopped before Quorin logged in to the core");
    if (std::chrono::steady_clock::now() >= until)
      return base::err("Quorin did not ask the core to log in within " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(o.wait_for_app).count()) +
                       " s");
    if (!said_waiting) {
      say("waiting for Quorin to log in to the core");
      said_waiting = true;
    }
    std::this_thread::sleep_for(o.poll);
  }

  // The identity, unless the app already holds one (the user's choice).
  const CborValue* held = record->get("identities");
  if (!held || !held->as_array() || held->as_array()->empty()) {
    auto granted = call(core, "app.grantIdentity",
                        CborValue::array({CborValue::bytes(base::ByteView(id)), CborValue::bytes(identity->uid)}));
    if (!granted) return std::move(granted.error());
    if (!granted->as_bool() || !*granted->as_bool()) return base::err("app.grantIdentity: the core refused");
    // Quorin's page asks for its identity with every contact; granting it
    // here stands in for that request, so it shares what the request would.
    // Without them the app would list nobody even after the user made
    // contacts in this dashboard.
    auto shared = call(core, "app.setContacts",
                       CborValue::array({CborValue::bytes(base::ByteView(id)), CborValue::bytes(identity->uid),
                                         CborValue::map({{CborValue::text("mode"), CborValue::text("all")},
                                                         {CborValue::text("contacts"), CborValue::array()}})}));
    if (!shared) return std::move(shared.error());
    outcome.granted = true;
    say("granted the identity \"" + identity->name + "\" to Quorin, with all its contacts");
    answer_identity_requests(core, id, say);
  }
  if (!outcome.created_identity && !outcome.approved && !outcome.granted) say("nothing to change");
  return outcome;
}

}  // namespace sorv_dashboard
