/*
 * Keeps a byte-counted window of messages for one page, tagging each push with the page it was
 * meant for. Pushes queue text and count its cost, take_batch moves queued text into a numbered
 * in-flight batch, and acknowledge releases the cost of every batch up to a number. One mutex
 * guards all of this state, and room_ is notified after the lock is released whenever bytes are
 * freed or the page changes or closes. PageChannel sits on top, one per channel, giving its
 * messages consecutive indices and ending with a marker.
 */
#include "platform/page_outbox.h"

#include <utility>

namespace drovik {

PageOutbox::PageOutbox(Hooks hooks, Limits limits) : hooks_(std::move(hooks)), limits_(limits) {}

std::uint64_t PageOutbox::page() const {
  std::lock_guard lock(mutex_);
  return page_;
}

void PageOutbox::new_page() {
  {
    std::lock_guard lock(mutex_);
    ++page_;
    drop_all();
  }
  room_.notify_all();
}

void PageOutbox::set_open(bool open) {
  {
    std::lock_guard lock(mutex_);
    open_ = open;
    if (!open) drop_all();
  }
  room_.notify_all();
}

void PageOutbox::drop_all() {
  queue_.clear();
  in_flight_.clear();
  held_ = 0;
}

bool PageOutbox::push(std::uint64_t page, std::string message, Room room, std::stop_token stop) {
  // A 100-byte message counts 164 bytes against the window.
  const std::size_t cost = message.size() + kMessageOverhead;
  bool schedule = false;
  {
    std::unique_lock lock(mutex_);
    // A message larger than the whole window still goes once nothing else is held.
    auto fits = [&] { return held_ == 0 || held_ + cost <= limits_.window_bytes; };
    switch (room) {
      case Room::wait:
        // A sender waits only while its page is still reachable and may_wait allows it; a thread
        // that may not wait queues the message even beyond the window.
        if (reaches(page) && !fits() && hooks_.may_wait()) {
          ++waiting_;
          // Wakes on an acknowledgement, on a page change or close, or when `stop` is requested.
          room_.wait(lock, stop, [&] { return !reaches(page) || fits(); });
          --waiting_;
          if (reaches(page) && !fits()) return false;  // stopped while full
        }
        break;
      case Room::force:
        break;
    }
    if (!reaches(page)) return false;
    queue_.push_back(std::move(message));
    held_ += cost;
    // Only the push that finds no drain scheduled calls the hook; later pushes rely on take_batch
    // being called until the queue is empty.
    schedule = !std::exchange(drain_scheduled_, true);
  }
  if (schedule) hooks_.schedule_drain();
  return true;
}

std::optional<PageOutbox::Batch> PageOutbox::take_batch() {
  std::lock_guard lock(mutex_);
  // This is cleared under the same lock that push sets it under, so a push after an empty answer
  // always schedules a new drain and no message is stranded.
  if (queue_.empty()) {
    drain_scheduled_ = false;
    return std::nullopt;
  }
  Batch batch{++last_batch_, "[", 0};
  std::size_t bytes = 0;
  // The byte limit is checked before each message is added, so a batch always holds at least one
  // message and can pass batch_bytes by its last message.
  while (!queue_.empty() && batch.count < limits_.batch_messages && batch.messages.size() < limits_.batch_bytes) {
    if (batch.count > 0) batch.messages += ',';
    batch.messages += queue_.front();
    // This is the same cost push added, so acknowledge subtracts exactly what was held.
    bytes += queue_.front().size() + kMessageOverhead;
    queue_.pop_front();
    ++batch.count;
  }
  batch.messages += ']';
  in_flight_.push_back({batch.number, bytes});
  return batch;
}

void PageOutbox::acknowledge(std::uint64_t number) {
  bool freed = false;
  {
    std::lock_guard lock(mutex_);
    // Acknowledgements are cumulative. After new_page, in_flight_ is empty, so a late
    // acknowledgement from the old page frees nothing.
    while (!in_flight_.empty() && in_flight_.front().number <= number) {
      held_ -= in_flight_.front().bytes;
      in_flight_.pop_front();
      freed = true;
    }
  }
  if (freed) room_.notify_all();
}

std::size_t PageOutbox::held_bytes() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t PageOutbox::waiting_senders() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

namespace {

std::string json_text(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

class PageChannel final : public EventChannel {
 public:
  PageChannel(std::uint64_t id, std::shared_ptr<PageOutbox> outbox)
      : id_(id), page_(outbox->page()), outbox_(std::move(outbox)) {}
  // A channel dropped without end still leaves its end marker on the page.
  ~PageChannel() override { end(std::nullopt); }

  bool send(OrderedJson message, std::stop_token stop) override {
    // Held while waiting for room: the channel's messages must reach the
    // page in index order, and a skipped index would hold up all later ones.
    std::lock_guard lock(mutex_);
    return !ended_ && push(std::move(message), PageOutbox::Room::wait, std::move(stop));
  }

  void end(std::optional<OrderedJson> last) override {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    // Force queues the final message and marker even in a full window, but both are still dropped
    // if the page has changed.
    if (last) push(std::move(*last), PageOutbox::Room::force, {});
    // The marker takes the index after the last message queued, continuing the sequence.
    std::string marker = "{\"c\":" + std::to_string(id_) + ",\"i\":" + std::to_string(next_) + ",\"end\":true}";
    outbox_->push(page_, std::move(marker), PageOutbox::Room::force, {});
  }

 private:
  bool push(OrderedJson message, PageOutbox::Room room, std::stop_token stop) {
    std::string wire = "{\"c\":" + std::to_string(id_) + ",\"i\":" + std::to_string(next_) + ",\"d\":";
    wire += json_text(message);
    wire += '}';
    // next_ advances only on success, so a refused message leaves no gap in the indices.
    if (!outbox_->push(page_, std::move(wire), room, std::move(stop))) return false;
    ++next_;
    return true;
  }

  std::mutex mutex_;
  const std::uint64_t id_;
  const std::uint64_t page_;
  std::shared_ptr<PageOutbox> outbox_;
  std::uint64_t next_ = 0;
  bool ended_ = false;
};

}  // namespace

std::shared_ptr<EventChannel> open_page_channel(std::uint64_t id, std::shared_ptr<PageOutbox> outbox) {
  return std::make_shared<PageChannel>(id, std::move(outbox));
}

}  // namespace drovik
