// The HTTP server core: a listener and one thread per connection that reads
// requests (keep-alive), hands each to the handler through a Context, and
// ends the response. Requests the parser rejects get the status it implies
// (400, 413, 431) and the connection is closed; nothing a client sends can
// end the process.
//
// Connection threads are owned by the server and joined by Stop().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/httpserver/context.h"
#include "support/error.h"

namespace httpserver {

inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;  // whole request head
inline constexpr std::uint64_t kMaxBodyBytes = 64ull << 20;
inline constexpr int kKeepAliveSeconds = 180;  // TCP keep-alive probe interval

class Server {
 public:
  using Handler = std::function<void(Context&)>;

  // Opens a listener on all addresses (dual stack) at `port`; 0 picks one.
  static support::Result<std::unique_ptr<Server>> Listen(std::uint16_t port);
  ~Server();

  // Host and port of the listener, e.g. "[::]:5042".
  std::string LocalAddress() const;
  std::uint16_t port() const;

  // Accepts and serves until Stop().
  void Serve(Handler handler);
  // Closes the listener and every connection, and joins their threads.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpserver
