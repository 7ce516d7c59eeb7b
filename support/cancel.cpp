/*
 * Implements Cancellation and EventFd on eventfd counters, and WaitReadable on poll(2) with the
 * cancellation fd in slot 0.
 */
#include "support/cancel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace support {
namespace {

int NewEventFd() {
  // Non-blocking, so Drain on a zero counter returns at once instead of blocking.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) std::abort();  // out of descriptors: nothing sensible to go on with
  return fd;
}

void Bump(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

}  // namespace

Cancellation::Cancellation() : fd_(NewEventFd()) {}
Cancellation::~Cancellation() { ::close(fd_); }

void Cancellation::Cancel() {
  // Only the first Cancel bumps the counter; it is never read, so the fd stays readable.
  if (!cancelled_.exchange(true, std::memory_order_acq_rel)) Bump(fd_);
}

EventFd::EventFd() : fd_(NewEventFd()) {}
EventFd::~EventFd() { ::close(fd_); }
void EventFd::Notify() { Bump(fd_); }
void EventFd::Drain() {
  std::uint64_t v;
  [[maybe_unused]] const ssize_t n = ::read(fd_, &v, sizeof v);
}

int WaitReadable(const int* fds, int count, const Cancellation& c) {
  std::vector<pollfd> p(static_cast<std::size_t>(count) + 1);
  p[0] = {c.fd(), POLLIN, 0};
  for (int i = 0; i < count; ++i) p[static_cast<std::size_t>(i) + 1] = {fds[i], POLLIN, 0};
  for (;;) {
    // Checked before each poll, and slot 0 is tested before the others, so cancellation wins over
    // ready fds; among those, the lowest index wins.
    if (c.IsCancelled()) return -1;
    const int r = ::poll(p.data(), p.size(), -1);
    if (r < 0 && errno == EINTR) continue;
    if (p[0].revents) return -1;
    for (int i = 0; i < count; ++i)
      if (p[static_cast<std::size_t>(i) + 1].revents) return i;
  }
}

}  // namespace support
