// An unbuffered hand-over of one value from a worker to a waiting endpoint.
//
// Send() completes when the receiver takes the value, or returns false at once
// when the cancellation is raised first, so a worker never waits on a
// hand-over that nobody will take. The receiver polls ready_fd() (alone or
// with other fds) and calls TryTake().
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "support/cancel.h"

namespace support {

template <class T>
class Handover {
 public:
  bool Send(T value, const Cancellation& cancel) {
    {
      std::lock_guard lock(mu_);
      slot_ = std::move(value);
    }
    ready_.Notify();
    const int fd = taken_.fd();
    const bool taken = WaitReadable(&fd, 1, cancel) == 0;
    std::lock_guard lock(mu_);
    if (taken || !slot_) return true;  // taken, possibly just as the cancel came
    slot_.reset();
    return false;
  }

  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    ready_.Drain();
    if (!slot_) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    taken_.Notify();
    return v;
  }

  int ready_fd() const { return ready_.fd(); }

 private:
  std::mutex mu_;
  std::optional<T> slot_;  // guarded by mu_
  EventFd ready_;
  EventFd taken_;
};

}  // namespace support
