// Test helper: stores or reads a vault secret in the Secret Service from a
// separate process, so a test can check that a secret outlives the process
// that wrote it.
//   secret_tool set SERVICE ACCOUNT COLLECTION    prints the new secret in hex
//   secret_tool get SERVICE ACCOUNT COLLECTION    prints the stored secret in hex
//   secret_tool clear SERVICE ACCOUNT COLLECTION  removes the test entry
// COLLECTION is the alias of the collection written to ("default", "session").
#include <libsecret/secret.h>

#include <cstdio>
#include <string>

#include "base/hex.hpp"
#include "sorv-keyslots/keystore.hpp"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libsecret-1\n";
}

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: secret_tool set|get|clear SERVICE ACCOUNT COLLECTION\n", stderr);
    return 2;
  }
  std::string op = argv[1], service = argv[2], account = argv[3], collection = argv[4];
  keystore::set_platform_store_factory([collection] { return keystore::make_secret_service_store(collection); });
  if (op == "clear") {
    static const SecretSchema schema = {
        "org.sorv.Keyslots", SECRET_SCHEMA_NONE,
        {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    std::string target = service + "/" + account;
    secret_password_clear_sync(&schema, nullptr, nullptr, "target", target.c_str(), nullptr);
    return 0;
  }
  if (auto st = keystore::install_store(); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 3;
  }
  auto secret = op == "set" ? keystore::set_secret_on_thread(service, account)
                            : keystore::get_secret_on_thread(service, account);
  if (!secret.ok()) {
    std::fprintf(stderr, "%s\n", secret.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", base::to_hex(secret->view()).c_str());
  return 0;
}
