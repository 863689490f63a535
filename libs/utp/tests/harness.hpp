// Two (or more) uTP contexts joined by an in-memory datagram link on a virtual
// clock. The link drops, duplicates, reorders and delays datagrams at settable
// rates from a seeded generator, so every run of a test sees the same network.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "impaired_link.hpp"
#include "utp/utp.hpp"
#include "wire.hpp"

namespace utptest {

struct Net;

// The application side of one socket: what it read, what it still has to
// write, and every notice it got.
struct Stream {
  utp_socket* sock = nullptr;
  std::string got;
  std::string out;
  size_t out_off = 0;
  bool close_when_sent = false;
  bool closed = false;
  bool connected = false;
  bool eof = false;
  bool destroyed = false;
  bool read_after_eof = false;
  int error = -1;
  int writable = 0;
  int zero_writes = 0;
  // A reader that keeps what it is handed until take() (a slow consumer
  // behind it): the socket is told how much it holds.
  bool holds = false;
  size_t taken = 0;

  // Takes everything read so far.
  void take() {
    taken = got.size();
    utp_set_read_held(sock, 0);
  }

  bool all_sent() const { return out_off == out.size(); }

  // Writes as much as the socket takes; closes once everything went out
  // when asked to.
  void pump() {
    while (sock != nullptr && !closed && out_off < out.size()) {
      size_t chunk = out.size() - out_off;
      if (chunk > 65536) chunk = 65536;
      ssize_t n = utp_write(sock, out.data() + out_off, chunk);
      if (n <= 0) {
        if (n == 0) ++zero_writes;
        return;
      }
      out_off += size_t(n);
      if (size_t(n) < chunk) return;
    }
    if (sock != nullptr && close_when_sent && !closed && all_sent()) close();
  }

  void close() {
    closed = true;
    utp_close(sock);
  }
};

// The receive buffer of a node's UDP socket, for a node that reads its
// datagrams at a limited pace: what arrives while it holds `capacity`
// datagrams is dropped, as the kernel drops it (and counts it). The node's
// loop reads one datagram each `read_us`, none before it arrived.
struct SocketBuffer {
  size_t capacity = 0;  // 0: no buffer, every datagram is read as it arrives
  uint64_t read_us = 0;
  struct Held {
    sockaddr_in from;
    std::vector<uint8_t> bytes;
  };
  std::deque<Held> held;
  uint64_t next_read_us = 0;
  uint64_t dropped = 0;
  size_t most = 0;  // the most datagrams it held at once
};

struct Node {
  Net* net = nullptr;
  utp_context* ctx = nullptr;
  sockaddr_in addr{};
  std::vector<std::unique_ptr<Stream>> streams;
  // Runs for each accepted socket; the default keeps it.
  std::function<void(Stream&)> on_accept;
  SocketBuffer socket;

  Stream& connect_to(const Node& peer) {
    streams.push_back(std::make_unique<Stream>());
    Stream& st = *streams.back();
    st.sock = utp_create_socket(ctx);
    utp_set_userdata(st.sock, &st);
    utp_connect(st.sock, reinterpret_cast<const sockaddr*>(&peer.addr), sizeof peer.addr);
    return st;
  }
};

struct Sent {
  const Node* from;
  std::vector<uint8_t> bytes;
  sockaddr_in to;
};

struct Net {
  uint64_t now_us = 5'000'000'000;
  Impairment imp;
  struct Route {
    sockaddr_in to;
    sockaddr_in from;
  };
  ImpairedLink<Route> link{1};
  std::mt19937_64 lib_rng{2};
  std::vector<std::unique_ptr<Node>> nodes;
  size_t largest = 0;
  uint64_t mtu = 1200;  // what every context is told its datagrams may carry
  bool record = false;
  std::vector<Sent> sent;  // every datagram handed to the link, when record is set

  ~Net() {
    for (auto& n : nodes) utp_destroy(n->ctx);
  }

  Node& add_node(uint8_t last_octet, uint16_t port) {
    nodes.push_back(std::make_unique<Node>());
    Node& n = *nodes.back();
    n.net = this;
    n.addr.sin_family = AF_INET;
    n.addr.sin_port = htons(port);
    n.addr.sin_addr.s_addr = htonl(0x7f000000u | last_octet);
    start(n);
    return n;
  }

  // A fresh context at the node's address: the old one's connections are
  // forgotten, as after a crash.
  void restart(Node& n) {
    utp_destroy(n.ctx);
    n.streams.clear();
    start(n);
  }

  void start(Node& n) {
    n.ctx = utp_init(2);
    utp_context_set_userdata(n.ctx, &n);
    utp_set_callback(n.ctx, UTP_SENDTO, &Net::cb_sendto);
    utp_set_callback(n.ctx, UTP_ON_READ, &Net::cb_read);
    utp_set_callback(n.ctx, UTP_ON_STATE_CHANGE, &Net::cb_state);
    utp_set_callback(n.ctx, UTP_ON_ERROR, &Net::cb_error);
    utp_set_callback(n.ctx, UTP_ON_ACCEPT, &Net::cb_accept);
    utp_set_callback(n.ctx, UTP_GET_MILLISECONDS, &Net::cb_ms);
    utp_set_callback(n.ctx, UTP_GET_MICROSECONDS, &Net::cb_us);
    utp_set_callback(n.ctx, UTP_GET_RANDOM, &Net::cb_random);
    utp_set_callback(n.ctx, UTP_GET_UDP_MTU, &Net::cb_mtu);
  }

  Node* node_at(const sockaddr_in& a) {
    for (auto& n : nodes)
      if (n->addr.sin_port == a.sin_port && n->addr.sin_addr.s_addr == a.sin_addr.s_addr) return n.get();
    return nullptr;
  }

  void transmit(const Node& from, const uint8_t* buf, size_t len, const sockaddr_in& to) {
    if (len > largest) largest = len;
    if (record) sent.push_back({&from, std::vector<uint8_t>(buf, buf + len), to});
    link.transmit(now_us, imp, buf, len, Route{to, from.addr}, from.addr.sin_addr.s_addr);
  }

  // Hands one datagram to a node as if it came from `from`.
  void inject(Node& to, const void* buf, size_t len, const sockaddr_in& from) {
    utp_process_udp(to.ctx, static_cast<const uint8_t*>(buf), len, reinterpret_cast<const sockaddr*>(&from),
                    sizeof from);
    utp_issue_deferred_acks(to.ctx);
  }

  // Moves time forward, delivering datagrams and running the timers, until
  // done() holds or `limit_us` of virtual time has passed; false on the latter.
  // Each node's loop runs every millisecond, when a datagram reaches it and
  // when a packet its pace held back is due, as a loop that sleeps for
  // utp_pace_wait_us does.
  bool run_until(const std::function<bool()>& done, uint64_t limit_us) {
    uint64_t end = now_us + limit_us;
    while (!done()) {
      if (now_us >= end) return false;
      uint64_t next = now_us + 1000;
      if (link.next_at() < next) next = link.next_at() > now_us ? link.next_at() : now_us;
      for (auto& n : nodes) {
        int64_t wait = utp_pace_wait_us(n->ctx);
        if (wait >= 0 && now_us + uint64_t(wait) < next) next = now_us + uint64_t(wait);
        if (!n->socket.held.empty() && n->socket.next_read_us < next)
          next = n->socket.next_read_us > now_us ? n->socket.next_read_us : now_us;
      }
      now_us = next;
      Route r;
      std::vector<uint8_t> d;
      while (link.pop_due(now_us, &r, &d)) {
        Node* n = node_at(r.to);
        if (n == nullptr) continue;
        SocketBuffer& sb = n->socket;
        if (sb.capacity == 0) {
          utp_process_udp(n->ctx, d.data(), d.size(), reinterpret_cast<const sockaddr*>(&r.from), sizeof r.from);
          continue;
        }
        if (sb.held.size() >= sb.capacity) {
          ++sb.dropped;
          continue;
        }
        if (sb.held.empty() && sb.next_read_us < now_us) sb.next_read_us = now_us;
        sb.held.push_back({r.from, std::move(d)});
        if (sb.held.size() > sb.most) sb.most = sb.held.size();
      }
      for (auto& n : nodes) {
        SocketBuffer& sb = n->socket;
        while (!sb.held.empty() && sb.next_read_us <= now_us) {
          SocketBuffer::Held h = std::move(sb.held.front());
          sb.held.pop_front();
          utp_process_udp(n->ctx, h.bytes.data(), h.bytes.size(), reinterpret_cast<const sockaddr*>(&h.from),
                          sizeof h.from);
          sb.next_read_us += sb.read_us;
        }
      }
      for (size_t i = 0; i < nodes.size(); ++i) {
        utp_issue_deferred_acks(nodes[i]->ctx);
        utp_check_timeouts(nodes[i]->ctx);
      }
    }
    return true;
  }

  static Net& of(utp_callback_arguments* a) { return *node_of(a).net; }
  static Node& node_of(utp_callback_arguments* a) {
    return *static_cast<Node*>(utp_context_get_userdata(a->context));
  }
  static Stream* stream_of(utp_callback_arguments* a) { return static_cast<Stream*>(utp_get_userdata(a->socket)); }

  static uint64_t cb_sendto(utp_callback_arguments* a) {
    sockaddr_in to{};
    memcpy(&to, a->address, sizeof to);
    of(a).transmit(node_of(a), a->buf, a->len, to);
    return 0;
  }
  static uint64_t cb_read(utp_callback_arguments* a) {
    if (Stream* st = stream_of(a)) {
      if (st->eof) st->read_after_eof = true;
      st->got.append(reinterpret_cast<const char*>(a->buf), a->len);
      if (st->holds) {
        utp_set_read_held(a->socket, st->got.size() - st->taken);
        return 0;
      }
    }
    utp_read_drained(a->socket);
    return 0;
  }
  static uint64_t cb_state(utp_callback_arguments* a) {
    Stream* st = stream_of(a);
    if (st == nullptr) return 0;
    switch (a->state) {
      case UTP_STATE_CONNECT:
        st->connected = true;
        st->pump();
        break;
      case UTP_STATE_WRITABLE:
        ++st->writable;
        st->pump();
        break;
      case UTP_STATE_EOF:
        st->eof = true;
        break;
      case UTP_STATE_DESTROYING:
        st->destroyed = true;
        st->sock = nullptr;
        break;
    }
    return 0;
  }
  static uint64_t cb_error(utp_callback_arguments* a) {
    if (Stream* st = stream_of(a)) st->error = a->error_code;
    return 0;
  }
  static uint64_t cb_accept(utp_callback_arguments* a) {
    Node& n = node_of(a);
    n.streams.push_back(std::make_unique<Stream>());
    Stream& st = *n.streams.back();
    st.sock = a->socket;
    st.connected = true;
    utp_set_userdata(a->socket, &st);
    if (n.on_accept) n.on_accept(st);
    st.pump();
    return 0;
  }
  static uint64_t cb_ms(utp_callback_arguments* a) { return of(a).now_us / 1000; }
  static uint64_t cb_us(utp_callback_arguments* a) { return of(a).now_us; }
  static uint64_t cb_random(utp_callback_arguments* a) { return of(a).lib_rng() & 0xffffffffu; }
  static uint64_t cb_mtu(utp_callback_arguments* a) { return of(a).mtu; }
};

inline std::string pattern(size_t n, uint64_t seed) {
  std::mt19937_64 r(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(r());
  return s;
}

inline utp_packet_view parse(const std::vector<uint8_t>& d) {
  utp_packet_view v{};
  utp_packet_parse(d.data(), d.size(), &v);
  return v;
}

}  // namespace utptest
