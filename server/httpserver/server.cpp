/*
 * Runs a blocking HTTP/1.1 server with one thread per accepted connection. Serve accepts in a
 * loop, reaps threads whose connection is marked done, and records each new socket and thread in a
 * list guarded by mu. ServeConnection reads requests with Beast's parser under header and body
 * limits and hands each to the handler through a Context until the connection should close. It
 * then marks itself done. Stop sets stopping, shuts down the listener and every open socket so
 * blocked calls return, and joins all connection threads; the destructor calls it.
 */
#include "server/httpserver/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <list>
#include <mutex>
#include <thread>

namespace httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Server::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};

  // Kept in a std::list so each Connection keeps its address while its thread holds it by
  // reference and other entries are added or spliced away.
  struct Connection {
    tcp::socket socket;
    std::thread thread;
    // Set as the connection thread's last step, so ReapFinished only joins threads that are about
    // to exit.
    bool done = false;  // guarded by mu
  };
  std::mutex mu;
  std::list<Connection> connections;  // guarded by mu
  bool stopping = false;              // guarded by mu

  void ServeConnection(Connection& c, const Handler& handler);
  void ReapFinished();
};

namespace {

// Both the idle time before the first probe and the probe interval are set to kKeepAliveSeconds,
// so a silent peer is first probed after 180 seconds; setsockopt failures are ignored.
void SetKeepAlive(tcp::socket& s) {
  const int fd = s.native_handle();
  int on = 1, secs = kKeepAliveSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// The listener is dual stack, so IPv4 peers arrive as IPv4-mapped IPv6 addresses and are turned
// back into plain IPv4 text; a peer already gone gives an empty string.
std::string HostOf(const tcp::socket& s) {
  boost::system::error_code ec;
  auto addr = s.remote_endpoint(ec).address();
  if (ec) return "";
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  return addr.to_string();
}

// The answer to a request the parser rejected; the connection closes after it.
void RejectRequest(tcp::socket& s, const boost::system::error_code& ec) {
  // Parser limit errors map to 431 for the head and 413 for the body, and any other parse error
  // gives 400.
  const char* status = "400 Bad Request";
  if (ec == http::error::header_limit) status = "431 Request Header Fields Too Large";
  if (ec == http::error::body_limit) status = "413 Request Entity Too Large";
  // MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE; the send result is ignored
  // since the connection closes next.
  const std::string text = std::string("HTTP/1.1 ") + status +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + status;
  ::send(s.native_handle(), text.data(), text.size(), MSG_NOSIGNAL);
}

// These mean the peer closed or the socket was shut down, including by Stop, and the connection
// ends without an error answer.
bool IsClientGone(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == http::error::partial_message;
}

}  // namespace

void Server::Impl::ServeConnection(Connection& c, const Handler& handler) {
  SetKeepAlive(c.socket);
  const std::string host = HostOf(c.socket);
  beast::flat_buffer buffer;
  // The buffer outlives each request so bytes already read for a pipelined next request are kept,
  // while each request gets a fresh parser.
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    boost::system::error_code ec;
    http::read_header(c.socket, buffer, parser, ec);
    // The interim 100 is sent after the head and before the body is read, so a client waiting for
    // it sends the body.
    if (!ec && parser.get()[http::field::expect] == "100-continue") {
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      ::send(c.socket.native_handle(), kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
    }
    // The header read may already hold the whole message; the rest is read only when the parser is
    // not done.
    if (!ec && !parser.is_done()) http::read(c.socket, buffer, parser, ec);
    if (ec) {
      if (!IsClientGone(ec)) RejectRequest(c.socket, ec);
      break;
    }
    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.headers = msg.base();
    // A chunked body or a positive Content-Length counts as a body; a missing or zero length does
    // not.
    req.has_body = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
    req.body = std::move(msg.body());
    req.head = msg.method() == http::verb::head;
    req.keep_alive = msg.keep_alive();
    req.remote_host = host;
    Context ctx(std::move(req), c.socket.native_handle());
    handler(ctx);
    // Firing the request's cancellation after the handler returns tells anything still waiting on
    // it that the request is over.
    ctx.cancel().Cancel();  // the handling has ended
    // The loop stops when ending the response fails, when the Context marked the connection
    // broken, or when the client did not ask for keep-alive.
    if (!ctx.Finish() || ctx.broken() || !ctx.request().keep_alive) break;
  }
  boost::system::error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_both, ignored);
  std::lock_guard lock(mu);
  // done is set last and under mu, so after a reaper sees it this thread touches nothing more in
  // the Connection.
  c.done = true;
}

// Finished entries are moved out under the lock and joined outside it, since a finishing thread
// may still be releasing mu. Destroying the moved list then closes their sockets.
void Server::Impl::ReapFinished() {
  std::list<Connection> finished;
  {
    std::lock_guard lock(mu);
    for (auto it = connections.begin(); it != connections.end();) {
      // next is taken before the splice moves the current node into finished.
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), connections, it);
      it = next;
    }
  }
  for (auto& c : finished) c.thread.join();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

// A dual-stack IPv6 socket is tried first, with IPv4 as the fallback when opening IPv6 or clearing
// v6_only fails. Then come reuse_address, bind and listen, and the first error becomes a "listen
// tcp :port: ..." failure.
support::Result<std::unique_ptr<Server>> Server::Listen(std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  auto& a = impl->acceptor;
  a.open(tcp::v6(), ec);
  if (!ec) a.set_option(asio::ip::v6_only(false), ec);
  tcp::endpoint ep(tcp::v6(), port);
  if (ec) {  // no IPv6 on this machine: all IPv4 addresses
    ec.clear();
    a.close(ec);
    a.open(tcp::v4(), ec);
    ep = tcp::endpoint(tcp::v4(), port);
  }
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return support::Fail("listen tcp :" + std::to_string(port) + ": " + ec.message());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const {
  boost::system::error_code ec;
  // Errors from local_endpoint are ignored here.
  return impl_->acceptor.local_endpoint(ec).port();
}

std::string Server::LocalAddress() const {
  boost::system::error_code ec;
  const auto ep = impl_->acceptor.local_endpoint(ec);
  const std::string host = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
}

// stopping is checked after every accept, so the accept woken by Stop's shutdown returns without
// starting a connection.
void Server::Serve(Handler handler) {
  for (;;) {
    tcp::socket socket(impl_->io);
    boost::system::error_code ec;
    impl_->acceptor.accept(socket, ec);
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->stopping) return;
    }
    // Reaping runs only when an accept returns, so finished threads wait for the next connection
    // attempt to be joined.
    impl_->ReapFinished();
    if (ec) continue;  // e.g. the peer reset before accept: go on serving
    // The lock is held until the thread is assigned, so Stop cannot splice and join this entry
    // while its thread is still empty.
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    auto& c = impl_->connections.emplace_back(Impl::Connection{std::move(socket), {}, false});
    // Each thread gets its own copy of handler.
    c.thread = std::thread([this, &c, handler] { impl_->ServeConnection(c, handler); });
  }
}

// Only the first call acts. Shutdown on the raw descriptors unblocks accept and every blocked read
// while the sockets stay open, and the joins run after mu is released because exiting threads take
// mu to set done.
void Server::Stop() {
  std::list<Impl::Connection> all;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (auto& c : impl_->connections) ::shutdown(c.socket.native_handle(), SHUT_RDWR);
    all.splice(all.end(), impl_->connections);
  }
  for (auto& c : all) c.thread.join();
}

}  // namespace httpserver
