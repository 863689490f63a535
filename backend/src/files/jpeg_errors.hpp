#pragma once

// libjpeg reports errors by calling error_exit, which must not return; ours
// keeps the message and jumps back to the caller's one setjmp. The steps
// between setjmp and a jump run only C code and touch no object of that
// frame, so the jump skips no destructor.

// clang-format off
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

namespace files {

struct JpegErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] inline void jpeg_fail(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

// Warnings about damaged data are not printed: nothing is written to
// standard error for a picture that cannot be made.
inline void jpeg_quiet(j_common_ptr) {}

}  // namespace files
