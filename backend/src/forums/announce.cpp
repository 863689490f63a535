/*
 * Derives the forum's key from the texts, then finds or creates the author's card for it. The
 * lookup and the creation happen under one lock per forum and author, so together they act as a
 * single step. The texts are checked before the lock is taken, and the signal goes out after it is
 * released.
 */
#include "forums/announce.hpp"

#include <memory>
#include <string>

#include "base/fifo_mutex.hpp"
#include "document-store/doc_cbor.hpp"
#include "forums/arguments.hpp"
#include "forums/keys.hpp"
#include "forums/types.hpp"
#include "sorv-app-base/rpc_codes.hpp"
#include "sorv-app-base/sync_signals.hpp"

namespace forums {

namespace {

using cbor::CborValue;

// One lock per (key, author): the key's 32 bytes, then the uid.
base::KeyedFifoMutex<std::string>& announce_locks() {
  static base::KeyedFifoMutex<std::string> locks;
  return locks;
}

CborValue key_and_card(const ForumKey& key, const base::Id32& card) {
  return CborValue::map(map_from_pairs({{"key", id_value(key)}, {"card", id_value(card)}}));
}

}  // namespace

frame::Answer forum_announce(const MethodDeps& deps, const Arguments& args) {
  auto uid = args.uid;
  if (!uid) return rpc::error(rpc::Code::Malformed, "expected {uid, title, description}");
  const std::string title = args.title.value_or("");
  const std::string description = args.description.value_or("");
  const base::Id32& license = store::license_v1();
  auto keyed = forum_key(title, description, license);
  if (!keyed.ok()) return rpc::error(rpc::Code::Malformed, keyed.error());

  // The key has a fixed length and comes first, so two different pairs of key and uid cannot join
  // into the same string, whatever the length of the uid.
  std::string lock_key(keyed->key.begin(), keyed->key.end());
  lock_key.append(uid->begin(), uid->end());
  // Held through a pointer: GCC 12 reads the guard's key as maybe
  // uninitialised on the early returns when the guard sits on the stack.
  auto turn = std::make_unique<base::KeyedFifoMutex<std::string>::Guard>(announce_locks().lock(lock_key));

  store::Store& store = *deps.services->store;
  // These fields must match what announce_card writes; if "ref" or "uid" changed on one side only,
  // each call would miss the earlier card and create another.
  store::Filter filter = store::Filter::eq({}, "_type", CborValue::text("card"));
  filter = store::Filter::eq(std::move(filter), "ref", id_value(keyed->key));
  filter = store::Filter::eq(std::move(filter), "uid", CborValue::bytes(*uid));
  auto found = store.query(filter);
  if (!found.ok()) return rpc::error(rpc::Code::Failed, "forum card lookup: " + found.error().text());
  if (!found->empty()) return key_and_card(keyed->key, found->front().first);

  // The card takes the trimmed texts from forum_key, not the raw arguments, so it shows the very
  // texts the key was hashed from.
  CborValue card = announce_card(*uid, keyed->key, keyed->title, keyed->description, license);
  auto created = store.create("card", store::Document(std::move(*card.as_map())), *uid);
  if (!created.ok()) return rpc::error(rpc::Code::Failed, "forum card add: " + created.error().text());
  // The card is stored by now, so the next caller in line will find it and need not wait for the
  // signal.
  turn.reset();

  app_base::sync::emit_peer_notify(*deps.bus);
  return key_and_card(keyed->key, *created);
}

}  // namespace forums
