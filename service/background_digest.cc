#include "service/background_digest.h"

#include <algorithm>
#include <utility>

namespace drovik {

BackgroundDigest::BackgroundDigest(std::size_t max_queued)
    : max_queued_(max_queued), worker_([this] { run(); }) {}

BackgroundDigest::~BackgroundDigest() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

namespace {
// Pieces are handed to the hashing thread in blocks of this size: one wake-up
// per block instead of one per 16 KiB piece.
constexpr std::size_t kHandOver = 256 * 1024;
}  // namespace

void BackgroundDigest::update(std::string_view bytes) {
  if (bytes.empty()) return;
  gathering_.append(bytes);
  if (gathering_.size() >= std::min(kHandOver, max_queued_)) push(std::exchange(gathering_, std::string()));
}

void BackgroundDigest::push(std::string piece) {
  if (piece.empty()) return;
  std::unique_lock lock(mutex_);
  // One piece may always wait, however large, so the download never stalls for good.
  changed_.wait(lock, [&] { return queued_ == 0 || queued_ + piece.size() <= max_queued_; });
  queued_ += piece.size();
  queue_.push_back(std::move(piece));
  lock.unlock();
  changed_.notify_all();
}

FileDigest BackgroundDigest::finish() {
  push(std::exchange(gathering_, std::string()));
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
  return digest_.finish();
}

void BackgroundDigest::run() {
  for (;;) {
    std::string piece;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closed, and everything hashed
      piece = std::move(queue_.front());
      queue_.pop_front();
    }
    digest_.update(piece);
    {
      std::lock_guard lock(mutex_);
      queued_ -= piece.size();
    }
    changed_.notify_all();
  }
}

}  // namespace drovik
