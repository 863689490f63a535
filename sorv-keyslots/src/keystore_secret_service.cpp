// The Secret Service backend of the credential store (gnome-keyring, KWallet
// and others over D-Bus), through libsecret.
//
// An entry is the one item of the default collection whose identifying
// attributes match: `target` when the handle was made with that option,
// otherwise `service` and `user`. The `username` attribute is kept on the
// item beside them.
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>

#include "sorv-keyslots/keystore.hpp"

namespace keystore {
namespace {

// The table is static because libsecret receives a pointer to it on every call. The entry with a
// null name ends the attribute list, and attributes passed with this schema have to be among those
// named here.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.sorv.Keyslots",
      SECRET_SCHEMA_NONE,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of err and frees it, so the caller must not use it afterwards. A null err gives
// "unknown error".
std::string take_message(GError* err) {
  std::string m = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return m;
}

// Builds the GLib form of an attribute map for one call. Keys and values are duplicated because
// the table frees both with g_free when it is released.
struct HashTable {
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  explicit HashTable(const Attributes& a) {
    for (const auto& [k, v] : a) g_hash_table_insert(t, g_strdup(k.c_str()), g_strdup(v.c_str()));
  }
  ~HashTable() { g_hash_table_unref(t); }
};

// Owns the list and one reference to each item. A null list is GLib's empty list, so size() gives
// 0 for it, but first() dereferences the head and needs at least one item.
struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
  size_t size() const { return g_list_length(items); }
  SecretItem* first() const { return SECRET_ITEM(items->data); }
};

class SecretServiceEntry : public CredentialEntry {
 public:
  // Takes its own references to both objects, so a handle keeps working after the store that made
  // it is gone; the destructor gives them back.
  SecretServiceEntry(SecretService* service, SecretCollection* collection, Attributes identity, std::string label)
      : service_(SECRET_SERVICE(g_object_ref(service))),
        collection_(SECRET_COLLECTION(g_object_ref(collection))),
        identity_(std::move(identity)),
        label_(std::move(label)) {}
  ~SecretServiceEntry() override {
    g_object_unref(collection_);
    g_object_unref(service_);
  }

  CredentialStatus set_secret(base::ByteView secret) override {
    ItemList found;
    // allow_none is set here, so after a good search there are 0 items or 1: more than one has
    // already come back as Ambiguous.
    if (auto st = search(found, true); !st.ok()) return st;
    // The length is passed explicitly because key bytes can include zeros, which would end a C
    // string early.
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                          static_cast<gssize>(secret.size()), "application/octet-stream");
    GError* err = nullptr;
    gboolean ok;
    if (found.size() == 1) {
      // Changing the item in place keeps its other attributes, such as username.
      ok = secret_item_set_secret_sync(found.first(), value, nullptr, &err);
    } else {
      HashTable attrs(identity_);
      // A new item gets just the identifying attributes, which is what later searches match on;
      // username is added by update_attributes.
      SecretItem* item = secret_item_create_sync(collection_, schema(), attrs.t, label_.c_str(), value,
                                                 SECRET_ITEM_CREATE_NONE, nullptr, &err);
      ok = item != nullptr;
      if (item) g_object_unref(item);
    }
    secret_value_unref(value);
    if (!ok) return CredentialStoreError::PlatformFailure(take_message(err));
    return {};
  }

  CredentialStatus update_attributes(const Attributes& attributes) override {
    ItemList found;
    if (auto st = search(found, false); !st.ok()) return st;
    // Setting attributes on an item replaces the whole set, so the new set is built up from the
    // identity, the item's present attributes and then the change. An item with target "app/x",
    // given username "x", ends with both; sending username alone would lose the target and the
    // item could not be found again.
    Attributes all = identity_;
    GHashTable* current = secret_item_get_attributes(found.first());
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, current);
    while (g_hash_table_iter_next(&it, &k, &v)) all.emplace(static_cast<const char*>(k), static_cast<const char*>(v));
    g_hash_table_unref(current);
    for (const auto& [name, value] : attributes) {
      // Returns before the write below, so an unknown name leaves the item as it was.
      if (name != "username") return CredentialStoreError::Unsupported("attribute " + name);
      all[name] = value;
    }
    // libsecret derives this attribute from the schema passed to the call, and schema() doesn't
    // declare it, so the copy read from the item is dropped.
    all.erase("xdg:schema");
    HashTable attrs(all);
    GError* err = nullptr;
    if (!secret_item_set_attributes_sync(found.first(), schema(), attrs.t, nullptr, &err))
      return CredentialStoreError::PlatformFailure(take_message(err));
    return {};
  }

  CredentialResult<Attributes> get_attributes() override {
    ItemList found;
    if (auto st = search(found, false); !st.ok()) return st.error();
    Attributes out;
    GHashTable* current = secret_item_get_attributes(found.first());
    // Only username is reported. If the item has none the map is empty, which get_entry accepts as
    // an entry without an owner mark.
    if (auto* u = static_cast<const char*>(g_hash_table_lookup(current, "username"))) out["username"] = u;
    g_hash_table_unref(current);
    return out;
  }

  CredentialResult<base::SecretBuffer> get_secret() override {
    ItemList found;
    // The search must load secrets here, because secret_item_get_secret returns only what is
    // already loaded and gives null otherwise.
    if (auto st = search(found, false, true); !st.ok()) return st.error();
    SecretValue* value = secret_item_get_secret(found.first());
    if (!value) return CredentialStoreError::BadSecretData("item has no secret loaded");
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    // data points into value, so the buffer is built before value is released.
    base::SecretBuffer out(base::ByteView(reinterpret_cast<const uint8_t*>(data), len));
    secret_value_unref(value);
    return out;
  }

 private:
  // Exactly one matching item, unless `allow_none` (set_secret creates it).
  CredentialStatus search(ItemList& found, bool allow_none, bool load_secrets = false) {
    HashTable attrs(identity_);
    GError* err = nullptr;
    // SECRET_SEARCH_ALL is what makes duplicates visible; without it libsecret returns a single
    // match and Ambiguous could not be detected. Secrets are loaded only for get_secret, so the
    // other operations don't fetch them.
    int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
    found.items = secret_service_search_sync(service_, schema(), attrs.t, static_cast<SecretSearchFlags>(flags),
                                             nullptr, &err);
    // A null list also means that nothing matched, so err alone tells a failed search from an
    // empty one.
    if (err) return CredentialStoreError::NoStorageAccess(take_message(err));
    size_t n = found.size();
    if (n > 1) return CredentialStoreError::Ambiguous(n, label_);
    if (n == 0 && !allow_none) return CredentialStoreError::NoEntry();
    return {};
  }

  SecretService* service_;
  // Used only by set_secret, as the place where a new item is created.
  SecretCollection* collection_;
  Attributes identity_;
  std::string label_;
};

class SecretServiceStore : public CredentialStore {
 public:
  // Takes over the caller's references without adding any, unlike SecretServiceEntry; the
  // destructor releases them.
  SecretServiceStore(SecretService* s, SecretCollection* c) : service_(s), collection_(c) {}
  ~SecretServiceStore() override {
    g_object_unref(collection_);
    g_object_unref(service_);
  }

  CredentialResult<std::unique_ptr<CredentialEntry>> make_entry(const std::string& service, const std::string& user,
                                                                const Attributes& options) override {
    for (const auto& [k, v] : options)
      if (k != "target") return CredentialStoreError::Invalid(k, "unknown option");
    auto it = options.find("target");
    if (it == options.end()) return make_entry(service, user);
    if (it->second.empty()) return CredentialStoreError::Invalid("target", "empty");
    return std::unique_ptr<CredentialEntry>(
        new SecretServiceEntry(service_, collection_, Attributes{{"target", it->second}}, it->second));
  }

  CredentialResult<std::unique_ptr<CredentialEntry>> make_entry(const std::string& service,
                                                                const std::string& user) override {
    if (service.empty()) return CredentialStoreError::Invalid("service", "empty");
    if (user.empty()) return CredentialStoreError::Invalid("user", "empty");
    // Items made this way carry no target, so a handle made with a target doesn't find them, nor
    // the other way round.
    return std::unique_ptr<CredentialEntry>(
        new SecretServiceEntry(service_, collection_, Attributes{{"service", service}, {"user", user}}, service + "/" + user));
  }

 private:
  SecretService* service_;
  SecretCollection* collection_;
};

// Accepts either a bus address or a socket file: with XDG_RUNTIME_DIR set to "/run/user/1000" it
// looks for "/run/user/1000/bus". Unset and empty variables count alike, and the error_code
// overload makes a failed lookup false instead of an exception.
bool session_bus_configured() {
  if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr && *addr) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

}  // namespace

CredentialResult<std::shared_ptr<CredentialStore>> make_secret_service_store(const std::string& collection_alias) {
  // Without a session bus GLib would try to autolaunch one through X11.
  if (!session_bus_configured()) return CredentialStoreError::PlatformFailure("no D-Bus session bus");
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(
      static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS), nullptr, &err);
  if (!svc) return CredentialStoreError::PlatformFailure(take_message(err));
  // Writing to a missing or locked collection would wait for a password
  // prompt that a session without a prompter never shows; a key file is
  // the better home for the vault's key then.
  SecretCollection* coll =
      secret_collection_for_alias_sync(svc, collection_alias.c_str(), SECRET_COLLECTION_NONE, nullptr, &err);
  if (!coll) {
    g_object_unref(svc);
    // A null collection without an error means that the alias names no collection, so the message
    // has to be made here.
    std::string why = err ? take_message(err) : "no " + collection_alias + " collection";
    return CredentialStoreError::NoStorageAccess(why);
  }
  if (secret_collection_get_locked(coll)) {
    g_object_unref(coll);
    g_object_unref(svc);
    return CredentialStoreError::NoStorageAccess("the " + collection_alias + " collection is locked");
  }
  // Both references pass to the store; the earlier error returns release whatever they hold
  // themselves.
  return std::shared_ptr<CredentialStore>(new SecretServiceStore(svc, coll));
}

}  // namespace keystore
