// The command line's option scanner, as the C library's getopt but with its
// state in the caller's hands (the core keeps it), so each core parses its
// arguments afresh and reports a bad option through its own print hook.
#pragma once

struct sorv_core_ctx;

struct sorv_getopt_state {
  int optind = 1;
  int opterr = 1;
  int optopt = 0;
  int optpos = 1;  // position within the current argument
  const char* optarg = nullptr;
};
int sorv_getopt(sorv_core_ctx* core, sorv_getopt_state* st, int argc, char* const argv[], const char* optstring);
