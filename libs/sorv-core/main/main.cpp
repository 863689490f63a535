// The core process.
#include <fcntl.h>
#include <unistd.h>

#include "core.h"

int main(int argc, char** argv) {
  // A core started with a standard stream closed would hand that number to
  // its first socket or file; keep 0-2 taken so they stay the process's own.
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) == -1) {
      int n = open("/dev/null", O_RDWR);
      if (n >= 0 && n != fd) close(n);
    }
  }
  return sorv_core_main(argc, argv);
}
