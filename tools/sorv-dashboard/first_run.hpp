// The dashboard's first-run work: what a fresh machine needs before
// `quorin` can show its page, done through the core's app API as the admin
// app the dashboard is.
//
// Log in as the admin app with a vault of its own (the first admin app
// claims a fresh core; a core another admin app owns keeps it waiting, which
// it says in one line), create an identity when the core holds none with a
// private key, approve the one pending "Quorin" login whose app id `quorin`
// wrote to its state folder (a name alone any local program can claim; a
// Quorin that asks for admin rights or more than its own protocol is
// refused), grant that app the identity with all its contacts when it holds
// none (what Quorin's page asks for on its first start). A run that finds
// everything in place changes nothing. It never opens a file of the core:
// all it does goes through the API.
//
// Thread safety: one call at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "app_id_text.hpp"
#include "sorv-sdk/app.hpp"

namespace sorv_dashboard {

// The name the core and the vault know this admin app by. It is the one the
// setup tool before it logged in with: the vault's core pin is sealed to it,
// and a core that tool claimed must stay this program's.
inline constexpr const char* kAdminAppName = "Quorin setup";

struct Options {
  std::string socket_path;              // the core's app socket
  std::filesystem::path quorin_state;   // `quorin`'s state folder (its app-id)
  std::filesystem::path admin_state;    // the dashboard's vault folder
  std::string identity_name;            // for an identity it creates
  std::string app_name = "Quorin";      // the name the approved app logs in with
  std::chrono::milliseconds wait_for_app{std::chrono::minutes(5)};  // for Quorin's login
  std::chrono::milliseconds poll{100};  // between looks at the core's pending logins
  // Set from another thread to end the wait for Quorin's login early.
  const std::atomic<bool>* stopping = nullptr;
};

// Options from the environment: the socket and the state folder where
// `quorin` looks for them, the dashboard's vault beside the latter with
// "-setup" appended (where the setup tool kept it), the name from
// QUORIN_IDENTITY_NAME, else the login name.
base::Result<Options> options_from_environment();

// What one run changed.
struct Outcome {
  bool created_identity = false;
  bool approved = false;
  bool granted = false;
};

using Say = std::function<void(const std::string&)>;

// Reaches the core and logs in as the admin app. Without a core nothing is
// created, not even the vault.
base::Result<std::unique_ptr<sdk::App>> connect_admin(const Options& options, const Say& say);

// The first-run work over a logged-in admin link; `say` gets each progress
// line. Errors are the text that ends the run.
base::Result<Outcome> first_run(sdk::App& admin, const Options& options, const Say& say);

// Both, then the link ends.
base::Result<Outcome> run(const Options& options, const Say& say);

}  // namespace sorv_dashboard
