// KRPC messages: the pattern decoder for received datagrams and the writers
// of every message the engine sends.
//
// The decoder does not build a bencode tree: it looks for the first
// occurrence of each key pattern. Every stated length and decimal number is
// checked against the end of the datagram before it is used, so a hostile
// datagram can make the decoder give up but never read past its last byte.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine.h"

namespace {

const uint8_t* find(const uint8_t* buf, size_t len, const char* pattern) {
  return static_cast<const uint8_t*>(memmem(buf, len, pattern, strlen(pattern)));
}

// Reads the decimal digits at *p. 1 with the value and *p past the digits, 0
// when there is no digit, -1 when the number does not fit 64 bits.
int read_decimal(const uint8_t** p, const uint8_t* end, uint64_t* out) {
  const uint8_t* q = *p;
  uint64_t v = 0;
  while (q < end && *q >= '0' && *q <= '9') {
    unsigned d = *q - '0';
    // Tests before multiplying, so v never wraps. At v = 1844674407370955161 a digit 5 still fits
    // and gives UINT64_MAX, while a digit 6 returns -1. On failure neither *p nor *out has been
    // changed.
    if (v > (UINT64_MAX - d) / 10) return -1;
    v = v * 10 + d;
    q++;
  }
  if (q == *p) return 0;
  *p = q;
  *out = v;
  return 1;
}

enum { FIELD_ABSENT = 0, FIELD_OK = 1, FIELD_BROKEN = -1 };

// "<pattern><decimal length>:<bytes>": FIELD_OK with the bytes' place and
// length; FIELD_BROKEN when the number overflows or the bytes run past end.
int string_field(const uint8_t* buf, size_t len, const char* pattern, const uint8_t** data, uint64_t* n) {
  const uint8_t* end = buf + len;
  const uint8_t* p = find(buf, len, pattern);
  if (!p) return FIELD_ABSENT;
  p += strlen(pattern);
  int r = read_decimal(&p, end, n);
  if (r < 0) return FIELD_BROKEN;
  // A pattern not followed by digits and a colon is treated as no field at all, so only impossible
  // numbers condemn the datagram.
  if (r == 0 || p >= end || *p != ':') return FIELD_ABSENT;
  p++;
  // Compares against the bytes left instead of adding n to p, which could overflow for a huge
  // length.
  if (*n > static_cast<uint64_t>(end - p)) return FIELD_BROKEN;
  *data = p;
  return FIELD_OK;
}

// Copies a string field accepted when its length is min..max.
bool copy_field(const uint8_t* buf, size_t len, const char* pattern, uint8_t* out, int* out_len, uint64_t min,
                uint64_t max) {
  const uint8_t* data = nullptr;
  uint64_t n = 0;
  int r = string_field(buf, len, pattern, &data, &n);
  if (r == FIELD_BROKEN) return false;
  // A length outside the range is no error: the field is ignored, *out_len keeps the caller's
  // zero, and the rest of the message still counts.
  if (r == FIELD_OK && n >= min && n <= max) {
    memcpy(out, data, n);
    *out_len = static_cast<int>(n);
  }
  return true;
}

// "<pattern>32:" followed by 32 bytes; absent reads as zeros.
bool id_field(const uint8_t* buf, size_t len, const char* pattern, uint8_t out[DHT_ID_LEN]) {
  const uint8_t* p = find(buf, len, pattern);
  if (!p) return true;
  p += strlen(pattern);
  // The pattern already contains the length, so only the presence of 32 more bytes needs checking.
  if (static_cast<size_t>(buf + len - p) < DHT_ID_LEN) return false;
  memcpy(out, p, DHT_ID_LEN);
  return true;
}

// "<pattern><decimal>e": FIELD_OK with the number, FIELD_BROKEN on overflow.
int int_field(const uint8_t* buf, size_t len, const char* pattern, uint64_t* out) {
  const uint8_t* end = buf + len;
  const uint8_t* p = find(buf, len, pattern);
  if (!p) return FIELD_ABSENT;
  p += strlen(pattern);
  int r = read_decimal(&p, end, out);
  if (r < 0) return FIELD_BROKEN;
  if (r == 0 || p >= end || *p != 'e') return FIELD_ABSENT;
  return FIELD_OK;
}

// A port outside 1 to 65535 is ignored and leaves *out alone, while a number too big for 64 bits
// rejects the message. The implied_port flag is read the same way, so a 0 there equals an absent
// flag.
bool port_field(const uint8_t* buf, size_t len, const char* pattern, int* out) {
  uint64_t v = 0;
  int r = int_field(buf, len, pattern, &v);
  if (r == FIELD_BROKEN) return false;
  if (r == FIELD_OK && v >= 1 && v <= 65535) *out = static_cast<int>(v);
  return true;
}

// Splits the list by entry length: 6 bytes go to values and 18 to values6, each packed end to end.
// Other lengths are stepped over, as are entries that no longer fit.
bool values_field(const uint8_t* buf, size_t len, dht_message* m) {
  const uint8_t* end = buf + len;
  const uint8_t* p = find(buf, len, "6:valuesl");
  if (!p) return true;
  p += 9;
  while (p < end && *p != 'e') {
    uint64_t n = 0;
    int r = read_decimal(&p, end, &n);
    if (r < 0) return false;
    // A malformed entry ends the list but keeps the values gathered so far, unlike an overflowing
    // or overlong length, which rejects the whole datagram.
    if (r == 0 || p >= end || *p != ':') break;
    p++;
    if (n > static_cast<uint64_t>(end - p)) return false;
    if (n == 6 && m->values_len + 6 <= static_cast<int>(sizeof m->values)) {
      memcpy(m->values + m->values_len, p, 6);
      m->values_len += 6;
    } else if (n == 18 && m->values6_len + 18 <= static_cast<int>(sizeof m->values6)) {
      memcpy(m->values6 + m->values6_len, p, 18);
      m->values6_len += 18;
    }
    p += n;
  }
  return true;
}

// Reads a list of strings with one-digit lengths; anything else ends the loop. Unknown names such
// as a 3-byte string are skipped by their length.
bool want_field(const uint8_t* buf, size_t len, dht_message* m) {
  const uint8_t* end = buf + len;
  const uint8_t* p = find(buf, len, "4:wantl");
  if (!p) return true;
  p += 7;
  // An existing list starts from 0, whereas -1 means there was none. dht_send_closest_nodes treats
  // both as a wish for the asking family alone.
  m->want = 0;
  while (end - p >= 2 && *p != 'e' && p[0] >= '0' && p[0] <= '9' && p[1] == ':') {
    int n = p[0] - '0';
    // The two bytes of digit and colon are already known to be present; this check makes p[2] and
    // p[3] readable for n = 2.
    if (n > end - p - 2) return false;
    if (n == 2 && p[2] == 'n' && p[3] == '4') m->want |= WANT4;
    if (n == 2 && p[2] == 'n' && p[3] == '6') m->want |= WANT6;
    p += 2 + n;
  }
  return true;
}

}  // namespace

// Resets the fields first, so those left out of the message read as zero or empty, with want at
// -1. Each field is looked for whatever the message type, and one broken field makes the whole
// result DHT_MSG_ERROR. A missing transaction id is not refused: tid_len is then 0.
int dht_parse_message(const uint8_t* buf, size_t len, dht_message* m) {
  m->tid_len = 0;
  memset(m->id, 0, sizeof m->id);
  memset(m->info_hash, 0, sizeof m->info_hash);
  memset(m->target, 0, sizeof m->target);
  m->port = 0;
  m->implied_port = 0;
  m->token_len = m->nodes_len = m->nodes6_len = m->values_len = m->values6_len = m->blob_len = 0;
  m->want = -1;
  m->has_seq = false;
  m->seq = 0;
  if (len < 3) return DHT_MSG_ERROR;

  if (!copy_field(buf, len, "1:t", m->tid, &m->tid_len, 1, 15)) return DHT_MSG_ERROR;
  if (!id_field(buf, len, "2:id32:", m->id)) return DHT_MSG_ERROR;
  if (!id_field(buf, len, "9:info_hash32:", m->info_hash)) return DHT_MSG_ERROR;
  if (!port_field(buf, len, "4:porti", &m->port)) return DHT_MSG_ERROR;
  if (!port_field(buf, len, "12:implied_porti", &m->implied_port)) return DHT_MSG_ERROR;
  if (!id_field(buf, len, "6:target32:", m->target)) return DHT_MSG_ERROR;
  if (!copy_field(buf, len, "5:token", m->token, &m->token_len, 1, 127)) return DHT_MSG_ERROR;
  if (!copy_field(buf, len, "5:nodes", m->nodes, &m->nodes_len, 1, sizeof m->nodes)) return DHT_MSG_ERROR;
  if (!copy_field(buf, len, "6:nodes6", m->nodes6, &m->nodes6_len, 1, sizeof m->nodes6)) return DHT_MSG_ERROR;
  if (!values_field(buf, len, m)) return DHT_MSG_ERROR;
  if (!want_field(buf, len, m)) return DHT_MSG_ERROR;
  uint64_t seq = 0;
  int r = int_field(buf, len, "3:seqi", &seq);
  if (r == FIELD_BROKEN) return DHT_MSG_ERROR;
  if (r == FIELD_OK) {
    m->has_seq = true;
    m->seq = seq;
  }
  if (!copy_field(buf, len, "4:blob", m->blob, &m->blob_len, 1, DHT_MAX_VALUE)) return DHT_MSG_ERROR;

  // Replies do not name the query they answer; the caller has to tell them apart by transaction
  // id, as dht_tid_match allows. Only for queries is the method name looked up, and an unknown one
  // ends as DHT_MSG_ERROR.
  if (find(buf, len, "1:y1:r")) return DHT_MSG_REPLY;
  if (find(buf, len, "1:y1:e")) return DHT_MSG_ERROR;
  if (!find(buf, len, "1:y1:q")) return DHT_MSG_ERROR;
  if (find(buf, len, "1:q4:ping")) return DHT_MSG_PING;
  if (find(buf, len, "1:q9:find_node")) return DHT_MSG_FIND_NODE;
  if (find(buf, len, "1:q9:get_peers")) return DHT_MSG_GET_PEERS;
  if (find(buf, len, "1:q13:announce_peer")) return DHT_MSG_ANNOUNCE_PEER;
  if (find(buf, len, "1:q11:get_mutable")) return DHT_MSG_GET_MUTABLE;
  if (find(buf, len, "1:q11:put_mutable")) return DHT_MSG_PUT_MUTABLE;
  return DHT_MSG_ERROR;
}

// Overflow is sticky: after the first piece that does not fit nothing more is written, so message
// builders need no checks of their own and finish looks once. len never exceeds cap, so the
// subtraction cannot wrap.
void dht_put(dht_writer* w, const void* data, size_t n) {
  if (w->overflow || n > w->cap - w->len) {
    w->overflow = true;
    return;
  }
  if (n) memcpy(w->buf + w->len, data, n);
  w->len += n;
}

void dht_puts(dht_writer* w, const char* s) { dht_put(w, s, strlen(s)); }

// Meant for short pieces such as lengths and numbers: text of 64 characters or more counts as
// overflow instead of being cut. Strings and binary data go through dht_puts and dht_put.
void dht_putf(dht_writer* w, const char* fmt, ...) {
  if (w->overflow) return;
  char tmp[64];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) {
    w->overflow = true;
    return;
  }
  dht_put(w, tmp, static_cast<size_t>(n));
}

// Packs two prefix letters and the sequence number, low byte first, so "gp" with 0x1234 becomes g,
// p, 0x34, 0x12. The prefix recalls the kind of query and the number the search when the reply
// comes back.
void dht_make_tid(uint8_t tid[4], const char* prefix, uint16_t seqno) {
  tid[0] = static_cast<uint8_t>(prefix[0]);
  tid[1] = static_cast<uint8_t>(prefix[1]);
  tid[2] = static_cast<uint8_t>(seqno & 0xff);
  tid[3] = static_cast<uint8_t>(seqno >> 8);
}

// The inverse of dht_make_tid. seqno may be null when only the kind matters, and it is written
// only on a match.
bool dht_tid_match(const uint8_t* tid, int tid_len, const char* prefix, uint16_t* seqno) {
  if (tid_len != 4 || tid[0] != static_cast<uint8_t>(prefix[0]) || tid[1] != static_cast<uint8_t>(prefix[1]))
    return false;
  if (seqno) *seqno = static_cast<uint16_t>(tid[2] | (tid[3] << 8));
  return true;
}

namespace {

// Common tail of queries: transaction id, client code, "1:y1:qe".
void query_tail(dht_engine* e, dht_writer* w, const char* q, const uint8_t* tid, int tid_len) {
  // q begins with the e that closes the argument dictionary. The keys then follow in the sorted
  // order bencoding asks for, q, t, v, y, and my_v is copied as it is, so it must already hold its
  // encoded key and value.
  dht_puts(w, q);
  dht_putf(w, "1:t%d:", tid_len);
  dht_put(w, tid, static_cast<size_t>(tid_len));
  if (e->have_v) dht_put(w, e->my_v, sizeof e->my_v);
  dht_puts(w, "1:y1:qe");
}

// Its leading e closes the r dictionary that the caller opened, so callers must leave that
// dictionary open.
void reply_tail(dht_engine* e, dht_writer* w, const uint8_t* tid, int tid_len) {
  dht_putf(w, "e1:t%d:", tid_len);
  dht_put(w, tid, static_cast<size_t>(tid_len));
  if (e->have_v) dht_put(w, e->my_v, sizeof e->my_v);
  dht_puts(w, "1:y1:re");
}

// The one place where overflow turns into an error: ENOSPC is set and no partial message is sent.
int finish(dht_engine* e, dht_writer* w, const sockaddr* sa, socklen_t salen) {
  if (w->overflow) {
    errno = ENOSPC;
    return -1;
  }
  return dht_send_datagram(e, w->buf, w->len, sa, salen);
}

// key must end in the length 32:, since the raw id bytes follow directly.
void put_id(dht_writer* w, const char* key, const uint8_t* id) {
  dht_puts(w, key);
  dht_put(w, id, DHT_ID_LEN);
}

}  // namespace

// All writers here send through this function, so the address check and the blacklist apply to
// queries and replies alike. A negative socket means the family is not in use and gives
// EAFNOSUPPORT; otherwise the hook's own result is returned.
int dht_send_datagram(dht_engine* e, const void* buf, size_t len, const sockaddr* sa, socklen_t salen) {
  if (!dht_valid_address(sa, salen)) {
    errno = EINVAL;
    return -1;
  }
  if (dht_node_blacklisted(e, sa, salen)) {
    errno = EPERM;
    return -1;
  }
  int s = sa->sa_family == AF_INET ? e->s4 : sa->sa_family == AF_INET6 ? e->s6 : -1;
  if (s < 0) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  return e->hooks.sendto(e->hooks.user, s, buf, len, sa, salen);
}

// Shows the pattern of the query writers: open the message and its a dictionary, add arguments in
// key order, then let query_tail close both and finish send. The message lives on the stack, so
// the hook must not keep the pointer.
int dht_send_ping(dht_engine* e, const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len) {
  uint8_t buf[DHT_SMALL_BUF];
  dht_writer w{buf, sizeof buf, 0, false};
  put_id(&w, "d1:ad2:id32:", e->myid);
  query_tail(e, &w, "e1:q4:ping", tid, tid_len);
  return finish(e, &w, sa, salen);
}

int dht_send_pong(dht_engine* e, const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len) {
  uint8_t buf[DHT_SMALL_BUF];
  dht_writer w{buf, sizeof buf, 0, false};
  put_id(&w, "d1:rd2:id32:", e->myid);
  reply_tail(e, &w, tid, tid_len);
  return finish(e, &w, sa, salen);
}

int dht_send_find_node(dht_engine* e, const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len,
                       const uint8_t* target, int want) {
  uint8_t buf[DHT_SMALL_BUF];
  dht_writer w{buf, sizeof buf, 0, false};
  put_id(&w, "d1:ad2:id32:", e->myid);
  put_id(&w, "6:target32:", target);
  // Both 0 and -1 leave the key out. When present it comes last, as want sorts after id and
  // target.
  if (want > 0) {
    dht_puts(&w, "4:wantl");
    if (want & WANT4) dht_puts(&w, "2:n4");
    if (want & WANT6) dht_puts(&w, "2:n6");
    dht_puts(&w, "e");
  }
  query_tail(e, &w, "e1:q9:find_node", tid, tid_len);
  return finish(e, &w, sa, salen);
}

// Builds one reply from optional parts, each left out when its length is zero or it has no peers.
// The order id, nodes, nodes6, token, values is the sorted key order and must be kept when adding
// a part.
int dht_send_nodes_peers(dht_engine* e, const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len,
                         const uint8_t* nodes, int nodes_len, const uint8_t* nodes6, int nodes6_len, int af,
                         dht_storage* st, const uint8_t* token, int token_len) {
  uint8_t buf[DHT_BIG_BUF];
  dht_writer w{buf, sizeof buf, 0, false};
  put_id(&w, "d1:rd2:id32:", e->myid);
  if (nodes_len > 0) {
    dht_putf(&w, "5:nodes%d:", nodes_len);
    dht_put(&w, nodes, static_cast<size_t>(nodes_len));
  }
  if (nodes6_len > 0) {
    dht_putf(&w, "6:nodes6%d:", nodes6_len);
    dht_put(&w, nodes6, static_cast<size_t>(nodes6_len));
  }
  if (token_len > 0) {
    dht_putf(&w, "5:token%d:", token_len);
    dht_put(&w, token, static_cast<size_t>(token_len));
  }
  if (st && st->numpeers > 0) {
    int iplen = af == AF_INET ? 4 : 16;
    // Starts at a random peer and wraps round, so repeated requests see different ones when more
    // than 50 are stored. With 10 peers and a start of 7 the order is 7, 8, 9, 0 and so on.
    int start = static_cast<int>(dht_random_u32(e) % static_cast<uint32_t>(st->numpeers));
    int sent = 0;
    for (int k = 0; k < st->numpeers && sent < 50; k++) {
      const dht_peer* p = &st->peers[(start + k) % st->numpeers];
      if (p->len != iplen) continue;
      // The list is opened at the first peer of the right family, so a store holding only the
      // other family yields no empty list.
      if (sent == 0) dht_puts(&w, "6:valuesl");
      dht_putf(&w, "%d:", iplen + 2);
      dht_put(&w, p->ip, static_cast<size_t>(iplen));
      uint8_t port[2] = {static_cast<uint8_t>(p->port >> 8), static_cast<uint8_t>(p->port & 0xff)};
      dht_put(&w, port, 2);
      sent++;
    }
    if (sent > 0) dht_puts(&w, "e");
  }
  reply_tail(e, &w, tid, tid_len);
  return finish(e, &w, sa, salen);
}

int dht_send_get_peers(dht_engine* e, const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len,
                       const uint8_t* info_hash) {
  uint8_t buf[DHT_SMALL_BUF];
  dht_writer w{buf, sizeof buf, 0, false};
  put_id(&w, "d1:ad2:id32:", e->myid);
  put_id(&w, "9:info_hash32:", info_hash);
  query_tail(e, &w, "e1:q9:get_peers", tid, tid_len);
  return finish(e, &w, sa, salen);
}

int dht_send_announce_peer(dht_engine* e, const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len,
                           const uint8_t* info_hash, unsigned port, const uint8_t* token, int token_len) {
  uint8_t buf[DHT_SMALL_BUF];
  dht_writer w{buf, sizeof buf, 0, false};
  put_id(&w, "d1:ad2:id32:", e->myid);
  put_id(&w, "9:info_hash32:", info_hash);
  // The port goes out as a number, and the token is returned as the bytes the node gave in its
  // get_peers reply.
  dht_putf(&w, "4:porti%ue5:token%d:", port, token_len);
  dht_put(&w, token, static_cast<size_t>(token_len));
  query_tail(e, &w, "e1:q13:announce_peer", tid, tid_len);
  return finish(e, &w, sa, salen);
}

int dht_send_get_mutable(dht_engine* e, const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len,
                         const uint8_t* target) {
  uint8_t buf[DHT_SMALL_BUF];
  dht_writer w{buf, sizeof buf, 0, false};
  put_id(&w, "d1:ad2:id32:", e->myid);
  put_id(&w, "6:target32:", target);
  query_tail(e, &w, "e1:q11:get_mutable", tid, tid_len);
  return finish(e, &w, sa, salen);
}

int dht_send_put_mutable(dht_engine* e, const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len,
                         const uint8_t* target, uint64_t seq, const uint8_t* value, size_t value_len,
                         const uint8_t* token, int token_len) {
  uint8_t buf[DHT_BIG_BUF];
  dht_writer w{buf, sizeof buf, 0, false};
  // The value comes before the id because blob sorts ahead of it; seq, target and token follow in
  // order. A value too long for the buffer makes finish fail with ENOSPC.
  dht_putf(&w, "d1:ad4:blob%d:", static_cast<int>(value_len));
  dht_put(&w, value, value_len);
  put_id(&w, "2:id32:", e->myid);
  dht_putf(&w, "3:seqi%llue", static_cast<unsigned long long>(seq));
  put_id(&w, "6:target32:", target);
  dht_putf(&w, "5:token%d:", token_len);
  dht_put(&w, token, static_cast<size_t>(token_len));
  query_tail(e, &w, "e1:q11:put_mutable", tid, tid_len);
  return finish(e, &w, sa, salen);
}

int dht_send_mutable_reply(dht_engine* e, const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len,
                           const dht_mutable_item* item, const uint8_t* nodes, int nodes_len, const uint8_t* nodes6,
                           int nodes6_len, const uint8_t* token, int token_len) {
  uint8_t buf[DHT_BIG_BUF];
  dht_writer w{buf, sizeof buf, 0, false};
  dht_puts(&w, "d1:rd");
  // item may be null when nothing is stored for the target. Both blob and the later seq are then
  // missing, and the reply carries just nodes and a token.
  if (item) {
    dht_putf(&w, "4:blob%d:", static_cast<int>(item->len));
    dht_put(&w, item->value, item->len);
  }
  put_id(&w, "2:id32:", e->myid);
  if (nodes_len > 0) {
    dht_putf(&w, "5:nodes%d:", nodes_len);
    dht_put(&w, nodes, static_cast<size_t>(nodes_len));
  }
  if (nodes6_len > 0) {
    dht_putf(&w, "6:nodes6%d:", nodes6_len);
    dht_put(&w, nodes6, static_cast<size_t>(nodes6_len));
  }
  if (item) dht_putf(&w, "3:seqi%llue", static_cast<unsigned long long>(item->seq));
  // Written even when token_len is 0, unlike in dht_send_nodes_peers, and then reads as an empty
  // string.
  dht_putf(&w, "5:token%d:", token_len);
  dht_put(&w, token, static_cast<size_t>(token_len));
  reply_tail(e, &w, tid, tid_len);
  return finish(e, &w, sa, salen);
}

int dht_send_error(dht_engine* e, const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len, int code,
                   const char* message) {
  uint8_t buf[DHT_SMALL_BUF];
  dht_writer w{buf, sizeof buf, 0, false};
  // The error is a list of the number and the text. Code 203 with a 5-letter text starts as
  // d1:eli203e5:, and the e after the text closes the list.
  dht_putf(&w, "d1:eli%de%d:", code, static_cast<int>(strlen(message)));
  dht_puts(&w, message);
  dht_putf(&w, "e1:t%d:", tid_len);
  dht_put(&w, tid, static_cast<size_t>(tid_len));
  if (e->have_v) dht_put(&w, e->my_v, sizeof e->my_v);
  dht_puts(&w, "1:y1:ee");
  return finish(e, &w, sa, salen);
}

namespace {

// Collects up to eight nodes, nearest first, directly in the compact form that is sent: a 32-byte
// id, the address and a 2-byte port. That makes 32 + 4 + 2 = 38 bytes for IPv4 and 32 + 16 + 2 =
// 50 for IPv6, and buf is sized for the larger.
struct closest {
  const uint8_t* target;
  int af;
  int size;  // 38 or 50
  int count;
  uint8_t buf[8 * 50];
};

void closest_add(dht_engine* e, closest* c, const dht_bucket* b) {
  for (const dht_node* n = b->nodes; n; n = n->next) {
    // Most nodes of a big bucket are farther than the eighth kept so far.
    if (c->count == 8 && dht_xor_compare(c->target, n->id, c->buf + 7 * c->size) >= 0) continue;
    if (!dht_node_good(e, n)) continue;
    int i = 0;
    bool dup = false;
    for (; i < c->count; i++) {
      // Each entry starts with its id, so a position in buf can be compared like an id.
      int r = dht_xor_compare(c->target, n->id, c->buf + i * c->size);
      dup = r == 0;
      if (r <= 0) break;
    }
    if (dup || i >= 8) continue;
    // A full list gives up its last entry. With eight kept and a new node at index 2, entries 2 to
    // 6 move to 3 to 7, which is 5 * 38 = 190 bytes for IPv4.
    int keep = c->count < 8 ? c->count : 7;
    if (keep > i) memmove(c->buf + (i + 1) * c->size, c->buf + i * c->size, static_cast<size_t>((keep - i) * c->size));
    uint8_t* out = c->buf + i * c->size;
    memcpy(out, n->id, DHT_ID_LEN);
    if (c->af == AF_INET) {
      const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(&n->ss);
      // Address and port are already in network order in the socket address, so they are copied
      // without conversion.
      memcpy(out + 32, &sin->sin_addr, 4);
      memcpy(out + 36, &sin->sin_port, 2);
    } else {
      const sockaddr_in6* sin6 = reinterpret_cast<const sockaddr_in6*>(&n->ss);
      memcpy(out + 32, &sin6->sin6_addr, 16);
      memcpy(out + 48, &sin6->sin6_port, 2);
    }
    if (c->count < 8) c->count++;
  }
}

}  // namespace

void dht_closest_nodes(dht_engine* e, int af, const uint8_t* target, uint8_t* out, int* out_len) {
  *out_len = 0;
  // Looks only at the target's bucket and its two neighbours, so fewer than eight nodes may come
  // back even if the table holds more. out needs room for 304 bytes with IPv4 and 400 with IPv6;
  // *out_len is 0 when the family has no table.
  dht_bucket* b = dht_find_bucket(e, target, af);
  if (!b) return;
  closest c;
  c.target = target;
  c.af = af;
  c.size = af == AF_INET ? 38 : 50;
  c.count = 0;
  closest_add(e, &c, b);
  if (b->next) closest_add(e, &c, b->next);
  dht_bucket* prev = dht_previous_bucket(e, b);
  if (prev) closest_add(e, &c, prev);
  memcpy(out, c.buf, static_cast<size_t>(c.count * c.size));
  *out_len = c.count * c.size;
}

int dht_send_closest_nodes(dht_engine* e, const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len,
                           const uint8_t* target, int want, int af, dht_storage* st, const uint8_t* token,
                           int token_len) {
  // Without an explicit wish the answer holds nodes of the family the request concerns. The stored
  // peers follow af in either case, whatever want asks for.
  if (want <= 0) want = af == AF_INET ? WANT4 : WANT6;
  uint8_t nodes[8 * 38], nodes6[8 * 50];
  // The lengths stay zero for a family not wanted, and dht_send_nodes_peers then omits its key.
  int nodes_len = 0, nodes6_len = 0;
  if (want & WANT4) dht_closest_nodes(e, AF_INET, target, nodes, &nodes_len);
  if (want & WANT6) dht_closest_nodes(e, AF_INET6, target, nodes6, &nodes6_len);
  return dht_send_nodes_peers(e, sa, salen, tid, tid_len, nodes, nodes_len, nodes6, nodes6_len, af, st, token,
                              token_len);
}
