// What both topologies share: two users, Alice and Bob, each with a `quorin`
// process granted their identity and driven through its page; the steps
// that set such a process up on a core; and the checks run on the pair, in
// sequence, once the topology has linked them.
//
// Every wait for the other side ends after 15 s; a wait for a tree that
// grows by pages ends 15 s after its last progress.
//
// Thread safety: the test thread only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "quorin_process.hpp"
#include "sorv-testing/admin_client.hpp"
#include "sorv-testing/core_process.hpp"
#include "sorv-testing/deadlines.hpp"
#include "sorv-testing/page_client.hpp"

namespace sync_e2e {

using namespace std::chrono_literals;
using cbor::CborValue;

// A check of the other side's state.
inline const std::chrono::milliseconds kStep = sorv_test::scaled(15s);
// A program's start with its login, or a batch of local writes, on a
// loaded machine with sanitizers.
inline const std::chrono::milliseconds kStart = sorv_test::scaled(180s);

struct User {
  std::string name;
  base::Bytes uid;
  std::unique_ptr<QuorinProcess> proc;
  std::unique_ptr<sorv_test::PageClient> page;

  std::string hex() const;
  // The first 8 hex digits, as the sync lines show an identity.
  std::string short_hex() const { return hex().substr(0, 8); }
};

std::string hex_of(const base::Id32& id);
std::string hex_of(base::ByteView bytes);
base::Id32 id_of(const CborValue& bytes);

// One core binary of a test with its admin app (which subscribes to no
// signals), and the host id and loopback node port the core reports.
struct CoreSide {
  std::unique_ptr<sorv_test::CoreProcess> core = std::make_unique<sorv_test::CoreProcess>();
  std::unique_ptr<sorv_test::AdminClient> admin;
  base::Bytes hid;
  uint64_t port = 0;

  // Logs the admin in and reads the host.
  void open();
  sdk::ClientResult<CborValue> call(const char* op, CborValue::Array args);
};

// Waits until the admin's core lists `app_id` offline (or no more): the
// core takes a new login of an app once it saw the last one go.
bool wait_app_offline(sorv_test::AdminClient& admin, const base::Id32& app_id, std::chrono::milliseconds limit);

// Waits for a signal of `name` on the user's page, after the first `from`
// it saw, whose first argument `match` accepts.
bool wait_page_signal(User& user, size_t from, const std::string& name,
                      const std::function<bool(const CborValue&)>& match, std::chrono::milliseconds limit);

// Starts the user's program once so the core knows it: the admin approves
// it, grants it the user's identity and lets it reach all contacts; then it
// is stopped again, so its next login starts with the grant in place. The
// program runs on the session bus at `session_bus` when one is given.
void register_app(sorv_test::AdminClient& admin, User& user, const std::string& core_socket,
                  const std::string& session_bus = {});

// Starts the user's program and waits until its shell serves the page;
// opens no page, so the start token stays unused for a browser.
void start_program(User& user);
// Starts the user's program and opens its page.
void start_app(User& user);
// Closes the page and stops the program with SIGTERM; it ends normally.
void stop_app(User& user);

// The pair and the checks on it. `idle` runs while waiting (a topology
// drains its cores' output there).
class Pair {
 public:
  Pair(User& alice, User& bob, std::function<void()> idle) : alice_(alice), bob_(bob), idle_(std::move(idle)) {}

  // One page call that must succeed.
  CborValue call(User& user, const std::string& op, CborValue args);

  // A discussion of Alice's: with Bob as a member and shared with him as
  // the page shares it, or hers alone; its messages may be deleted by their
  // authors when `deletable`.
  base::Id32 discussion(const std::string& name, bool with_bob, bool deletable = false);
  CborValue message_doc(const base::Id32& root, const std::string& text);
  base::Id32 message(const base::Id32& root, const std::string& text);

  // The edit-log hashes of every document of the tree (the root and the
  // documents under it) as the user's program holds them.
  std::set<std::string> tree_hashes(User& user, const base::Id32& root);
  // The documents under `root` the user's program holds.
  uint64_t children(User& user, const base::Id32& root);
  // Until Bob's edit-log hashes of the tree equal Alice's; the wait ends
  // `limit` after the last change seen on Bob's side.
  bool converged(const base::Id32& root, std::chrono::milliseconds limit = kStep);

  // The keys of the `pullRoots` setting of the user's own appState.
  std::set<std::string> pull_roots(User& user);

  // Lines of `user`'s output from byte `from` on that start with `prefix`.
  std::vector<std::string> lines(User& user, const std::string& prefix, size_t from = 0);
  // Waits for such a line; the first one.
  std::optional<std::string> wait_line(User& user, const std::string& prefix, const std::string& containing,
                                       size_t from, std::chrono::milliseconds limit = kStep);

  // The checks, in the order they run on one setup.
  void shared_discussion_arrives();   // also sets the roots below
  void unshared_discussion_stays();
  void quick_edits_arrive_in_few_pulls();
  void restart_resumes_from_the_cursor();
  void large_tree_arrives_in_pages();
  void forum_posts_and_comments_cross();
  void invitee_is_admitted_and_receives_the_context();
  // Attached files: Bob's scan fetches what Alice's message names, his
  // page learns she holds it, and a fetch waits while she is away.
  void attached_files_cross();
  void search_follows_synced_documents();
  void channel_card_reaches_bob_and_leaves();
  // Alice lends Bob storage; his backup goes to her, is recorded on his
  // device, and once she removed him he can no longer back up to her.
  // `new_bob_device` replaces Bob's stopped program by a new one with an
  // empty state folder, registered for Bob's identity, and starts it.
  void backup_goes_to_a_lending_contact(const std::function<void()>& new_bob_device);

  const base::Id32& shared_root() const { return shared_; }

 private:
  User& alice_;
  User& bob_;
  std::function<void()> idle_;
  base::Id32 shared_{};
  base::Id32 unshared_{};
  std::vector<base::Id32> messages_;
};

}  // namespace sync_e2e
