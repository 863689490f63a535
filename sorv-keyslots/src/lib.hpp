// The vault library in one include: key-slot file (keyslot_file.hpp), slot
// operations (slots.hpp), key-encryption keys and recovery words (kek.hpp),
// credential-store slots (keystore.hpp), the key wrap (wrap.hpp), at-rest
// keys and sealed secrets (sealed.hpp), the app credential
// (app_credential.hpp), the vault itself (vault.hpp) and their errors
// (errors.hpp).
#pragma once

#include "app_credential.hpp"
#include "errors.hpp"
#include "kek.hpp"
#include "keyslot_file.hpp"
#include "keystore.hpp"
#include "sealed.hpp"
#include "slots.hpp"
#include "vault.hpp"
#include "wrap.hpp"
