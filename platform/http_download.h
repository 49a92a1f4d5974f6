#pragma once
// Streams one HTTP GET into an open file with progress callbacks, a time limit
// over the whole exchange and a size cap.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "records/result.h"

namespace drovik {

struct DownloadRequest {
  std::string url;  // http or https only
  int fd = -1;      // written from its current position; the caller closes it
  std::chrono::milliseconds timeout{1800000};
  std::uint64_t max_bytes = 0;  // 0: no cap
  // Once the status line and headers are in: the announced length, when known.
  std::function<void(std::optional<std::uint64_t>)> on_started;
  // After each piece has been written, with its bytes.
  std::function<void(std::string_view)> on_chunk;
};

// The number of bytes written. A status other than 2xx fails with
// "the server answered {status}"; libcurl's text for transport failures;
// "the download is larger than {n} bytes" past the cap.
Result<std::uint64_t> http_download(const DownloadRequest& request);

}  // namespace drovik
