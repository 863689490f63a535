/*
 * Turns each accepted request frame into a slot of the server's fixed pool, linked on its open
 * list, and hands it to a handler, directly or by way of the access check. The request stays on
 * that list until an ack, an error, a fin or the end of its caller passes it to
 * sorv_rpc_server_delete_request, which frees the slot. A sig leaves it open, so one request can
 * be answered many times. The client half mirrors this: a call takes a pool entry with a fresh id,
 * incoming frames are matched to it by that id, and any answer but a sig releases it. Slots are
 * zeroed on release, so pointers to requests and entries must not be kept past that point.
 */
#include "rpc.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cbor_helpers.h"
#include "cbor_read.h"
#include "platform/platform.h"
#include "wire_codes.h"


namespace {

// Stands in for absent arguments in both halves: the server hands it to handlers, the client sends
// it as "args".
const uint8_t kEmptyArray[1] = {0x80};

// Walks the links rather than the nodes, so the head needs no special case; a request that is not
// on the list changes nothing.
void unlink_request(sorv_rpc_server* s, sorv_rpc_server_request* req) {
  sorv_rpc_server_request** pp = &s->open;
  while (*pp && *pp != req) pp = &(*pp)->next;
  if (*pp) *pp = req->next;
}

bool is_open(sorv_rpc_server* s, sorv_rpc_server_request* req) {
  for (sorv_rpc_server_request* r = s->open; r; r = r->next)
    if (r == req) return true;
  return false;
}

// The id's value written under `key` in its shortest form.
int put_id(sorv_cbor_writer* w, const char* key, const sorv_rpc_id& id) {
  // One initial byte and up to eight bytes of value, the longest head CBOR has.
  uint8_t head[9];
  size_t n = sorv_cbor_byte_string_head(id.magnitude, head);
  // A byte string's length and an integer are encoded alike after the top three bits, so only the
  // major type is replaced. Magnitude 300 comes as 59 01 2c and leaves as 19 01 2c, or as 39 01 2c
  // when negative, which is -301.
  head[0] = static_cast<uint8_t>((head[0] & 0x1f) | (id.negative ? 0x20 : 0x00));
  return sorv_cbor_writer_put_raw(w, key, head, n);
}

// Any integer, whatever its size; false for anything else.
bool read_id(const CborValue* v, sorv_rpc_id* out) {
  // For a negative integer the raw value is -1 minus the number: -1 is read as magnitude 0 with
  // negative set, and so is not taken for id 0.
  uint64_t m = 0;
  if (!cbor_value_is_integer(v) || cbor_value_get_raw_integer(v, &m) != CborNoError) return false;
  out->magnitude = m;
  out->negative = cbor_value_is_negative_integer(v) ? 1 : 0;
  return true;
}

// Builds {data?, <kind>: id} and hands it to the server's send function.
// Returns false when the frame could not be built.
bool send_reply(sorv_rpc_server_request* req, const char* kind, const uint8_t* payload, size_t len) {
  // Payloads reach 4 MiB: a large frame's buffer lives on the heap; the
  // common small answer (an ack) is built on the stack.
  uint8_t small[512];
  std::vector<uint8_t> big;
  uint8_t* buf = small;
  size_t cap = sizeof small;
  // The 64 spare bytes hold the map's framing, both keys and the id. A payload of 448 bytes still
  // fits the stack buffer; one of 449 goes to the heap.
  if (len + 64 > cap) {
    big.resize(len + 64);
    buf = big.data();
    cap = big.size();
  }
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, cap);
  // The payload goes in as it is, so it must already be one encoded CBOR item; an empty one leaves
  // "data" out altogether.
  if (payload && len > 0) sorv_cbor_writer_put_raw(&w, "data", payload, len);
  put_id(&w, kind, req->id);
  size_t n = sorv_cbor_writer_finish(&w);
  if (n == 0) return false;
  sorv_rpc_server* s = req->server;
  // The frame lives in this function's buffers, so the send function must copy whatever it keeps.
  // Without a send function the reply still counts as made and the request can end.
  if (s->send) s->send(req, buf, n, s);
  return true;
}

}  // namespace

sorv_rpc_server* sorv_rpc_server_new(sorv_core_ctx* core, sorv_rpc_send_fn send) {
  // Zeroed memory is the valid starting state: every pool slot free, both lists empty, no access
  // check.
  auto* s = static_cast<sorv_rpc_server*>(calloc(1, sizeof(sorv_rpc_server)));
  if (!s) return nullptr;
  s->core = core;
  s->send = send;
  return s;
}

// The request pool is part of this one block. Requests still open get no end_cb call, and method
// entries are left to their owners.
void sorv_rpc_server_free(sorv_rpc_server* server) { free(server); }

void sorv_rpc_server_set_name(sorv_rpc_server* server, const char* name) {
  // Cut to 16 characters and the terminator; a null name becomes an empty one.
  snprintf(server->name, sizeof server->name, "%s", name ? name : "");
}

void sorv_rpc_server_set_acl(sorv_rpc_server* server, sorv_rpc_acl_fn acl) { server->acl = acl; }

// The entry itself is linked in, not a copy. Lookups stop at the first match, so of two entries
// with the same name the one registered earlier answers.
void sorv_rpc_server_add_method(sorv_rpc_server* server, sorv_rpc_method_entry* entry) {
  entry->next = nullptr;
  sorv_rpc_method_entry** pp = &server->methods;
  while (*pp) {
    if (*pp == entry) return;
    pp = &(*pp)->next;
  }
  *pp = entry;
}

int sorv_rpc_server_open_count(const sorv_rpc_server* server) {
  int n = 0;
  for (sorv_rpc_server_request* r = server->open; r; r = r->next) n++;
  return n;
}

void sorv_rpc_server_delete_request(sorv_rpc_server_request* req) {
  if (!req) return;
  sorv_rpc_server* s = req->server;
  if (!req->has_op) {
    sorv_platform_printf(s->core, "delete null req, is not a good idea.\n");
    return;
  }
  // Only a request on the open list is ended; any other pointer is left alone.
  if (!is_open(s, req)) return;
  // The callback comes first, while the request is still linked and its fields are intact. The
  // memset comes last: unlinking needs next, and clearing in_use is what gives the slot back.
  if (req->end_cb) req->end_cb(req);
  unlink_request(s, req);
  memset(req, 0, sizeof *req);
}

// Answers and ends the request, so req must not be used afterwards. With id 0 nothing is sent, yet
// the request ends all the same; when the frame cannot be built it stays open.
void sorv_rpc_server_send_ack(sorv_rpc_server_request* req, const uint8_t* payload, size_t len) {
  if (!sorv_rpc_id_is_zero(req->id) && !send_reply(req, "ack", payload, len)) {
    sorv_platform_printf(req->server->core, "CBOR error in rpc_server_send_ack\n");
    return;
  }
  sorv_rpc_server_delete_request(req);
}

// Leaves the request open for further answers, and unlike an ack is sent for id 0 too.
void sorv_rpc_server_send_sig(sorv_rpc_server_request* req, const uint8_t* payload, size_t len) {
  if (!send_reply(req, "sig", payload, len))
    sorv_platform_printf(req->server->core, "CBOR error in rpc_server_send_sig\n");
}

namespace {

// Error answers for a request that may not be in the open list (an op that
// was refused before the request was kept).
bool write_error(sorv_rpc_server_request* req, int code, const char* msg) {
  sorv_core_ctx* core = req->server->core;
  // Bounds the text, which must not be null, so that it fits the buffer below together with the
  // keys, the code and the id.
  if (strlen(msg) >= 256) {
    sorv_platform_printf(core, "Error message too long in sorv_rpc_server_error\n");
    return false;
  }
  uint8_t buf[384];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_cbor_writer_begin_map(&w, "data");
  sorv_cbor_writer_put_int(&w, "code", code);
  sorv_cbor_writer_put_text(&w, "msg", msg);
  sorv_cbor_writer_end(&w);
  // The id belongs to the outer map, so it is written after the "data" map has been closed.
  put_id(&w, "err", req->id);
  size_t n = sorv_cbor_writer_finish(&w);
  if (n == 0) {
    sorv_platform_printf(core, "CBOR error in rpc_server_error_msg\n");
    return false;
  }
  if (req->server->send) req->server->send(req, buf, n, req->server);
  return true;
}

// The answer to a request that is refused before it is kept.
void answer_unkept(sorv_rpc_server* server, void* data, void* caller, const sorv_rpc_id& id, int code,
                   const char* msg) {
  // Lives only for this call and is never on the open list. The send function finds server, id,
  // caller and data set, while send_ctx, op and method stay zero, unlike in a kept request.
  sorv_rpc_server_request tmp{};
  tmp.server = server;
  tmp.id = id;
  tmp.caller = caller;
  tmp.data = data;
  write_error(&tmp, code, msg);
}

}  // namespace

// Ends the request only once the error was written; a message that is too long leaves it open.
void sorv_rpc_server_error(sorv_rpc_server_request* req, int code, const char* msg) {
  if (!write_error(req, code, msg)) return;
  sorv_rpc_server_delete_request(req);
}

// Ends a request with a bare fin that carries no data; id 0 ends without a frame.
void sorv_rpc_server_send(sorv_rpc_server_request* req) {
  if (!sorv_rpc_id_is_zero(req->id)) {
    uint8_t buf[512];
    sorv_cbor_writer w;
    sorv_cbor_writer_init_map(&w, buf, sizeof buf);
    put_id(&w, "fin", req->id);
    size_t n = sorv_cbor_writer_finish(&w);
    if (n == 0) {
      sorv_platform_printf(req->server->core, "CBOR error in rpc_server_send\n");
      return;
    }
    if (req->server->send) req->server->send(req, buf, n, req->server);
  }
  sorv_rpc_server_delete_request(req);
}

void sorv_rpc_server_emit(sorv_rpc_server* server, const char* op, const uint8_t* payload, size_t len) {
  for (sorv_rpc_server_request* r = server->open; r;) {
    // Read before sending, since a send function that ends r clears its next.
    sorv_rpc_server_request* next = r->next;
    if (strncmp(r->op, op, RPC_OP_MAX) == 0) sorv_rpc_server_send_sig(r, payload, len);
    r = next;
  }
}

// Sends nothing, as the caller is going away, but each request's end_cb still runs.
void sorv_rpc_server_finish_caller(sorv_rpc_server* server, void* caller) {
  for (sorv_rpc_server_request* r = server->open; r;) {
    sorv_rpc_server_request* next = r->next;
    if (r->caller == caller) sorv_rpc_server_delete_request(r);
    r = next;
  }
}

namespace {

// The access check calls this with its verdict. It gets only the request, so the method is looked
// up again by the op stored there.
void acl_continue(sorv_rpc_server_request* req, bool allowed) {
  if (!allowed) {
    sorv_rpc_server_error(req, SORV_CODE_DENIED, "Permission denied.");
    return;
  }
  for (sorv_rpc_method_entry* m = req->server->methods; m; m = m->next) {
    if (strncmp(m->name, req->op, RPC_OP_MAX) == 0) {
      req->method = m;
      m->handler(req, req->args, req->args_len);
      return;
    }
  }
}

}  // namespace

void sorv_rpc_server_receive(sorv_rpc_server* server, void* data, void* caller, const uint8_t* frame, size_t len) {
  sorv_core_ctx* core = server->core;
  // One walk over the request for its four keys.
  static const char* const keys[4] = {"op", "end", "id", "args"};
  CborParser parsers[4];
  CborValue vals[4];
  const uint8_t* ends[4] = {};
  // A whole well-formed request (every frame from an app) is walked with
  // the item measure; anything else goes through the library, whose answers
  // on malformed input the senders know.
  const bool whole = frame && len > 0 && sorv_cbor_encoded_length(frame, len) == len;
  // Bit i stands for keys[i]: 1 is op, 2 end, 4 id and 8 args. An ordinary request with op, id and
  // args gives 13.
  uint32_t found = 0;
  if (whole) {
    found = sorv_rd_find_many_in(frame, len, keys, 4, parsers, vals, ends);
  } else if (frame && len > 0 && cbor_parser_init(frame, len, 0, &parsers[0], &vals[0]) == CborNoError) {
    // vals[0] is also the slot the search writes "op" to, so the root is copied out first.
    const CborValue root = vals[0];
    found = sorv_rd_find_many(&root, keys, 4, vals);
  }
  sorv_rpc_id id{};
  // An id that is not an integer counts as 0, the same as none.
  if ((found & 4u) && !read_id(&vals[2], &id)) id = sorv_rpc_id{};
  const CborValue& op = vals[0];
  if (!(found & 1u) || sorv_cbor_value_type(&op) != CborTextStringType) {
    sorv_rpc_id end_id{};
    if (!(found & 2u) || !read_id(&vals[1], &end_id)) {
      sorv_platform_printf(core, "rpc_server_receive: %s (no op or end)\n", server->name);
      // No method can be named by a missing op, bytes or a tagged value;
      // a caller that gave an id is told so rather than left waiting.
      if (!sorv_rpc_id_is_zero(id)) answer_unkept(server, data, caller, id, SORV_CODE_UNKNOWN_METHOD, "Command not found or permission denied.");
      return;
    }
    // Ids are chosen by each caller and may coincide between callers, so both must match. An end
    // for a request that is already gone is ignored.
    for (sorv_rpc_server_request* q = server->open; q; q = q->next) {
      if (q->caller == caller && sorv_rpc_id_equal(q->id, end_id)) {
        // This clears q, including its next, so the loop must stop here.
        sorv_rpc_server_send(q);
        break;
      }
    }
    return;
  }
  char opbuf[RPC_OP_MAX];
  size_t oplen = 0;
  // The buffer includes the terminator, so an op may have at most 47 characters; one of 48 or more
  // is told it is too long, and other failures are answered as an unknown method.
  if (sorv_cbor_value_copy_text(&op, opbuf, sizeof opbuf, &oplen) != 0) {
    size_t full = 0;
    if (cbor_value_calculate_string_length(&op, &full) == CborNoError && full >= RPC_OP_MAX) {
      answer_unkept(server, data, caller, id, SORV_CODE_NO_ROOM, "Op string is too long.");
      return;
    }
    sorv_platform_printf(core, "rpc_server_receive: failed to read op string\n");
    if (!sorv_rpc_id_is_zero(id)) answer_unkept(server, data, caller, id, SORV_CODE_UNKNOWN_METHOD, "Command not found or permission denied.");
    return;
  }
  // Missing arguments, or any that are not an array, become the empty array, so a handler always
  // gets at least one byte to parse.
  const uint8_t* args = kEmptyArray;
  size_t args_len = 1;
  if ((found & 8u) && sorv_cbor_value_type(&vals[3]) == CborArrayType) {
    size_t n = 0;
    const uint8_t* p = whole ? cbor_value_get_next_byte(&vals[3]) : sorv_cbor_value_encoded(&vals[3], &n);
    // The walk already noted where the array ends, so its length is a subtraction instead of
    // another pass over it.
    if (whole && ends[3]) n = static_cast<size_t>(ends[3] - p);
    if (p && n > 0) {
      args = p;
      args_len = n;
    }
  }
  // One walk finds the list's end and the caller's share of it.
  sorv_rpc_server_request** tail = &server->open;
  int held = 0;
  for (; *tail; tail = &(*tail)->next)
    if ((*tail)->caller == caller) held++;
  // The limit is 256 / 4 = 64: a caller with 63 open requests gets one more, and with 64 it is
  // refused.
  if (held >= RPC_SERVER_MAX_PER_CALLER) {
    char msg[128];
    snprintf(msg, sizeof msg, "rpc-server request limit reached: %d open requests of this caller on %s", held,
             server->name);
    answer_unkept(server, data, caller, id, SORV_CODE_NO_ROOM, msg);
    return;
  }
  sorv_rpc_server_request* req = nullptr;
  for (auto& slot : server->pool) {
    if (!slot.in_use) {
      req = &slot;
      break;
    }
  }
  if (!req) {
    char msg[96];
    snprintf(msg, sizeof msg, "rpc-server request memory full: %s", server->name);
    answer_unkept(server, data, caller, id, SORV_CODE_NO_ROOM, msg);
    return;
  }
  memset(req, 0, sizeof *req);
  req->in_use = 1;
  req->has_op = 1;
  req->server = server;
  memcpy(req->op, opbuf, oplen + 1);
  req->id = id;
  req->number = ++server->request_counter;
  req->data = data;
  req->caller = caller;
  req->send_ctx = req;
  // Points into the caller's frame, not to a copy, so the arguments are readable only as long as
  // that frame is. A handler that answers later must copy what it needs.
  req->args = args;
  req->args_len = args_len;
  *tail = req;

  // The request is linked before the method is looked up, because sorv_rpc_server_error below
  // frees the slot only of a request on the open list.
  sorv_rpc_method_entry* method = nullptr;
  for (sorv_rpc_method_entry* m = server->methods; m; m = m->next) {
    if (strncmp(m->name, req->op, RPC_OP_MAX) == 0) {
      method = m;
      break;
    }
  }
  if (!method) {
    sorv_rpc_server_error(req, SORV_CODE_UNKNOWN_METHOD, "Command not found or permission denied.");
    return;
  }
  if (server->acl) {
    // Asked only about ops that exist. The handler runs when the check calls acl_continue; until
    // then the request stays open and counts toward its caller's limit.
    server->acl(req, req->op, "call", acl_continue);
    return;
  }
  req->method = method;
  // The handler may end the request before it returns, so req is not touched after this.
  method->handler(req, args, args_len);
}

// ---- client ---------------------------------------------------------------

void sorv_rpc_client_init(sorv_rpc_client* client, sorv_core_ctx* core, void* owner, sorv_rpc_client_send_fn send) {
  memset(client, 0, sizeof *client);
  client->core = core;
  client->owner = owner;
  client->send = send;
  // Numbering starts at 1, since id 0 asks for no ack.
  client->next_id = 1;
}

sorv_rpc_client_entry* sorv_rpc_client_request(sorv_rpc_client* client, const char* op, const uint8_t* args, size_t args_len,
                                     sorv_rpc_reply_fn cb, void* cb_ctx) {
  sorv_core_ctx* core = client->core;
  if (!cb) {
    sorv_platform_printf(core, "rpc_client_request: cb == NULL\n");
    return nullptr;
  }
  if (!op) {
    sorv_platform_printf(core, "rpc_client_request: op == NULL\n");
    return nullptr;
  }
  if (!client->send) {
    sorv_platform_printf(core, "rpc_client_request: client->send == NULL\n");
    return nullptr;
  }
  sorv_rpc_client_entry* e = nullptr;
  for (auto& slot : client->pool) {
    if (!slot.in_use) {
      e = &slot;
      break;
    }
  }
  if (!e) {
    sorv_platform_printf(core, "malloc fail\n");
    return nullptr;
  }
  int32_t id = client->next_id;
  if (id == 0) id = 1;
  // Adding as unsigned avoids signed overflow: after 2147483647 comes -2147483648, then the ids
  // climb to -1, and the 0 that follows is replaced by 1 above.
  client->next_id = static_cast<int32_t>(static_cast<uint32_t>(id) + 1);
  memset(e, 0, sizeof *e);
  e->in_use = 1;
  e->client = client;
  e->id = id;
  e->cb = cb;
  e->cb_ctx = cb_ctx;
  // The entry is linked before the frame is sent, so an answer that arrives during the send call
  // finds it.
  sorv_rpc_client_entry** pp = &client->open;
  while (*pp) pp = &(*pp)->next;
  *pp = e;

  std::vector<uint8_t> buf(args_len + strlen(op) + 64);
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf.data(), buf.size());
  sorv_cbor_writer_put_text(&w, "op", op);
  if (args && args_len > 0)
    sorv_cbor_writer_put_raw(&w, "args", args, args_len);
  else
    sorv_cbor_writer_put_raw(&w, "args", kEmptyArray, 1);
  sorv_cbor_writer_put_int(&w, "id", id);
  size_t n = sorv_cbor_writer_finish(&w);
  if (n == 0) {
    sorv_platform_printf(core, "rpc_client_request: failed to build request\n");
    *pp = nullptr;
    memset(e, 0, sizeof *e);
    return nullptr;
  }
  // A request the transport refused was never sent: no answer will end its
  // entry, so it goes now and the caller hears the failure.
  if (client->send(client, e, buf.data(), n) != 0) {
    *pp = nullptr;
    memset(e, 0, sizeof *e);
    return nullptr;
  }
  // Good until the final answer or a cancel, after which the slot may serve another call.
  return e;
}

namespace {

// Releases the entry without calling its callback.
void drop_entry(sorv_rpc_client* client, sorv_rpc_client_entry* e) {
  sorv_rpc_client_entry** pp = &client->open;
  while (*pp && *pp != e) pp = &(*pp)->next;
  if (*pp) *pp = e->next;
  memset(e, 0, sizeof *e);
}

}  // namespace

void sorv_rpc_client_receive(sorv_rpc_client* client, void* connection, const uint8_t* frame, size_t len) {
  static const char* const kinds[] = {"ack", "sig", "err", "fin"};
  sorv_cbor_reader r;
  CborValue v;
  int kind = -1;
  int32_t id = 0;
  for (int k = 0; k < 4; k++) {
    // A kind counts only when its value reads as a 32-bit integer; the first that does, in the
    // order of kinds, decides.
    if (sorv_cbor_reader_find(&r, frame, len, kinds[k], &v) == 0 && sorv_cbor_value_get_int(&v, &id) == 0) {
      kind = k;
      break;
    }
  }
  if (kind < 0) {
    sorv_platform_printf(client->core, "RPC error: no ack, sig, err or fin\n");
    return;
  }
  sorv_rpc_client_entry* e = client->open;
  while (e && e->id != id) e = e->next;
  if (!e) {
    // A fin for an unknown id passes without a log line, as the entry may have ended before it
    // came.
    if (kind != 3)
      sorv_platform_printf(client->core, "No RPC entry for id %d %s\n", id, client->name ? client->name : "(null)");
    return;
  }
  // The callback tells the answers apart by these flags; for an ack all three are 0.
  e->err = kind == 2;
  e->sig = kind == 1;
  e->fin = kind == 3;
  if (e->cb)
    e->cb(e, connection, frame, len);
  else
    sorv_platform_printf(client->core, "RPC callback is null! (id %d)\n", id);
  // A sig keeps the entry for the next answer. The others release it only after the callback, so a
  // call made from inside the callback takes a different slot.
  if (kind != 1) drop_entry(client, e);
}

// Tells neither the server nor the callback; answers that still come find no entry.
void sorv_rpc_client_cancel_for(sorv_rpc_client* client, void* cb_ctx) {
  for (sorv_rpc_client_entry* e = client->open; e;) {
    sorv_rpc_client_entry* next = e->next;
    if (e->cb_ctx == cb_ctx) drop_entry(client, e);
    e = next;
  }
}
