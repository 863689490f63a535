// Writes the seed corpora of the core's fuzz targets into the folders
// given on the command line (app_frames, login, api_args, files,
// contact_requests): frames,
// logins, requests and files as the core's own writers make them, and the
// inputs that once went unanswered or locked apps out. Run by hand when a
// format changes; the seeds are kept with the sources.
#include <cstdio>
#include <string>

#include "app/api.h"
#include "store/apps_db.h"
#include "cbor_helpers.h"
#include "store/config.h"
#include "contact_request_keys.h"
#include "fuzz_core.h"
#include "store/identity_db.h"
#include "store/requests_db.h"

using sorvfuzz::Bytes;

namespace {

// Each seed is one selector byte followed by the body. The folder must already exist, since only
// the file itself is created. A file that can't be opened ends the whole run with status 1, and
// seeds written before it stay on disk.
void write(const std::string& dir, const std::string& name, uint8_t first, const Bytes& body) {
  std::string path = dir + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) {
    perror(path.c_str());
    exit(1);
  }
  fputc(first, f);
  fwrite(body.data(), 1, body.size(), f);
  fclose(f);
}

// The writer opens the outer map before fill runs, so fill adds only keys and values. The
// 8192-byte buffer is then cut to the length that finishing the writer returns.
template <typename F>
Bytes map(F&& fill) {
  Bytes b(8192);
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, b.data(), b.size());
  fill(w);
  b.resize(sorv_cbor_writer_finish(&w));
  return b;
}

// A 0x20 byte, then the payload length as four bytes, high byte first: 300 bytes of payload start
// with 20 00 00 01 2C. The login target's frames have a 2-byte length instead, so login() builds
// its own.
Bytes framed(const Bytes& payload) {
  Bytes f = {0x20, static_cast<uint8_t>(payload.size() >> 24), static_cast<uint8_t>(payload.size() >> 16),
             static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Bytes hello() {
  uint8_t key[32] = {0x11}, nonce[32] = {0x22};
  return map([&](sorv_cbor_writer& w) {
    sorv_cbor_writer_begin_map(&w, "hello");
    sorv_cbor_writer_put_bytes(&w, "pubkey", key, 32);
    sorv_cbor_writer_put_bytes(&w, "nonce", nonce, 32);
    sorv_cbor_writer_put_text(&w, "name", "seedapp");
    sorv_cbor_writer_end(&w);
  });
}

// {op, args: [], id} with the op and id as raw CBOR items.
Bytes raw_request(const Bytes& op, const Bytes& id) {
  // 0xBF opens a map of indefinite length and the final 0xFF closes it, so no entry count is
  // needed. The op and id are spliced in unchecked, which lets a caller pass types and widths that
  // a normal request would not have.
  Bytes b = {0xBF, 0x62, 'o', 'p'};
  b.insert(b.end(), op.begin(), op.end());
  b.insert(b.end(), {0x64, 'a', 'r', 'g', 's', 0x80, 0x62, 'i', 'd'});
  b.insert(b.end(), id.begin(), id.end());
  b.push_back(0xFF);
  return b;
}

// CBOR text keeps a length below 24 in its head byte, so "version" starts with 0x67. Longer text
// takes 0x78 and one length byte, 49 letters giving 78 31; that form holds for at most 255 bytes.
Bytes text(const std::string& s) {
  Bytes b;
  if (s.size() < 24) {
    b.push_back(static_cast<uint8_t>(0x60 + s.size()));
  } else {
    b.push_back(0x78);
    b.push_back(static_cast<uint8_t>(s.size()));
  }
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

void app_frames(const std::string& dir) {
  const Bytes preamble = {'S', '.', 0x2A};
  Bytes login = preamble;
  Bytes h = framed(hello());
  login.insert(login.end(), h.begin(), h.end());
  write(dir, "hello", 0x00, login);
  // Half a frame header after the preamble: a link that holds its slot.
  write(dir, "half-header", 0x00, {'S', '.', 0x2A, 0x20, 0x00});
  write(dir, "secure-preamble", 0x00, {'S', '.', 0x18});
  // Requests that went unanswered or came back with another id.
  Bytes requests;
  // In order: a plain request, a 49-letter op, an id of 2^63 (one past the signed 64-bit range),
  // an id of 2^32 + 5 (whose low 32 bits alone read as 5), the op as a byte string, and the op
  // under a CBOR tag.
  for (const Bytes& r : {raw_request(text("version"), {0x01}), raw_request(text(std::string(49, 'o')), {0x02}),
                         raw_request(text("version"), {0x1B, 0x80, 0, 0, 0, 0, 0, 0, 0}),
                         raw_request(text("version"), {0x1B, 0, 0, 0, 0x01, 0, 0, 0, 0x05}),
                         raw_request({0x47, 'v', 'e', 'r', 's', 'i', 'o', 'n'}, {0x03}),
                         raw_request({0xC0, 0x67, 'v', 'e', 'r', 's', 'i', 'o', 'n'}, {0x04})}) {
    Bytes f = framed(r);
    requests.insert(requests.end(), f.begin(), f.end());
  }
  write(dir, "requests-with-ids", 0x03, requests);
  // One app's many subscriptions.
  Bytes subs;
  for (int i = 1; i <= 256; i++) {
    // The id takes its shortest CBOR form: one byte up to 23, 0x18 and a byte up to 255. The last
    // branch is the fixed encoding of 256, so raising the loop's limit needs a computed 2-byte
    // form here.
    Bytes id = i < 24 ? Bytes{static_cast<uint8_t>(i)} : i < 256 ? Bytes{0x18, static_cast<uint8_t>(i)}
                                                               : Bytes{0x19, 0x01, 0x00};
    Bytes f = framed(raw_request(text("signals"), id));
    subs.insert(subs.end(), f.begin(), f.end());
  }
  write(dir, "many-subscriptions", 0x01, subs);
}

void login(const std::string& dir) {
  Bytes frames;
  Bytes auth = map([](sorv_cbor_writer& w) {
    uint8_t sig[64] = {};
    sorv_cbor_writer_begin_map(&w, "auth");
    sorv_cbor_writer_put_bytes(&w, "sig", sig, 64);
    sorv_cbor_writer_end(&w);
  });
  // The 2-byte big-endian lengths are what raw_frames in login_fuzz.cpp reads; the first byte 0x00
  // below selects that path.
  for (const Bytes& p : {hello(), auth}) {
    frames.push_back(static_cast<uint8_t>(p.size() >> 8));
    frames.push_back(static_cast<uint8_t>(p.size()));
    frames.insert(frames.end(), p.begin(), p.end());
  }
  write(dir, "hello-then-auth", 0x00, frames);
  // The entries after the signed auth, without the map around them.
  Bytes rest = map([](sorv_cbor_writer& w) {
    sorv_cbor_writer_begin_array(&w, "protocols");
    sorv_cbor_writer_add_text(&w, "chat");
    sorv_cbor_writer_end(&w);
    sorv_cbor_writer_begin_map(&w, "permissions");
    sorv_cbor_writer_put_bool(&w, "admin", 1);
    sorv_cbor_writer_end(&w);
  });
  // signed_auth puts the input inside a map it opens and closes itself. The opening 0xBF and
  // closing 0xFF are therefore cut off, leaving bare key and value pairs.
  rest = Bytes(rest.begin() + 1, rest.end() - 1);
  write(dir, "signed-admin", 0x01, rest);
  // 0x41 is bit 0 for the signed form plus 0x40, which makes another app a known admin before this
  // one asks for the same permission.
  write(dir, "signed-known-admin", 0x41, rest);
  // Five apps already in quarantine: the next is refused.
  write(dir, "signed-quarantine-full", 0x29, rest);
  // Bit 0 for the signed form and bit 1 for approve-all.
  write(dir, "signed-approve-all", 0x03, rest);
}

void api_args(const std::string& dir) {
  sorvfuzz::FuzzCore f;
  f.open_app_slot();
  int index = 0;
  const uint8_t id32[32] = {0x42};
  // The selector byte is the method's position in the core's own list, so adding or reordering
  // methods changes the numbers and calls for new seeds. One byte can tell 256 methods apart.
  for (sorv_rpc_method_entry* m = f.core->app->api_server->methods; m; m = m->next, index++) {
    std::string name = m->name;
    write(dir, name + "-none", static_cast<uint8_t>(index), {0x03, 0x80});
    // An array of one item, a 32-byte string (0x58 0x20).
    Bytes one = {0x03, 0x81, 0x58, 0x20};
    one.insert(one.end(), id32, id32 + 32);
    write(dir, name + "-id", static_cast<uint8_t>(index), one);
    // An array of two items, the text "fuzz" and the integer 1.
    Bytes t = {0x03, 0x82};
    Bytes a = text("fuzz");
    t.insert(t.end(), a.begin(), a.end());
    t.push_back(0x01);
    write(dir, name + "-text-int", static_cast<uint8_t>(index), t);
  }
}

void files(const std::string& dir) {
  sorvfuzz::FuzzCore f;
  f.open_app_slot();
  f.log_in(true);
  sorv_config_save(f.core);
  for (const char* name : {"alice", "bob"}) {
    // raw_request has a fixed empty args array, so this request, which needs a name as its one
    // argument, is put together here.
    Bytes args = {0x81};
    Bytes t = text(name);
    args.insert(args.end(), t.begin(), t.end());
    Bytes req = {0xBF, 0x62, 'o', 'p'};
    Bytes op = text("identity.create");
    req.insert(req.end(), op.begin(), op.end());
    req.insert(req.end(), {0x64, 'a', 'r', 'g', 's'});
    req.insert(req.end(), args.begin(), args.end());
    req.insert(req.end(), {0x62, 'i', 'd', 0x01, 0xFF});
    // The request goes in under the app id of the fixture, so the login above has to come first.
    // No identity save is called here, unlike for the other three files; that seed rests on what
    // these requests store.
    sorv_api_receive(f.core, sorvfuzz::FuzzCore::kAppId, req.data(), req.size());
  }
  sorv_apps_db_save(f.core);
  sorv_requests_save(f.core);
  const char* names[] = {SORV_CONFIG_FILE, SORV_IDENTITY_DB_FILE, SORV_APPS_DB_FILE, SORV_REQUESTS_DB_FILE};
  // The selector byte is the index in names, 0 for the config up to 3 for the requests, so the
  // order of that array is part of the seed format.
  for (uint8_t i = 0; i < 4; i++) write(dir, names[i], i, f.files[names[i]]);
}

}  // namespace

// What a peer sends on a contact-request link: requests, pushed results
// and answers, with Carol's signature where one is due.
void contact_requests(const std::string& dir) {
  using namespace sorvfuzz;
  // Wraps one encoded item in an array, the shape of a call's arguments.
  auto args = [](const Bytes& item) { return cbor([&](sorv_cbor_writer& w) { sorv_cbor_writer_add_raw(&w, item.data(), item.size()); }, true); };
  // Builds {data: <item>, <kind>: 1}, where kind is "ack" or "err" and data is spliced in already
  // encoded.
  auto answer = [](const char* kind, const Bytes& data) {
    return cbor([&](sorv_cbor_writer& w) {
      sorv_cbor_writer_put_raw(&w, "data", data.data(), data.size());
      sorv_cbor_writer_put_int(&w, kind, 1);
    });
  };
  Bytes declined = cbor([](sorv_cbor_writer& w) { sorv_cbor_writer_put_text(&w, "status", "declined"); });
  Bytes pending = cbor([](sorv_cbor_writer& w) { sorv_cbor_writer_put_text(&w, "status", "pending"); });
  Bytes error = cbor([](sorv_cbor_writer& w) {
    sorv_cbor_writer_put_int(&w, "code", 460);
    sorv_cbor_writer_put_text(&w, "msg", "Declined");
  });
  write(dir, "request", 0, args(carol_cert()));
  write(dir, "request-known", kFlagCarolContact, args(carol_cert()));
  write(dir, "request-join", kFlagJoinWindow, args(carol_cert(join_meta(kJoinCode))));
  write(dir, "request-join-wrong", kFlagJoinWindow, args(carol_cert(join_meta("000000"))));
  // The low value picks the kind of message, 0 a request, 1 a pushed result, 2 an answer, and the
  // flags that set up the core are or-ed on top.
  write(dir, "result-accepted", 1 | kFlagOutgoing, args(carol_cert()));
  write(dir, "result-declined", 1 | kFlagOutgoing, args(declined));
  write(dir, "answer-pending", 2 | kFlagOutgoing, answer("ack", pending));
  write(dir, "answer-declined", 2 | kFlagOutgoing, answer("err", error));
  write(dir, "answer-cert", 2 | kFlagOutgoing, answer("ack", carol_cert()));
  write(dir, "answer-cert-join", 2 | kFlagOutgoing | kFlagJoinMeta, answer("ack", carol_cert()));
}

// All five folders are required and their order decides which corpus lands where; a swapped pair
// is not noticed.
int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s APP_FRAMES_DIR LOGIN_DIR API_ARGS_DIR FILES_DIR CONTACT_REQUESTS_DIR\n", argv[0]);
    return 2;
  }
  app_frames(argv[1]);
  login(argv[2]);
  api_args(argv[3]);
  files(argv[4]);
  contact_requests(argv[5]);
  return 0;
}
