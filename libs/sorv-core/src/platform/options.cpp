/*
 * Returns one option letter per call and moves optind and optpos on, so a caller repeats the call
 * until it gets -1 and finds the operands from optind onwards.
 */
#include "options.h"

#include <cstring>

#include "platform.h"

int sorv_getopt(sorv_core_ctx* core, sorv_getopt_state* st, int argc, char* const argv[], const char* optstring) {
  st->optarg = nullptr;
  if (st->optind >= argc || !argv[st->optind]) return -1;
  const char* arg = argv[st->optind];
  // Position 1 means a new argument. A plain word or a lone "-" ends the scan without being
  // consumed; "--" is consumed first.
  if (st->optpos == 1) {
    if (arg[0] != '-' || arg[1] == '\0') return -1;
    if (arg[1] == '-' && arg[2] == '\0') {
      st->optind++;
      return -1;
    }
  }
  int c = static_cast<unsigned char>(arg[st->optpos]);
  st->optopt = c;
  // A ':' is syntax in optstring, so it can't be an option letter.
  const char* spec = (c == ':') ? nullptr : strchr(optstring, c);
  bool last_in_arg = arg[st->optpos + 1] == '\0';
  if (!spec) {
    if (st->opterr && optstring[0] != ':')
      sorv_platform_eprintf(core, "%s: illegal option -- %c\n", argv[0], c);
    if (last_in_arg) {
      st->optind++;
      st->optpos = 1;
    } else {
      st->optpos++;
    }
    return '?';
  }
  // With "p:", "-p80" yields "80" from the same argument, and "-p 80" takes the next one and skips
  // two.
  if (spec[1] == ':') {
    if (!last_in_arg) {
      st->optarg = arg + st->optpos + 1;
      st->optind++;
      st->optpos = 1;
    } else if (st->optind + 1 < argc) {
      st->optarg = argv[st->optind + 1];
      st->optind += 2;
      st->optpos = 1;
    } else {
      st->optind++;
      st->optpos = 1;
      if (optstring[0] == ':') return ':';
      if (st->opterr) sorv_platform_eprintf(core, "%s: option requires an argument -- %c\n", argv[0], c);
      return '?';
    }
    return c;
  }
  if (last_in_arg) {
    st->optind++;
    st->optpos = 1;
  } else {
    st->optpos++;
  }
  return c;
}
