// The descriptor sets of one loop pass, waited on with poll(). Each of the
// read and write sets holds at most 64 descriptors (a full set refuses more);
// poll() has no FD_SETSIZE, so a high descriptor number cannot overrun memory.
#pragma once

#include <poll.h>

constexpr int SORV_POLL_SET_MAX = 64;

struct sorv_pollset {
  pollfd fds[2 * SORV_POLL_SET_MAX];
  int n = 0;
  int read_count = 0;
  int write_count = 0;

  int find(int fd) const {
    for (int i = 0; i < n; i++)
      if (fds[i].fd == fd) return i;
    return -1;
  }
  bool add(int fd, short ev, int& count) {
    if (fd < 0) return false;
    int i = find(fd);
    if (i >= 0 && (fds[i].events & ev)) return true;
    if (count >= SORV_POLL_SET_MAX) return false;
    if (i < 0) {
      i = n++;
      fds[i].fd = fd;
      fds[i].events = 0;
      fds[i].revents = 0;
    }
    fds[i].events |= ev;
    count++;
    return true;
  }
  bool add_read(int fd) { return add(fd, POLLIN, read_count); }
  bool add_write(int fd) { return add(fd, POLLOUT, write_count); }
  void remove(int fd) {
    int i = find(fd);
    if (i < 0) return;
    if (fds[i].events & POLLIN) read_count--;
    if (fds[i].events & POLLOUT) write_count--;
    fds[i] = fds[--n];
  }
  bool readable(int fd) const {
    int i = find(fd);
    return i >= 0 && (fds[i].events & POLLIN) && (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL));
  }
  bool writable(int fd) const {
    int i = find(fd);
    return i >= 0 && (fds[i].events & POLLOUT) && (fds[i].revents & (POLLOUT | POLLHUP | POLLERR | POLLNVAL));
  }
  void clear_revents() {
    for (int i = 0; i < n; i++) fds[i].revents = 0;
  }
};
