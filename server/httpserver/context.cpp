/*
 * Implements the request handle's reading helpers and its response writer over a raw socket. Send
 * writes a fixed-length answer at once. Commit, Write and Flush build a chunked answer whose
 * status line and headers ride with the first flushed chunk, and Finish closes it. All output
 * passes through SendAll, which marks the context broken and cancels the request when a write
 * fails. Await polls the cancellation, the client socket and the caller's descriptors together.
 */
#include "server/httpserver/context.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstring>

namespace httpserver {

namespace http = boost::beast::http;

Context::Context(Request req, int fd) : req_(std::move(req)), fd_(fd) {}

// The path is everything before the first '?', undecoded.
std::string Context::path() const { return req_.target.substr(0, req_.target.find('?')); }

std::string Context::query() const {
  const std::size_t q = req_.target.find('?');
  return q == std::string::npos ? "" : req_.target.substr(q + 1);
}

std::vector<std::string> Context::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (auto [it, end] = req_.headers.equal_range(name); it != end; ++it)
    out.emplace_back(it->value());
  return out;
}

std::string Context::Header(std::string_view name) const {
  auto it = req_.headers.find(name);
  return it == req_.headers.end() ? "" : std::string(it->value());
}

bool Context::HasQueryParam(std::string_view name) const {
  const std::string text = query();
  std::string_view q = text;
  while (!q.empty()) {
    const std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // Compares only the part before any '=', so both "pretty" and "pretty=0" match the name
    // "pretty".
    if (pair.substr(0, pair.find('=')) == name) return true;
    q.remove_prefix(amp == std::string_view::npos ? q.size() : amp + 1);
  }
  return false;
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  if (!committed_) res_headers_.set(name, value);
}

void Context::SetStatus(int status) {
  if (!committed_) status_ = status;
}

std::string Context::Head(int status, bool chunked, std::size_t length) const {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
  // Unknown status codes get an empty reason phrase, e.g. "HTTP/1.1 599 ".
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason != "<unknown-status>") head.append(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& f : res_headers_) {
    head.append(f.name_string().data(), f.name_string().size());
    head += ": ";
    head.append(f.value().data(), f.value().size());
    head += "\r\n";
  }
  // Keep-alive is the HTTP/1.1 default, so only its absence is stated.
  if (!req_.keep_alive) head += "Connection: close\r\n";
  // A chunked head carries no Content-Length, and the length argument is ignored for it.
  head += chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(length) + "\r\n";
  head += "\r\n";
  return head;
}

void Context::Commit(int status) {
  if (committed_) return;
  status_ = status;
  committed_ = true;
  // The headers are captured into head_ now, and SetHeader ignores later calls once committed.
  chunked_ = true;
  head_ = Head(status, true, 0);
}

support::Status Context::Write(std::string_view data) {
  if (!committed_) Commit(200);
  // After Send the response is not chunked, so further writes fail.
  if (!chunked_) return support::Fail("response already sent");
  pending_.append(data);
  return {};
}

support::Status Context::Flush() {
  // A flush before any write commits a chunked response with the current status.
  if (!committed_) Commit(status_);
  // Nothing to do for fixed-length answers, or when the head is out and nothing is buffered; a
  // first flush with an empty buffer still sends the head alone.
  if (!chunked_ || (pending_.empty() && head_sent_)) return {};
  char size[24];
  std::string_view frame;
  if (!pending_.empty()) {
    // The chunk size is written in hex: 26 buffered bytes give "1a\r\n".
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", pending_.size());
    frame = std::string_view(size, static_cast<std::size_t>(n));
  }
  // Head, size line, data and trailing CRLF go out in one call; an empty buffer is never framed,
  // since a zero size would end the body.
  auto st = SendAll(head_sent_ ? "" : head_, frame, pending_, pending_.empty() ? "" : "\r\n");
  // head_sent_ is set even when sending failed; broken_ then stops later sends.
  head_sent_ = true;
  pending_.clear();
  return st;
}

support::Status Context::Send(int status, std::string_view body) {
  if (committed_) return {};
  status_ = status;
  committed_ = true;
  finished_ = true;
  const std::string head = Head(status, false, body.size());
  // For HEAD the Content-Length still states the body size, but no body bytes follow.
  return SendAll(head, req_.head ? "" : body, "", "");
}

support::Status Context::Finish() {
  if (finished_) return {};
  // With nothing committed, answers with the current status and an empty fixed-length body.
  if (!committed_) return Send(status_, "");
  finished_ = true;
  if (auto st = Flush(); !st) return st;
  // The zero-length chunk closes the chunked body.
  return SendAll("0\r\n\r\n", "", "", "");
}

support::Status Context::SendAll(std::string_view a, std::string_view b, std::string_view c,
                                 std::string_view d) {
  // After one failed write, every later send fails at once without touching the socket.
  if (broken_) return support::Fail("write: broken pipe");
  iovec iov[4] = {{const_cast<char*>(a.data()), a.size()},
                  {const_cast<char*>(b.data()), b.size()},
                  {const_cast<char*>(c.data()), c.size()},
                  {const_cast<char*>(d.data()), d.size()}};
  iovec* v = iov;
  int count = 4;
  while (count > 0) {
    // Empty buffers are skipped, so sendmsg never starts on a zero-length entry.
    if (v->iov_len == 0) {
      ++v, --count;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = v;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE signal.
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      // An interrupted call retries with the same vector.
      if (errno == EINTR) continue;
      broken_ = true;
      cancel_.Cancel();
      return support::Fail(std::string("write: ") + std::strerror(errno));
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= v->iov_len) left -= v->iov_len, ++v, --count;
    if (count > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
  return {};
}

int Context::Await(const int* fds, int count) {
  std::vector<pollfd> p;
  // Slot 0 is the cancellation, slot 1 the client socket watched for hang-up; the caller's
  // descriptors follow, at their index plus 2.
  p.push_back({cancel_.fd(), POLLIN, 0});
  p.push_back({fd_, POLLRDHUP, 0});
  for (int i = 0; i < count; ++i) p.push_back({fds[i], POLLIN, 0});
  for (;;) {
    if (cancel_.IsCancelled()) return -1;
    // Waits without a timeout; a poll failure other than EINTR cancels the request.
    if (::poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      cancel_.Cancel();
      return -1;
    }
    // An event on the cancellation descriptor ends the wait without raising the cancellation
    // again.
    if (p[0].revents) return -1;
    // A hang-up or error on the client socket cancels the request.
    if (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
      cancel_.Cancel();
      return -1;
    }
    // When several are ready, the lowest index is returned.
    for (int i = 0; i < count; ++i)
      if (p[static_cast<std::size_t>(i) + 2].revents) return i;
  }
}

}  // namespace httpserver
