/*
 * Loads and saves the host's settings (name, key seed and relay list) as one CBOR map, and holds
 * small parsers for host names and addresses. Loading sets a default name, has the file checked,
 * and only then copies values into the store; a missing file is created by a save, while an
 * unusable one stops the core. Saving builds the map from the store and from relays that a
 * callback supplies, then replaces the file. The parsers change no stored state.
 */
#include "config.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "cbor_helpers.h"
#include "db_file.h"
#include "crypto/crypto.h"
#include "platform/platform.h"
#include "host_key.h"
#include "store_state.h"


// Makes a lowercase label that ends at the first dot, with each run of other characters turned
// into one dash: "My_PC (2).local" gives "my-pc-2". The result is empty for null, for "localhost"
// and for a name without letters or digits.
void sorv_host_name_from(const char* computer_name, char out[48]) {
  out[0] = '\0';
  if (!computer_name) return;
  size_t n = 0;
  bool pending_dash = false;
  for (const char* p = computer_name; *p && *p != '.' && n < 47; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (isalnum(c)) {
      // A dash is written only once a letter or digit follows, so none leads. If it takes the last
      // place, index 46, that character no longer fits and the trim after the loop removes the
      // dash.
      if (pending_dash && n > 0 && n < 47) out[n++] = '-';
      pending_dash = false;
      if (n < 47) out[n++] = static_cast<char>(tolower(c));
    } else {
      pending_dash = true;
    }
  }
  while (n > 0 && out[n - 1] == '-') n--;
  out[n] = '\0';
  if (strcmp(out, "localhost") == 0) out[0] = '\0';
}

void sorv_config_default_host_name(char out[48]) {
  char name[256] = {};
  // One byte less is offered because gethostname may leave a cut name unterminated; the zeroed
  // last byte then ends it.
  if (gethostname(name, sizeof name - 1) != 0) {
    out[0] = '\0';
    return;
  }
  sorv_host_name_from(name, out);
}

namespace {

// The file holds the only copy of the host key. One that exists but cannot
// be used must not be taken for a missing one: a new key would be written
// over it and every app that pinned the old one refused from then on.
int refuse(sorv_core_ctx* core, const char* reason, int result = SORV_CONFIG_UNREADABLE) {
  sorv_platform_printf(core, "Cannot read %s: %s. The core stops so that its host key is not replaced.\n",
                       SORV_CONFIG_FILE, reason);
  sorv_core_fatal(core, 1);
  return result;
}

// The settings map; one with a hostSeed that is no byte string is refused
// like a damaged file rather than read as keyless.
const char* check_settings(const CborValue* root) {
  CborValue v;
  // For an absent key the lookup succeeds with an invalid value, so a map without hostSeed passes
  // and only a present one of another type is refused.
  if (cbor_value_map_find_value(root, "hostSeed", &v) != CborNoError ||
      (cbor_value_is_valid(&v) && !cbor_value_is_byte_string(&v)))
    return "hostSeed is not a byte string";
  return nullptr;
}

// Nothing is taken from a file that is not one whole, well-formed map: a
// file cut short still parses up to its cut, and would lose the key.
const sorv_db_shape kShape = {
    .name = SORV_CONFIG_FILE,
    .max = SORV_CONFIG_MAX,
    .empty_holds_nothing = false,
    .not_a_map = "not a settings map",
    .records = nullptr,
    .no_records = nullptr,
    .record_not_a_map = nullptr,
    .records_damaged = nullptr,
    .check = check_settings,
};

}  // namespace

int sorv_config_load(sorv_core_ctx* core) {
  // Done before the read, so that the save for a missing file already has a name to write.
  if (core->store->host.host_name[0] == '\0') sorv_config_default_host_name(core->store->host.host_name);
  sorv_db_file db;
  int verdict = sorv_db_file_read(core, &kShape, &db);
  sorv_fs_file& f = db.file;
  if (verdict == SORV_DB_FILE_NOTHING) {
    sorv_config_save(core);
    return -2;
  }
  if (verdict == SORV_DB_FILE_UNREAD) {
    int rr = db.read_result;
    if (rr == SORV_FS_READ_OPEN_FAILED)
      sorv_platform_printf(core, "Error opening file! Configuration could not be loaded! %s\n", SORV_CONFIG_FILE);
    if (rr == SORV_FS_READ_TOO_LARGE)
      sorv_platform_printf(core, "Configuration load, file too large (4KiB limit). Found: %i bytes.\n",
                           static_cast<int>(f.size));
    sorv_fs_file_free(&f);
    return refuse(core, db.reason, rr == SORV_FS_READ_TOO_LARGE ? -3 : SORV_CONFIG_UNREADABLE);
  }
  if (verdict == SORV_DB_FILE_DAMAGED) {
    sorv_fs_file_free(&f);
    return refuse(core, db.reason);
  }
  const uint8_t* buf = f.data;
  size_t got = f.len;
  CborValue v;
  sorv_cbor_reader r;
  if (sorv_cbor_reader_find(&r, buf, got, "hostSeed", &v) == 0 && sorv_cbor_value_type(&v) == CborByteStringType) {
    uint8_t seed[64];
    size_t n = 0;
    if (sorv_cbor_value_copy_bytes(&v, seed, sizeof seed, &n) != 0 || n != 32) {
      sorv_platform_printf(core, "sorv.conf: hostSeed has the wrong length; creating a new host key\n");
    } else {
      sorv_core_set_host_seed(core, seed);
    }
    // Wipes the stack copy of the seed whichever branch ran.
    sorv_zeroize(seed, sizeof seed);
  } else if (sorv_cbor_reader_find(&r, buf, got, "id", &v) == 0) {
    sorv_platform_printf(core, "sorv.conf has a host id but no host key; this core becomes a new host\n");
  }
  if (sorv_cbor_reader_find(&r, buf, got, "host_name", &v) == 0) {
    char name[48];
    size_t n = 0;
    // The local buffer keeps the store's name intact when the copy fails, for instance on a name
    // too long for 48 bytes. The extra byte is the terminator.
    if (sorv_cbor_value_copy_text(&v, name, sizeof name, &n) == 0) memcpy(core->store->host.host_name, name, n + 1);
    if (core->store->host.host_name[0] == '\0') sorv_config_default_host_name(core->store->host.host_name);
  }
  core->store->relays.count = 0;
  if (sorv_cbor_reader_find(&r, buf, got, "relay", &v) == 0 && sorv_cbor_value_type(&v) == CborArrayType) {
    CborValue it;
    if (sorv_cbor_value_enter_array(&v, &it) == 0) {
      while (!sorv_cbor_value_at_end(&it) && core->store->relays.count < SORV_MAX_RELAYS) {
        // Elements that are not text are passed over, but a text that cannot be copied still takes
        // a slot, as an empty string.
        if (sorv_cbor_value_type(&it) == CborTextStringType) {
          char* slot = core->store->relays.entries[core->store->relays.count];
          size_t n = 0;
          if (sorv_cbor_value_copy_text(&it, slot, 64, &n) != 0) slot[0] = '\0';
          core->store->relays.count++;
        }
        if (sorv_cbor_value_advance(&it) != 0) break;
      }
    }
  }
  sorv_fs_file_free(&f);
  return 0;
}

// Returns the number of bytes written, -1 when the buffer or the file cannot be had, and -3 when
// encoding or writing fails.
int sorv_config_save(sorv_core_ctx* core) {
  uint8_t* buf = static_cast<uint8_t*>(malloc(SORV_CONFIG_MAX));
  if (!buf) return -1;
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, SORV_CONFIG_MAX);
  sorv_cbor_writer_put_text(&w, "version", SORV_VERSION_TEXT);
  if (core->store->host.host_key_present) {
    sorv_cbor_writer_put_bytes(&w, "id", core->store->host.host_id, 32);
    sorv_cbor_writer_put_bytes(&w, "hostSeed", core->store->host.host_seed, 32);
  }
  if (core->store->host.host_name[0]) sorv_cbor_writer_put_text(&w, "host_name", core->store->host.host_name);
  char relays[16][64];
  // The relays come from the callback, not from the store's list that sorv_config_load fills.
  int relay_n = core->store_calls.relay_addresses(core, relays, 16);
  if (relay_n > 0) {
    sorv_cbor_writer_begin_array(&w, "relay");
    for (int i = 0; i < relay_n; i++) sorv_cbor_writer_add_text(&w, relays[i]);
    sorv_cbor_writer_end(&w);
  }
  size_t len = sorv_cbor_writer_finish(&w);
  int result;
  if (len == 0) {
    sorv_platform_printf(core, "error writing configuration\n");
    result = -3;
  } else {
    ssize_t n = sorv_fs_replace(core, SORV_CONFIG_FILE, buf, len);
    if (n == -1) {
      sorv_platform_printf(core, "could not open configuration db\n");
      result = -1;
    } else if (n < 0) {
      sorv_platform_printf(core, "error writing configuration\n");
      result = -3;
    } else {
      result = static_cast<int>(n);
    }
  }
  // The buffer may hold the host seed, so it is wiped after success and failure alike before going
  // back to the heap.
  sorv_zeroize(buf, SORV_CONFIG_MAX);
  free(buf);
  return result;
}

int sorv_parse_ipv4(sorv_core_ctx* core, const char* text, size_t len, uint8_t out[4]) {
  std::string_view s(text, strnlen(text, len));
  size_t start = 0;
  size_t slash = s.find('/');
  if (slash != std::string_view::npos) start = slash + 2;
  if (start > s.size()) start = s.size();
  size_t colon = s.find(':', start);
  if (colon == std::string_view::npos) {
    sorv_platform_printf(core, "IP addr parse error\n");
    return 1;
  }
  std::string_view ip = s.substr(start, colon - start);
  if (ip.size() >= 16) {
    sorv_platform_printf(core, "Parse error, IP part seems too long\n");
    return 1;
  }
  if (ip.size() < 7) {
    sorv_platform_printf(core, "Parse error, IP part seems too short\n");
    return 1;
  }
  if (!out) return 1;
  char part[16];
  memcpy(part, ip.data(), ip.size());
  part[ip.size()] = '\0';
  uint8_t a[4];
  const char* p = part;
  for (int i = 0; i < 4; i++) {
    a[i] = static_cast<uint8_t>(atoi(p) % 256);
    if (i < 3) {
      p = strchr(p, '.');
      if (!p) return 1;
      p++;
    }
  }
  memcpy(out, a, 4);
  return 0;
}

int sorv_parse_port(const char* text, size_t len, uint16_t* out) {
  std::string_view s(text, strnlen(text, len));
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return 1;
  unsigned long v = 0;
  for (size_t i = colon + 1; i < s.size() && isdigit(static_cast<unsigned char>(s[i])); i++)
    v = (v * 10 + static_cast<unsigned long>(s[i] - '0')) % 65536;
  if (v == 0) return 1;
  *out = static_cast<uint16_t>(v);
  return 0;
}

bool sorv_is_relay_url(const char* text, size_t len) {
  // The length test comes first so that a shorter, unterminated text is not read past its end.
  return len >= 8 && strncmp(text, "relay://", 8) == 0;
}

int sorv_parse_address(sorv_core_ctx* core, const char* text, size_t len, uint8_t out_addr[4], uint16_t* out_port) {
  int r = sorv_parse_ipv4(core, text, len, out_addr);
  if (r == 0 && out_port) {
    uint16_t port;
    // An unreadable port does not fail the call; *out_port keeps its earlier value, so callers
    // should set it beforehand.
    if (sorv_parse_port(text, len, &port) == 0) *out_port = port;
  }
  return r;
}
