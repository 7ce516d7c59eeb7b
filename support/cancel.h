// Cancellation of one request: raised once, seen by every wait.
//
// Raising it makes fd() readable for good, so any poll(2)-based wait (the
// relay, the HTTP client, the child runner, a hand-over) wakes at once.
// Thread-safe; Cancel() may be called any number of times from any thread.
#pragma once

#include <atomic>

namespace support {

class Cancellation {
 public:
  Cancellation();
  ~Cancellation();
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  void Cancel();
  bool IsCancelled() const { return cancelled_.load(std::memory_order_acquire); }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<bool> cancelled_{false};
};

// A counting eventfd: Notify() makes fd() readable until Drain().
class EventFd {
 public:
  EventFd();
  ~EventFd();
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  void Notify();
  void Drain();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Polls `fds` (for readability) together with `c`; returns the index of the
// first ready fd, or -1 once `c` is cancelled. Restarts on EINTR.
int WaitReadable(const int* fds, int count, const Cancellation& c);

}  // namespace support
