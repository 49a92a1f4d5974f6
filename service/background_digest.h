#pragma once
// The download's BLAKE2b-512 taken on a thread of its own: on a fast link the
// hash would otherwise halve the download's speed. The queue between the
// download and the hashing thread is bounded; a full queue makes the download
// wait.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "service/update_signature.h"

namespace drovik {

class BackgroundDigest {
 public:
  explicit BackgroundDigest(std::size_t max_queued = std::size_t{8} << 20);
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;
  ~BackgroundDigest();

  void update(std::string_view bytes);
  // Waits for the queued bytes to be hashed. Call once.
  FileDigest finish();

 private:
  void run();

  void push(std::string piece);

  const std::size_t max_queued_;
  std::string gathering_;  // small pieces gathered into one hand-over (download thread only)
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::size_t queued_ = 0;
  bool closed_ = false;
  DownloadDigest digest_;
  std::thread worker_;  // last: starts once everything above exists
};

}  // namespace drovik
