/*
 * Streams one HTTP download straight into the caller's file descriptor. libcurl follows up to five
 * redirects, to https only, and the write callback checks the status on the first piece, enforces
 * the byte cap, writes each piece fully and reports it. Transfer carries the request and the flags
 * the callback sets. After perform, http_download turns those flags into a single failure text, in
 * a fixed order, or returns the number of bytes written.
 */
#include "platform/http_download.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace drovik {
namespace {

// Shared between write_piece and http_download; started makes the status check and on_started run
// at most once.
struct Transfer {
  const DownloadRequest* request = nullptr;
  CURL* curl = nullptr;
  std::uint64_t written = 0;
  bool started = false;
  bool bad_status = false;
  long status = 0;
  bool too_large = false;
  int write_error = 0;
};

void start_once(Transfer& t) {
  if (t.started) return;
  t.started = true;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
  // Any status outside 2xx fails with no body written; a 404 page never reaches the fd.
  if (t.status < 200 || t.status > 299) {
    t.bad_status = true;
    return;
  }
  // -1 means the length is unknown, which is reported as nullopt.
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (t.request->on_started) {
    t.request->on_started(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                      : std::nullopt);
  }
}

std::size_t write_piece(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  start_once(t);
  if (t.bad_status) return 0;
  // A max_bytes of 0 means no cap: with a cap of 1000, 900 written and 200 arriving, nothing of
  // the piece is written.
  if (t.request->max_bytes != 0 && t.written + n > t.request->max_bytes) {
    t.too_large = true;
    return 0;
  }
  // write may take fewer bytes than asked, so the loop continues until the piece is done; EINTR is
  // retried, and a zero-byte write is reported as EIO.
  for (std::size_t done = 0; done < n;) {
    ssize_t put = ::write(t.request->fd, data + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      t.write_error = put < 0 ? errno : EIO;
      return 0;
    }
    done += static_cast<std::size_t>(put);
  }
  t.written += n;
  // on_chunk sees a piece only after all of it is on the fd.
  if (t.request->on_chunk) t.request->on_chunk(std::string_view(data, n));
  return n;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

}  // namespace

Result<std::uint64_t> http_download(const DownloadRequest& request) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("cannot start an HTTP client");
  CURL* c = curl.get();
  char error_text[CURL_ERROR_SIZE] = {0};
  Transfer transfer;
  transfer.request = &request;
  transfer.curl = c;

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects may go only to https, even when the first address was http.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_piece);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  if (request.max_bytes != 0) {
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
  }

  CURLcode code = curl_easy_perform(c);
  if (code == CURLE_OK) start_once(transfer);  // an empty body calls no write
  // The status is checked first because the callback's abort otherwise surfaces only as a write
  // error code.
  if (transfer.bad_status) return fail("the server answered " + std::to_string(transfer.status));
  // CURLE_FILESIZE_EXCEEDED comes from an announced length above the cap, before any piece is
  // written.
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return fail("the download is larger than " + std::to_string(request.max_bytes) + " bytes");
  }
  if (transfer.write_error != 0) return fail(std::string("cannot write the download: ") + std::strerror(transfer.write_error));
  if (code != CURLE_OK) return fail(error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
  return transfer.written;
}

}  // namespace drovik
