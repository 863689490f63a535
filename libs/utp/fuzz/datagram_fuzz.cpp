// Feeds datagrams from one peer address into a context that accepts every
// connection. The input is split at each "\xff\xfe" pair into up to 16
// datagrams with the timers run in between, so a SYN followed by data, acks
// and resets reaches the connection's state machine, not only the parser.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "utp/utp.hpp"
#include "wire.hpp"

namespace {

uint64_t g_now_us = 1'000'000'000;

uint64_t on_accept(utp_callback_arguments* a) {
  static const char kHello[] = "hello";
  utp_write(a->socket, kHello, sizeof kHello - 1);
  return 0;
}
uint64_t on_read(utp_callback_arguments* a) {
  utp_read_drained(a->socket);
  if (a->len > 0 && a->buf[0] == 'C') utp_close(a->socket);
  return 0;
}
uint64_t on_sendto(utp_callback_arguments* a) {
  if (a->len > 1200) __builtin_trap();
  return 0;
}
uint64_t ms(utp_callback_arguments*) { return g_now_us / 1000; }
uint64_t us(utp_callback_arguments*) { return g_now_us; }
uint64_t rnd(utp_callback_arguments*) { return 0x5eed1234; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  utp_packet_view v;
  (void)utp_packet_parse(data, size, &v);

  utp_context* ctx = utp_init(2);
  utp_set_callback(ctx, UTP_ON_ACCEPT, on_accept);
  utp_set_callback(ctx, UTP_ON_READ, on_read);
  utp_set_callback(ctx, UTP_SENDTO, on_sendto);
  utp_set_callback(ctx, UTP_GET_MILLISECONDS, ms);
  utp_set_callback(ctx, UTP_GET_MICROSECONDS, us);
  utp_set_callback(ctx, UTP_GET_RANDOM, rnd);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(7000);
  from.sin_addr.s_addr = htonl(0x7f000001);

  size_t start = 0;
  for (int n = 0; n < 16 && start <= size; ++n) {
    size_t end = start;
    while (end + 1 < size && !(data[end] == 0xff && data[end + 1] == 0xfe)) ++end;
    if (end + 1 >= size) end = size;
    utp_process_udp(ctx, data + start, end - start, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    utp_issue_deferred_acks(ctx);
    g_now_us += 700'000;
    utp_check_timeouts(ctx);
    start = end + 2;
  }
  utp_destroy(ctx);
  return 0;
}
