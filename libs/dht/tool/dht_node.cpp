// dht-node: one DHT engine on a real UDP socket, for tests that need nodes to
// bootstrap from or to store items on.
//
//   dht-node [-a bind-address] [-p port] [-i hex-id] [-B host:port]...
//
// Prints "port <n>" once bound, then reads commands from standard input, one
// per line, and answers each with one line:
//   nodes                          -> "nodes <good> <dubious> <cached>"
//   items                          -> "items <count>"
//   get <target hex>               -> "ok <result>" (events follow as lines)
//   put <target hex> <seq> <hex>   -> "ok <result>"
//   ping <host>:<port>             -> "ok <send result>"
//   quit                           -> exits
// Events are printed as "event <n> <target hex> <data hex>". End of input
// leaves the node running until it is sent SIGTERM or SIGINT.
//
// Like every engine it ignores datagrams from loopback and other martian
// sources, so peers of a dht-node live on real or namespace addresses.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dht/dht.h"

namespace {

// Runs one DHT engine from a single-threaded poll loop. The engine gets its clock, random bytes,
// sending and hashing through the hooks set up in main, and reports through on_event, which shares
// standard output with the command answers. Datagrams go to dht_periodic as they arrive; when the
// clock's second changes, the loop also calls it without a packet and runs upkeep, which looks for
// nodes while few are known. A signal or quit ends the loop, and the engine is destroyed before
// its socket is closed.
volatile sig_atomic_t g_stop = 0;
// Only sets a flag, which is all a handler may do here; the loop tests it before each poll.
void on_signal(int) { g_stop = 1; }

int64_t now_seconds(void*) {
  timespec ts;
  // The monotonic clock keeps intervals right when the wall clock is set. A reading of 5 s becomes
  // 1000000005, so a last_search of 0 passes the 15 s test at once.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Offset so that "never" (0) is always long ago.
  return static_cast<int64_t>(ts.tv_sec) + 1000000000;
}

// Returns 0 once the whole buffer is filled, -1 on failure. getrandom may be interrupted or
// deliver less than asked, hence the loop.
int random_bytes(void*, void* buf, size_t len) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

int send_datagram(void*, int sock, const void* buf, size_t len, const sockaddr* to, socklen_t tolen) {
  return static_cast<int>(sendto(sock, buf, len, 0, to, tolen));
}

// Hashes a, b and c as one run of bytes with no separator, skipping null or empty parts. A shorter
// out_len truncates the digest: 20 keeps its first 20 bytes.
void sha256(void*, void* out, size_t out_len, const void* a, size_t a_len, const void* b, size_t b_len,
            const void* c, size_t c_len) {
  unsigned char md[32];
  unsigned int md_len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  if (a && a_len) EVP_DigestUpdate(ctx, a, a_len);
  if (b && b_len) EVP_DigestUpdate(ctx, b, b_len);
  if (c && c_len) EVP_DigestUpdate(ctx, c, c_len);
  EVP_DigestFinal_ex(ctx, md, &md_len);
  EVP_MD_CTX_free(ctx);
  memcpy(out, md, out_len < 32 ? out_len : 32);
}

std::string hex(const void* data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Turns each pair of digits into a byte, "0aff" into 0a and ff. After false, out may hold part of
// the result, so callers use it only after true.
bool unhex(const std::string& s, std::vector<uint8_t>* out) {
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v;
    if (sscanf(s.c_str() + i, "%2x", &v) != 1) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Runs inside engine calls, so its line can come out before the answer to the command that caused
// it. The flush matters because standard output on a pipe is block buffered.
void on_event(void*, int event, const uint8_t* target, const void* data, size_t len) {
  printf("event %d %s %s\n", event, hex(target, DHT_ID_LEN).c_str(), hex(data, len).c_str());
  fflush(stdout);
}

// Splits at the last colon and takes the first IPv4 address found; ss and len are set only on
// success.
bool resolve(const std::string& hostport, sockaddr_storage* ss, socklen_t* len) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = hostport.substr(0, colon), port = hostport.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return false;
  memcpy(ss, res->ai_addr, res->ai_addrlen);
  *len = res->ai_addrlen;
  freeaddrinfo(res);
  return true;
}

// The core's habit while it has few nodes: look for its own id every 15 s,
// and ping the bootstrap nodes again every 30 s while it has none.
struct bootstrap_state {
  std::vector<std::string> hosts;
  // Both times are in now_seconds units; 0 means never.
  int64_t last_search = 0;
  int64_t last_ping = 0;
};

// Looks the names up anew on each round, so a changed address is picked up. A host that fails is
// reported on standard error, away from the command answers, and the others are still pinged.
void ping_all(dht_engine* e, const bootstrap_state& b) {
  for (const std::string& h : b.hosts) {
    sockaddr_storage ss;
    socklen_t len;
    if (resolve(h, &ss, &len)) dht_ping_address(e, reinterpret_cast<sockaddr*>(&ss), len);
    else fprintf(stderr, "dht-node: cannot resolve %s\n", h.c_str());
  }
}

void upkeep(dht_engine* e, bootstrap_state* b, const uint8_t* myid) {
  int good = 0, dubious = 0;
  dht_count_nodes(e, AF_INET, &good, &dubious, nullptr, nullptr);
  int64_t now = now_seconds(nullptr);
  if (good >= 4) return;
  // A search needs some node to ask, so with none known the bootstrap hosts are pinged instead. In
  // whole seconds, more than 29 means 30: a ping at 100 is repeated at 130.
  if (good + dubious > 0) {
    if (now - b->last_search >= 15) {
      dht_start_search(e, myid, 0, AF_INET, on_event, nullptr);
      b->last_search = now;
    }
  } else if (!b->hosts.empty() && now - b->last_ping > 29) {
    ping_all(e, *b);
    b->last_ping = now;
  }
}

void command(dht_engine* e, const std::string& line, bool* quit) {
  char verb[16] = {};
  char a[2600] = {}, c[2600] = {};
  unsigned long long seq = 0;
  // Each width leaves room for the terminating NUL. The count tells which fields were present: get
  // needs 2, put needs 4. A longer value is cut at 2599 digits, an odd count that unhex refuses.
  int n = sscanf(line.c_str(), "%15s %2599s %llu %2599s", verb, a, &seq, c);
  std::vector<uint8_t> target, value;
  if (n >= 1 && strcmp(verb, "quit") == 0) {
    *quit = true;
  } else if (n >= 1 && strcmp(verb, "nodes") == 0) {
    int good = 0, dubious = 0, cached = 0;
    dht_count_nodes(e, AF_INET, &good, &dubious, &cached, nullptr);
    printf("nodes %d %d %d\n", good, dubious, cached);
  } else if (n >= 1 && strcmp(verb, "items") == 0) {
    printf("items %d\n", dht_mutable_count(e));
  } else if (n >= 2 && strcmp(verb, "get") == 0 && unhex(a, &target) && target.size() == DHT_ID_LEN) {
    // The engine call runs before printf writes, so events it raises appear ahead of the "ok"
    // line; the same holds for put.
    printf("ok %d\n", dht_get_mutable(e, target.data(), AF_INET, on_event, nullptr));
  } else if (n >= 4 && strcmp(verb, "put") == 0 && unhex(a, &target) && target.size() == DHT_ID_LEN &&
             unhex(c, &value)) {
    printf("ok %d\n", dht_put_mutable(e, target.data(), seq, value.data(), value.size(), on_event, nullptr));
  } else if (n >= 2 && strcmp(verb, "ping") == 0) {
    sockaddr_storage ss;
    socklen_t len;
    if (resolve(a, &ss, &len)) printf("ok %d\n", dht_ping_address(e, reinterpret_cast<sockaddr*>(&ss), len));
    else printf("error cannot resolve\n");
  } else {
    // Also reached by get or put with missing fields, bad hex or a target of the wrong length.
    printf("error unknown command\n");
  }
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string bind_address = "0.0.0.0";
  int port = 0;
  uint8_t myid[DHT_ID_LEN];
  bool have_id = false;
  bootstrap_state boot;
  int opt;
  while ((opt = getopt(argc, argv, "a:p:i:B:")) != -1) {
    std::vector<uint8_t> id;
    switch (opt) {
      case 'a': bind_address = optarg; break;
      case 'p': port = atoi(optarg); break;
      case 'i':
        if (!unhex(optarg, &id) || id.size() != DHT_ID_LEN) {
          fprintf(stderr, "dht-node: -i wants 64 hexadecimal digits\n");
          return 2;
        }
        memcpy(myid, id.data(), DHT_ID_LEN);
        have_id = true;
        break;
      case 'B': boot.hosts.push_back(optarg); break;
      default:
        fprintf(stderr, "usage: dht-node [-a address] [-p port] [-i hex-id] [-B host:port]...\n");
        return 2;
    }
  }
  if (!have_id && random_bytes(nullptr, myid, sizeof myid) != 0) return 1;

  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  if (s < 0 || inet_pton(AF_INET, bind_address.c_str(), &sin.sin_addr) != 1 ||
      bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    fprintf(stderr, "dht-node: cannot bind %s:%d: %s\n", bind_address.c_str(), port, strerror(errno));
    return 1;
  }
  socklen_t sl = sizeof sin;
  // With port 0 the kernel picks the port; this reads it back for the "port" line.
  getsockname(s, reinterpret_cast<sockaddr*>(&sin), &sl);

  dht_hooks hooks{nullptr, now_seconds, random_bytes, send_datagram, sha256, nullptr};
  dht_engine* e = dht_engine_create(&hooks);
  // Sent in the node's messages as the "v" value, as in the ping the test expects.
  static const uint8_t client_code[4] = {'S', 'V', 0, 0};
  if (!e || dht_engine_init(e, s, -1, myid, client_code) < 0) {
    fprintf(stderr, "dht-node: cannot start the engine\n");
    return 1;
  }
  // The handlers are in place before the port line, so a parent that has read it can stop the node
  // cleanly at once.
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);
  printf("port %d\n", ntohs(sin.sin_port));
  fflush(stdout);
  ping_all(e, boot);
  // Counts the round just sent, so upkeep does not repeat it on the first tick.
  boot.last_ping = now_seconds(nullptr);

  std::string pending;
  bool stdin_open = true, quit = false;
  int64_t last_tick = 0;
  while (!g_stop && !quit) {
    // poll skips a negative descriptor; without this, a closed standard input would wake the loop
    // without end.
    pollfd fds[2] = {{s, POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
    int r = poll(fds, 2, 1000);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && (fds[0].revents & POLLIN)) {
      uint8_t buf[2048];
      sockaddr_storage from;
      socklen_t fromlen = sizeof from;
      // One byte is held back for the NUL written after the packet. Bencoded dictionaries start
      // with 'd', so anything else is dropped.
      ssize_t n = recvfrom(s, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
      if (n > 0 && buf[0] == 'd') {
        buf[n] = 0;
        dht_periodic(e, buf, static_cast<size_t>(n), reinterpret_cast<sockaddr*>(&from), fromlen, nullptr, on_event,
                     nullptr);
      }
    }
    // A closed pipe may report POLLHUP without POLLIN; the read then returns 0 and ends input, not
    // the node.
    if (r > 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
      char chunk[4096];
      ssize_t n = read(0, chunk, sizeof chunk);
      if (n <= 0) {
        stdin_open = false;
      } else {
        pending.append(chunk, static_cast<size_t>(n));
        size_t nl;
        // Runs each complete line and keeps a partial one for the next read; lines after quit are
        // not run.
        while (!quit && (nl = pending.find('\n')) != std::string::npos) {
          command(e, pending.substr(0, nl), &quit);
          pending.erase(0, nl + 1);
        }
      }
    }
    int64_t now = now_seconds(nullptr);
    // Limits the timed work to once per clock second, however often datagrams wake the loop.
    if (now != last_tick) {
      last_tick = now;
      dht_periodic(e, nullptr, 0, nullptr, 0, nullptr, on_event, nullptr);
      upkeep(e, &boot, myid);
    }
  }
  dht_engine_destroy(e);
  close(s);
  return 0;
}
