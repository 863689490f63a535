// The backend as the page meets it, without a core: the set-up run over a
// real `ds.db` store whose writes render into a keyed `rendered.db`, with
// every method the set-up registers on the page's server, and the signals
// it emits.
//
// Documents are signed by a stand-in signer (a fixed signature for the
// author asked for), since nothing here checks signatures.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/setup.hpp"
#include "page_server.hpp"
#include "render/hook.hpp"
#include "sorv-app-base/ds_endpoints.hpp"

namespace backend::testing {

class StandInSigner final : public store::Signer {
 public:
  base::Expected<store::Signature, std::string> sign(base::ByteView uid, const base::Id32&, base::ByteView) override {
    return store::Signature{base::Bytes(uid.begin(), uid.end()), "ed25519", base::Bytes(64, 0x5a), {}, {}};
  }
};

class PageStore : public PageServer {
 public:
  PageStore() : PageStore(std::vector<schema::SchemaDecl>{}) {}
  // `declared_first` is registered before the set-up declares its types, so
  // it stands in for the set-up's type of the same name.
  explicit PageStore(std::vector<schema::SchemaDecl> declared_first) {
    auto opened = sqlite::SqlitePersistence::open_encrypted(rendered_.dir().path() / "ds.db",
                                                            base::SecretBytes<32>(base::Bytes(32, 0x11).data()));
    EXPECT_TRUE(opened.ok()) << opened.error().text();
    services_ = std::make_shared<services::Services>();
    services_->persistence = opened.value();
    auto store = std::make_shared<store::Store>(opened.value());
    auto renderer = std::make_shared<render_sqlite::SqliteRenderer>(
        rendered_.db(), render_sqlite::RegisteredTables::of_store(*store));
    // Read cursors go to their flat table, as the boot's render hook does.
    store->with_signer(std::make_shared<StandInSigner>())
        .with_render_handler(render::render_hook(
            rendered_.db(), [renderer](std::span<const store::RenderRow> rows) { return renderer->render(rows); },
            {}));
    services_->store = std::move(store);
    bus_->add_listener([this](const std::string& name, const CborValue::Array&) {
      std::lock_guard lk(signals_lock_);
      signals_.push_back(name);
    });
    for (auto& decl : declared_first) EXPECT_TRUE(services_->store->register_schema(std::move(decl), {}).ok());
    sorv_test::CaptureStderr quiet;
    setup(server(), services_, bus_, rendered_.db(), blobs_, shared_);
  }

  // The document methods that the app base adds beside the set-up's
  // (`document.add`, `document.edit`, `document.delete` …), for tests that
  // write as the page does.
  void add_document_methods() { ds_endpoints::register_methods(server(), services_, bus_); }

  store::Store& store() { return *services_->store; }
  const services::SharedServices& services() const { return services_; }
  const std::shared_ptr<app_base::SignalBus>& bus() const { return bus_; }
  const RenderedDb& rendered() const { return rendered_; }
  const std::shared_ptr<SharedState>& shared() const { return shared_; }

  // Creates a document for `author`; a failure fails the test.
  base::Id32 create(const std::string& type, CborValue doc, const base::Bytes& author) {
    auto d = store::Document::from_value(std::move(doc));
    EXPECT_TRUE(d.ok());
    auto h = store().create(type, std::move(d).value(), author);
    EXPECT_TRUE(h.ok()) << type << ": " << (h.ok() ? "" : h.error().text());
    return h.ok() ? *h : base::Id32{};
  }

  // The set-up run again over the same databases, as the program's next
  // start runs it; the lines it wrote to standard error.
  std::vector<std::string> start_again() {
    PageServer next;
    sorv_test::CaptureStderr err;
    setup(next.server(), services_, bus_, rendered_.db(), blobs_, shared_);
    return err.lines();
  }

  // The names of the signals emitted so far.
  std::vector<std::string> signals() const {
    std::lock_guard lk(signals_lock_);
    return signals_;
  }

 private:
  RenderedDb rendered_;
  services::SharedServices services_;
  std::shared_ptr<app_base::SignalBus> bus_ = std::make_shared<app_base::SignalBus>();
  std::shared_ptr<BlobStore> blobs_ = std::make_shared<BlobStore>();
  std::shared_ptr<SharedState> shared_ = std::make_shared<SharedState>();
  mutable std::mutex signals_lock_;
  std::vector<std::string> signals_;
};

// The array an answer holds, or empty.
inline CborValue::Array items(const PageAnswer& a) {
  EXPECT_TRUE(a.ok()) << a.describe();
  const auto* list = a.ok() ? a.value->as_array() : nullptr;
  EXPECT_TRUE(!a.ok() || list) << "not an array: " << a.describe();
  return list ? *list : CborValue::Array{};
}

// The text under `key` in each answer map, in order ("<none>" when absent).
inline std::vector<std::string> texts_of(const CborValue::Array& maps, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& m : maps) {
    const CborValue* v = m.get(key);
    out.push_back(v && v->as_text() ? *v->as_text() : "<none>");
  }
  return out;
}

}  // namespace backend::testing
