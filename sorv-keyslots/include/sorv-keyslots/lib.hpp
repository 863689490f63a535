// The vault library in one include: key-slot file (keyslot_file.hpp), slot
// operations (slots.hpp), key-encryption keys and recovery words (kek.hpp),
// credential-store slots (keystore.hpp), the key wrap (wrap.hpp), at-rest
// keys and sealed secrets (sealed.hpp), the app credential
// (app_credential.hpp), the vault itself (vault.hpp) and their errors
// (errors.hpp).
#pragma once

#include "sorv-keyslots/app_credential.hpp"
#include "sorv-keyslots/errors.hpp"
#include "sorv-keyslots/kek.hpp"
#include "sorv-keyslots/keyslot_file.hpp"
#include "sorv-keyslots/keystore.hpp"
#include "sorv-keyslots/sealed.hpp"
#include "sorv-keyslots/slots.hpp"
#include "sorv-keyslots/vault.hpp"
#include "wrap.hpp"
