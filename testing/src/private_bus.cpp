/*
 * Starts a dbus-daemon of its own, listening in a temporary folder, and takes the bus address from
 * the first line the daemon prints. If it cannot start, the address stays empty.
 */
#include "sorv-testing/private_bus.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "sorv-testing/temp_dir.hpp"

namespace sorv_test {

struct PrivateBus::Dir {
  sorv_test::TempDir dir;
};

PrivateBus::PrivateBus() : dir_(std::make_unique<Dir>()) {
  const auto folder = dir_->dir.path();
  const auto config = folder / "bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:tmpdir="
                        << folder.string()
                        << "</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  const std::string arg = "--config-file=" + config.string();
  pid_ = fork();
  if (pid_ == 0) {
    // The copy on descriptor 1 survives the exec, while both original pipe ends are close-on-exec.
    dup2(out[1], 1);
    execlp("dbus-daemon", "dbus-daemon", arg.c_str(), "--nofork", "--print-address=1", static_cast<char*>(nullptr));
    _exit(127);
  }
  // While the parent held this end open, the read below would not see the pipe close after a
  // failed start.
  close(out[1]);
  // The daemon prints its address once it listens; a daemon that failed
  // closes the pipe instead.
  std::string line;
  char c;
  while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  address_ = line;
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    // The daemon is reaped here, before the member that holds its folder is destroyed.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace sorv_test
