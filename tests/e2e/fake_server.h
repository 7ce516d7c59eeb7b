// A scriptable HTTP server on an ephemeral loopback port, standing in for a
// model server: it records every request and lets the test write the answer
// byte by byte (chunked streams, pauses, resets, hang-ups).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/raw_http.h"

namespace e2e {

// Lookups compare names exactly, so callers pass them lower-cased. Header returns the first match
// or an empty string, so HasHeader is what tells an absent header from one with an empty value.
struct Recorded {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return "";
  }
  bool HasHeader(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return true;
    return false;
  }
};

// Writes raw response bytes to one accepted socket it does not own. A response is either one Reply
// call, or StartChunked followed by Chunk calls and then EndChunked.
class FakeConn {
 public:
  explicit FakeConn(int fd) : fd_(fd) {}
  void Send(const std::string& bytes) { testhttp::SendAll(fd_, bytes); }
  void StartChunked(const std::string& contentType, int status = 200) {
    Send("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + contentType +
         "\r\nTransfer-Encoding: chunked\r\n\r\n");
  }
  void Chunk(const std::string& data) {
    char size[32];
    // The size is written in hex, e.g. 26 bytes give "1a\r\n". An empty string gives "0\r\n\r\n",
    // which is the terminating chunk.
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    Send(size + data + "\r\n");
  }
  void EndChunked() { Send("0\r\n\r\n"); }
  void Reply(int status, const std::string& contentType, const std::string& body) {
    Send("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  // Drops the connection with a reset.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(fd_, SHUT_RDWR);
  }
  // True once the client closed its side (within `timeout`).
  bool WaitPeerClosed(std::chrono::milliseconds timeout) {
    // Polls in 50 ms slices until the deadline. Data the client still sends is read and dropped,
    // and only a recv of zero or less counts as the peer having closed.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char b[256];
      if (::recv(fd_, b, sizeof b, MSG_DONTWAIT) <= 0) return true;
    }
    return false;
  }

 private:
  int fd_;
};

// Each accepted connection gets its own thread, which reads one request, records it, wakes
// WaitRequests and then runs the handler. A handler may therefore block, e.g. in WaitPeerClosed,
// without holding up other connections.
class FakeServer {
 public:
  using Handler = std::function<void(const Recorded&, FakeConn&)>;

  // Port 0 in the zeroed address lets the kernel pick a free port, and getsockname reads it back
  // before the acceptor thread starts.
  explicit FakeServer(Handler h) : handler_(std::move(h)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  // Shutting down the listening socket makes accept4 fail, so AcceptLoop ends; once it is joined,
  // no new threads or descriptors appear. Shutting down each connection unblocks recv in Serve and
  // in handlers. Descriptors are closed only after every thread has joined.
  ~FakeServer() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Recorded> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until `n` requests have arrived.
  bool WaitRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  // stopping_ is checked after accept4, so a connection that raced with the destructor is closed
  // instead of served.
  void AcceptLoop() {
    for (;;) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      if (stopping_) {
        ::close(fd);
        return;
      }
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Reads one request per connection: the headers up to the blank line, then Content-Length bytes.
  // Without that header the body is empty, and bytes after the body are ignored.
  void Serve(int fd) {
    std::string buf;
    char tmp[65536];
    auto fill = [&](auto done) {
      while (!done()) {
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      return true;
    };
    if (!fill([&] { return buf.find("\r\n\r\n") != std::string::npos; })) return;
    Recorded r;
    const std::size_t end = buf.find("\r\n\r\n");
    const std::string head = buf.substr(0, end);
    std::size_t line = head.find("\r\n");
    const std::string first = head.substr(0, line);
    // For "POST /api/generate HTTP/1.1" the method is "POST" and the target is the text between
    // the first and last space, "/api/generate".
    r.method = first.substr(0, first.find(' '));
    r.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    std::size_t length = 0;
    // line sits on the \r\n before each header; the last header runs to the end of head, where
    // next is npos and the loop ends.
    while (line != std::string::npos) {
      const std::size_t next = head.find("\r\n", line + 2);
      const std::string h = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
      line = next;
      std::string name = h.substr(0, h.find(':'));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = h.substr(h.find(':') + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") length = std::stoul(value);
      r.headers.emplace_back(name, value);
    }
    buf.erase(0, end + 4);
    // The result is ignored: if the client closes early, the body is whatever arrived, cut to
    // length.
    fill([&] { return buf.size() >= length; });
    r.body = buf.substr(0, length);
    {
      std::lock_guard lock(mu_);
      // The request is recorded and waiters are woken before the handler runs, so a test can see
      // the request while the handler is still answering.
      requests_.push_back(r);
    }
    cv_.notify_all();
    FakeConn conn(fd);
    handler_(r, conn);
    ::shutdown(fd, SHUT_WR);
  }

  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Recorded> requests_;  // guarded by mu_
  std::vector<int> fds_;            // guarded by mu_
  std::list<std::thread> threads_;  // guarded by mu_ while accepting
};

}  // namespace e2e
