/*
 * Runs one libcurl POST through a multi handle so that the wait loop can also watch the
 * cancellation's file descriptor. Both callbacks reach a shared Transfer that points at the
 * caller's handlers and at the StreamResult being filled. OnHeader records the status and
 * announces the open after the final header block, and OnBody relays each body piece. After the
 * loop, curl's completion messages supply the error text unless the transfer was cancelled.
 */
#include "server/lm/http_stream.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace lm {
namespace {

// Lives on PostStream's stack for the whole transfer and is reached through the callbacks' user
// pointer.
struct Transfer {
  const StreamHandlers* h;
  StreamResult* r;
  bool headersDone = false;
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // The status digits start at offset 9: "HTTP/1.1 200 OK\r\n" gives substr(9,3) = "200". Each
    // later status line, such as the one after an interim answer, overwrites it.
    t->r->status = line.size() > 12 ? std::atoi(std::string(line.substr(9, 3)).c_str()) : 0;
  } else if ((line == "\r\n" || line == "\n") && t->r->status >= 200) {
    t->r->began = true;
    if (t->h->on_open) t->h->on_open(t->r->status);
  }
  return size * n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Returning a count other than size * n makes curl end the transfer with a write error, and
  // aborted lets PostStream tell that from a real failure.
  if (t->h->on_body && !t->h->on_body(std::string_view(data, size * n))) {
    t->r->aborted = true;
    return 0;
  }
  return size * n;
}

}  // namespace

StreamResult PostStream(const std::string& url, const std::vector<std::string>& headers,
                        const std::string& body, const support::Cancellation& cancel, const StreamHandlers& h) {
  static std::once_flag once;
  // curl_global_init must run before any handle is made; call_once makes concurrent first requests
  // wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  StreamResult r;
  Transfer t{&h, &r};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  curl_slist* list = nullptr;
  for (const auto& hd : headers) list = curl_slist_append(list, hd.c_str());
  // An empty "Expect:" stops curl from sending "Expect: 100-continue" and waiting for an interim
  // answer before the body.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(list, curl_slist_free_all);
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_multi_add_handle(multi.get(), e);

  int running = 1;
  while (running) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (!running) break;
    curl_waitfd wake{cancel.fd(), CURL_WAIT_POLLIN, 0};
    // Waits at most 1000 ms, or less once the cancellation's fd becomes readable; either a
    // readable fd or the flag ends the loop with "context canceled".
    curl_multi_poll(multi.get(), &wake, 1, 1000, nullptr);
    if (wake.revents || cancel.IsCancelled()) {
      r.cancelled = true;
      r.error = "context canceled";
      break;
    }
  }
  if (!r.cancelled) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      // Only finished transfers that failed are reported; the write error caused by our own abort
      // is not.
      if (msg->msg != CURLMSG_DONE || msg->data.result == CURLE_OK) continue;
      if (r.aborted && msg->data.result == CURLE_WRITE_ERROR) continue;
      // The detailed text in errbuf is preferred over the generic text for the code.
      r.error = errbuf[0] ? errbuf : curl_easy_strerror(msg->data.result);
    }
  }
  // Detaches the easy handle before the unique_ptrs clean up the multi and easy handles.
  curl_multi_remove_handle(multi.get(), e);
  return r;
}

}  // namespace lm
