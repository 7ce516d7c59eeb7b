// The request handle: what every step and endpoint sees of one HTTP request.
//
// Request side: method, target, headers, body, the client's address and the
// request's cancellation, raised when the client goes away (a hang-up seen by
// Await, or a failed write) and when the handling has ended.
//
// Response side: a header map, a status and a committed flag. Write() commits
// status 200 if nothing was committed yet, and buffers; Flush() sends what was
// buffered as one chunk of a chunked response in one system call (the status
// line and headers travel with the first chunk). Send() answers at once with
// a fixed-length body. A status given after the commit changes nothing.
//
// Threads: one writer at a time (the worker while it runs, the endpoint after
// the hand-over); Await() may run on another thread concurrently with writes.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/cancel.h"
#include "support/error.h"
#include "support/line_sink.h"
#include "support/value.h"

namespace httpserver {

struct Request {
  std::string method;
  std::string target;  // as in the request line: path and query, not decoded
  boost::beast::http::fields headers;
  std::string body;
  bool has_body = false;  // Content-Length above 0, or a chunked body
  bool head = false;
  bool keep_alive = true;
  std::string remote_host;  // host part of the peer address
};

class Context : public support::LineSink {
 public:
  // `fd` is the connection's socket, written with sendmsg(2).
  Context(Request req, int fd);

  // Request.
  const Request& request() const { return req_; }
  const std::string& method() const { return req_.method; }
  const std::string& target() const { return req_.target; }
  std::string path() const;
  std::string query() const;
  // Every value of header `name`, in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
  std::string Header(std::string_view name) const;  // first value or ""
  bool HasQueryParam(std::string_view name) const;

  // Binds the body into `out` (JSON, URL-encoded and multipart forms).
  support::Status Bind(support::Value& out) const;

  // Response.
  boost::beast::http::fields& response_headers() { return res_headers_; }
  int status() const { return status_; }
  bool committed() const { return committed_; }
  void SetStatus(int status);

  // Commits `status` as a streamed (chunked) response; the header goes out
  // with the first Flush.
  void Commit(int status);
  void SetHeader(std::string_view name, std::string_view value) override;
  support::Status Write(std::string_view data) override;
  support::Status Flush() override;
  // A complete answer with a fixed-length body (no body for HEAD).
  support::Status Send(int status, std::string_view body);
  support::Status NoContent(int status) { return Send(status, ""); }
  // Ends the response: the closing chunk, or an empty answer when nothing was sent.
  support::Status Finish();
  bool broken() const { return broken_; }

  // Cancellation.
  support::Cancellation& cancel() { return cancel_; }
  // Waits until one of `fds` is readable (returns its index) or the request is
  // cancelled (-1). A client hang-up seen meanwhile raises the cancellation.
  int Await(const int* fds, int count);

 private:
  support::Status SendAll(std::string_view a, std::string_view b, std::string_view c, std::string_view d);
  std::string Head(int status, bool chunked, std::size_t length) const;

  Request req_;
  int fd_;
  boost::beast::http::fields res_headers_;
  int status_ = 200;
  bool committed_ = false;
  bool chunked_ = false;
  bool head_sent_ = false;
  bool finished_ = false;
  bool broken_ = false;
  std::string head_;     // status line and headers, until sent
  std::string pending_;  // body bytes written since the last flush
  support::Cancellation cancel_;
};

}  // namespace httpserver
