// A received datagram: decoded, checked, then acted on as a reply to one of
// our queries or answered as a query.
#include <cerrno>
#include <cstring>

#include "engine.h"

namespace {

// Turns a decoded datagram into changes of engine state and, for queries, an answer.
// dht_process_message drops undecodable messages and unusable sender ids, then splits the rest
// between handle_reply and handle_query. Replies are tied to our own queries by the prefix and
// number in the transaction id, and feed the routing table, the matching search and the callback.
// Queries pass the rate limiter, and writes need a token that an earlier get handed out. Sender
// addresses are expected to be checked already, as dht_periodic does.
const uint8_t kZeros[DHT_ID_LEN] = {};

bool is_zero(const uint8_t* id) { return memcmp(id, kZeros, DHT_ID_LEN) == 0; }

// Inserts the nodes of a reply (confirm 0) and, when given, adds them to the
// search of the same family.
void take_nodes(dht_engine* e, const uint8_t* list, int len, int af, dht_search* sr) {
  // An entry is a 32-byte id, the address and a 2-byte port: 32 + 4 + 2 = 38 for IPv4 and 32 + 16
  // + 2 = 50 for IPv6.
  int size = af == AF_INET ? 38 : 50;
  for (int i = 0; i + size <= len; i += size) {
    const uint8_t* ni = list + i;
    // Other nodes may list us among the closest, and we must not become our own neighbour.
    if (memcmp(ni, e->myid, DHT_ID_LEN) == 0) continue;
    sockaddr_storage ss{};
    socklen_t sslen;
    if (af == AF_INET) {
      sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      memcpy(&sin->sin_addr, ni + 32, 4);
      // Address and port are already in network order on the wire, so they are copied without
      // conversion.
      memcpy(&sin->sin_port, ni + 36, 2);
      sslen = sizeof(sockaddr_in);
    } else {
      sockaddr_in6* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      memcpy(&sin6->sin6_addr, ni + 32, 16);
      memcpy(&sin6->sin6_port, ni + 48, 2);
      sslen = sizeof(sockaddr_in6);
    }
    const sockaddr* sa = reinterpret_cast<const sockaddr*>(&ss);
    dht_insert_node(e, ni, sa, sslen, 0);
    // A reply can carry both families, but a search holds only its own. The address checks keep
    // the search from querying unusable or blacklisted hosts.
    if (sr && sr->af == af && !dht_is_martian(sa) && !dht_node_blacklisted(e, sa, sslen))
      dht_search_add_node(e, sr, ni, sa, sslen, false, nullptr, 0);
  }
}

// The last argument of dht_insert_node grades the evidence: 2 for an answer tied to our query, 1
// for a message that only shows the sender is alive, 0 for a node someone else listed.
void handle_reply(dht_engine* e, const dht_message* m, const sockaddr* from, socklen_t fromlen, dht_callback cb,
                  void* closure) {
  // Our queries carry four-byte ids, so a reply with another length cannot answer one of them.
  if (m->tid_len != 4) {
    dht_blacklist_node(e, m->id, from, fromlen);
    return;
  }
  uint16_t ttid = 0;
  int af = from->sa_family;
  if (dht_tid_match(m->tid, m->tid_len, "pn", nullptr)) {
    dht_insert_node(e, m->id, from, fromlen, 2);
    return;
  }
  bool fn = dht_tid_match(m->tid, m->tid_len, "fn", nullptr);
  bool gp = dht_tid_match(m->tid, m->tid_len, "gp", &ttid);
  bool gm = dht_tid_match(m->tid, m->tid_len, "gm", &ttid);
  if (fn || gp || gm) {
    // "fn" queries belong to no search, so sr stays null and only the routing table gains from
    // their answer.
    dht_search* sr = fn ? nullptr : dht_find_search(e, ttid, af);
    // A peer search must not take a mutable reply, nor the reverse, even when the number matches.
    if (sr && sr->is_mutable != gm) sr = nullptr;
    // A list that is not a whole number of entries is malformed: 76 bytes are two IPv4 nodes, 80
    // are not.
    bool lists_ok = m->nodes_len % 38 == 0 && m->nodes6_len % 50 == 0;
    if (!lists_ok) dht_blacklist_node(e, m->id, from, fromlen);
    if (!fn && !sr) {
      // The search may have ended before this answer came, so the sender is still noted, but with
      // the weaker grade.
      if (lists_ok) dht_insert_node(e, m->id, from, fromlen, 1);
      return;
    }
    if (lists_ok) {
      dht_insert_node(e, m->id, from, fromlen, 2);
      take_nodes(e, m->nodes, m->nodes_len, AF_INET, sr);
      take_nodes(e, m->nodes6, m->nodes6_len, AF_INET6, sr);
    }
    if (!sr) return;
    // The found_len test lets a first value with seq 0 in, which the comparison alone would
    // refuse. After that only a higher seq replaces it: with 3 held, 2 and 3 are ignored and 4 is
    // taken.
    if (gm && m->blob_len > 0 && m->has_seq && (sr->found_len == 0 || m->seq > sr->found_seq)) {
      sr->found_seq = m->seq;
      memcpy(sr->found_value, m->blob, static_cast<size_t>(m->blob_len));
      sr->found_len = static_cast<size_t>(m->blob_len);
      // The value is also kept in our own store under the search target, so later get queries to
      // us can be answered with it.
      dht_store_mutable(e, sr->id, m->seq, m->blob, static_cast<size_t>(m->blob_len));
    }
    dht_search_send_get(e, sr, nullptr);
    // Recorded as replied, together with the token that a later announce or put to this node
    // needs.
    dht_search_add_node(e, sr, m->id, from, fromlen, true, m->token, m->token_len);
    if (gp && cb) {
      // The callback gets a pointer into the decoded message, valid only during the call, so it
      // must copy what it wants to keep.
      if (m->values_len > 0) cb(closure, DHT_EVENT_VALUES, sr->id, m->values, static_cast<size_t>(m->values_len));
      if (m->values6_len > 0)
        cb(closure, DHT_EVENT_VALUES6, sr->id, m->values6, static_cast<size_t>(m->values6_len));
    }
    return;
  }
  bool ap = dht_tid_match(m->tid, m->tid_len, "ap", &ttid);
  bool pm = dht_tid_match(m->tid, m->tid_len, "pm", &ttid);
  if (ap || pm) {
    dht_search* sr = dht_find_search(e, ttid, af);
    if (!sr || sr->is_mutable != pm) {
      dht_insert_node(e, m->id, from, fromlen, 1);
      return;
    }
    dht_insert_node(e, m->id, from, fromlen, 2);
    for (int i = 0; i < sr->numnodes; i++) {
      dht_search_node* n = &sr->nodes[i];
      if (memcmp(n->id, m->id, DHT_ID_LEN) != 0) continue;
      // An acknowledgement settles the outstanding request, so the request time and the ping count
      // are cleared along with setting acked.
      n->request_time = 0;
      n->reply_time = e->now;
      n->acked = true;
      n->pinged = 0;
      break;
    }
    if (ap) dht_search_send_get(e, sr, nullptr);
  }
}

void handle_query(dht_engine* e, int kind, const dht_message* m, const sockaddr* from, socklen_t fromlen) {
  // Only queries are limited; replies never reach this point. A refused query gets no answer, not
  // even an error, and its sender is not inserted.
  if (!dht_rate_limit(e)) return;
  dht_insert_node(e, m->id, from, fromlen, 1);
  uint8_t token[DHT_TOKEN_LEN];
  switch (kind) {
    case DHT_MSG_PING:
      dht_send_pong(e, from, fromlen, m->tid, m->tid_len);
      break;
    case DHT_MSG_FIND_NODE:
      dht_send_closest_nodes(e, from, fromlen, m->tid, m->tid_len, m->target, m->want, from->sa_family, nullptr,
                             nullptr, 0);
      break;
    case DHT_MSG_GET_PEERS:
      if (is_zero(m->info_hash)) {
        dht_send_error(e, from, fromlen, m->tid, m->tid_len, DHT_ERROR_CODE, "Get_peers with no info_hash");
        break;
      }
      dht_make_token(e, from, false, token);
      // Closest nodes go out together with any stored peers, and the token lets this sender
      // announce later from the same address and port.
      dht_send_closest_nodes(e, from, fromlen, m->tid, m->tid_len, m->info_hash, m->want, from->sa_family,
                             dht_find_storage(e, m->info_hash), token, DHT_TOKEN_LEN);
      break;
    case DHT_MSG_ANNOUNCE_PEER: {
      if (is_zero(m->info_hash)) {
        dht_send_error(e, from, fromlen, m->tid, m->tid_len, DHT_ERROR_CODE, "Announce_peer with no info_hash");
        break;
      }
      // The token proves that the sender received our answer at this address, so it cannot
      // announce on behalf of another host.
      if (!dht_check_token(e, m->token, m->token_len, from)) {
        dht_send_error(e, from, fromlen, m->tid, m->tid_len, DHT_ERROR_CODE, "Announce_peer with wrong token");
        break;
      }
      int port = m->port;
      const uint8_t* ip;
      int iplen;
      if (from->sa_family == AF_INET) {
        const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(from);
        // With implied_port the datagram's source port replaces the stated one, so the zero check
        // must come after this choice.
        if (m->implied_port) port = ntohs(sin->sin_port);
        ip = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
        iplen = 4;
      } else {
        const sockaddr_in6* sin6 = reinterpret_cast<const sockaddr_in6*>(from);
        if (m->implied_port) port = ntohs(sin6->sin6_port);
        ip = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
        iplen = 16;
      }
      if (port == 0) {
        dht_send_error(e, from, fromlen, m->tid, m->tid_len, DHT_ERROR_CODE,
                       "Announce_peer with forbidden port number");
        break;
      }
      dht_store_peer(e, m->info_hash, ip, iplen, static_cast<unsigned short>(port));
      dht_send_pong(e, from, fromlen, m->tid, m->tid_len);
      break;
    }
    case DHT_MSG_GET_MUTABLE: {
      if (is_zero(m->target)) {
        dht_send_error(e, from, fromlen, m->tid, m->tid_len, DHT_ERROR_CODE, "Get_mutable with no target");
        break;
      }
      // Without a usable want the answer covers the family the query came over.
      int want = m->want > 0 ? m->want : from->sa_family == AF_INET ? WANT4 : WANT6;
      // Room for eight entries each, 304 and 400 bytes. dht_closest_nodes is given no capacity, so
      // it must never write more than that.
      uint8_t nodes[8 * 38], nodes6[8 * 50];
      int nodes_len = 0, nodes6_len = 0;
      if (want & WANT4) dht_closest_nodes(e, AF_INET, m->target, nodes, &nodes_len);
      if (want & WANT6) dht_closest_nodes(e, AF_INET6, m->target, nodes6, &nodes6_len);
      dht_make_token(e, from, false, token);
      // The item may be null when nothing is stored; the nodes then let the sender carry on
      // elsewhere.
      dht_send_mutable_reply(e, from, fromlen, m->tid, m->tid_len, dht_find_mutable(e, m->target), nodes, nodes_len,
                             nodes6, nodes6_len, token, DHT_TOKEN_LEN);
      break;
    }
    case DHT_MSG_PUT_MUTABLE:
      if (is_zero(m->target)) {
        dht_send_error(e, from, fromlen, m->tid, m->tid_len, DHT_ERROR_CODE, "Put_mutable with no target");
      } else if (!m->has_seq) {
        dht_send_error(e, from, fromlen, m->tid, m->tid_len, DHT_ERROR_CODE, "Put_mutable with no seq");
      } else if (m->blob_len < 1 || m->blob_len > DHT_MAX_VALUE) {
        // The size is checked before the cast to size_t below, where a negative length would turn
        // huge.
        dht_send_error(e, from, fromlen, m->tid, m->tid_len, DHT_ERROR_CODE, "Put_mutable with invalid blob size");
      } else if (!dht_check_token(e, m->token, m->token_len, from)) {
        dht_send_error(e, from, fromlen, m->tid, m->tid_len, DHT_ERROR_CODE, "Put_mutable with wrong token");
      } else {
        dht_store_mutable(e, m->target, m->seq, m->blob, static_cast<size_t>(m->blob_len));
        dht_send_pong(e, from, fromlen, m->tid, m->tid_len);
      }
      break;
  }
}

}  // namespace

void dht_process_message(dht_engine* e, const uint8_t* buf, size_t len, const sockaddr* from, socklen_t fromlen,
                         dht_callback cb, void* closure) {
  dht_message m;
  // The message is not initialised here, so the handlers depend on dht_parse_message having set
  // the fields they read.
  int kind = dht_parse_message(buf, len, &m);
  if (kind == DHT_MSG_ERROR) return;
  // A zero id identifies nobody, and our own id means a message from ourselves or a sender using
  // our id; neither may enter the routing table.
  if (is_zero(m.id) || memcmp(m.id, e->myid, DHT_ID_LEN) == 0) return;
  if (kind == DHT_MSG_REPLY)
    handle_reply(e, &m, from, fromlen, cb, closure);
  else
    handle_query(e, kind, &m, from, fromlen);
}
