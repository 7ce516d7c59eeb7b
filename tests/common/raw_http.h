// A plain-socket HTTP/1.1 client for tests: sends exact bytes, reads exact
// bytes, decodes chunked bodies, and can hang up at any point.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testhttp {

// Sends all of `bytes`; stops quietly when the peer is gone.
inline void SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. Any error or zero-byte send ends the
    // loop silently.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

struct Response {
  int status = 0;
  // Headers are stored in arrival order, with repeats kept.
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;                                          // de-chunked
  bool chunked = false;
  // Each chunk's data in order; this is filled only for chunked bodies.
  std::vector<std::string> chunks;

  // Returns the first value whose name matches exactly, so `name` must be lower-case. A missing
  // header gives "".
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return "";
  }
  // Returns every value, for headers sent more than once.
  std::vector<std::string> Headers(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
      if (k == name) out.push_back(v);
    return out;
  }
};

class Connection {
 public:
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() { Close(); }
  // Copying is deleted so that only one object closes the descriptor.
  Connection(const Connection&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }

  void Send(const std::string& bytes) { SendAll(fd_, bytes); }

  // Close can be called more than once; the second call sees fd_ at -1 and does nothing.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until `pred(buffer)` holds, the peer closes, or `timeout` passes.
  template <class Pred>
  bool ReadUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The predicate is tested on all buffered bytes before any read, so data left over from an
    // earlier read can satisfy it without blocking.
    while (!pred(buf_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // A poll that times out or is interrupted loops back, where the remaining time is
      // recomputed.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[65536];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      // On close or a read error, the result is whether the bytes already buffered are enough.
      if (n <= 0) return pred(buf_);
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one whole response (fixed length, chunked, or to the close).
  Response ReadResponse(bool head = false) {
    Response r;
    // If the header block never completes before the timeout, an empty Response with status 0 is
    // returned.
    ReadUntil([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
    const std::size_t end = buf_.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    std::string head_text = buf_.substr(0, end);
    // The header block is removed from buf_; any body bytes that arrived with it stay at the
    // front.
    buf_.erase(0, end + 4);
    std::size_t pos = head_text.find("\r\n");
    // The status is read from columns 9-11 of a line such as "HTTP/1.1 200 OK".
    r.status = std::stoi(head_text.substr(9, 3));
    long length = -1;
    // pos starts at the end of the status line, and each pass takes the text up to the next CRLF
    // as one header line.
    while (pos != std::string::npos) {
      const std::size_t next = head_text.find("\r\n", pos + 2);
      std::string line = head_text.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") length = std::stol(value);
      if (name == "transfer-encoding" && value == "chunked") r.chunked = true;
      r.headers.emplace_back(name, value);
    }
    // HEAD answers, 204 and 304 have no body even when they carry Content-Length, so reading stops
    // here.
    if (head || r.status == 204 || r.status == 304) return r;
    if (r.chunked) {
      for (;;) {
        ReadUntil([](const std::string& b) { return b.find("\r\n") != std::string::npos; });
        const std::size_t eol = buf_.find("\r\n");
        if (eol == std::string::npos) break;
        // The size line is hex, e.g. "1a" is 26 bytes. stoul stops at the first non-hex character.
        const std::size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
        // Waits until the size line, the data and the CRLF after it are all buffered.
        ReadUntil([&](const std::string& b) { return b.size() >= eol + 2 + size + 2; });
        if (buf_.size() < eol + 2 + size + 2) break;
        // For the zero-size chunk, eol + 4 removes "0\r\n" and the blank line that ends the body.
        if (size == 0) {
          buf_.erase(0, eol + 4);
          break;
        }
        r.chunks.push_back(buf_.substr(eol + 2, size));
        r.body += r.chunks.back();
        // Drops this chunk's size line, data and CRLF, so the next size line is at the front.
        buf_.erase(0, eol + 2 + size + 2);
      }
    } else if (length >= 0) {
      // If the peer closes early, the body is shorter than Content-Length.
      ReadUntil([&](const std::string& b) { return b.size() >= static_cast<std::size_t>(length); });
      r.body = buf_.substr(0, static_cast<std::size_t>(length));
      buf_.erase(0, std::min(buf_.size(), static_cast<std::size_t>(length)));
    } else {
      // With neither length nor chunking, the body is everything up to close or the 20 s timeout.
      ReadUntil([](const std::string&) { return false; });
      r.body = std::exchange(buf_, {});
    }
    return r;
  }

  // True when the peer has closed the connection (reads return 0).
  bool PeerClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char tmp[4096];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return true;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    return false;
  }

  // Gives direct access to the buffered bytes that have not been read yet.
  std::string& buffer() { return buf_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

inline std::string Request(const std::string& method, const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers = {},
                           const std::string& body = "", bool withLength = true) {
  // A Host header is always sent, and the caller's headers follow in order.
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  // Content-Length is added for any non-empty body and for every POST, so an empty POST sends 0.
  // withLength = false leaves it out.
  if (withLength && (!body.empty() || method == "POST")) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// One request on a fresh connection.
inline Response Exchange(int port, const std::string& request, bool head = false) {
  // The connection closes when `c` goes out of scope, after the response has been read.
  Connection c(port);
  c.Send(request);
  return c.ReadResponse(head);
}

}  // namespace testhttp
