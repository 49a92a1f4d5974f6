#pragma once
// Channel messages on their way to the page of one web view, with flow
// control. Messages wait here until the main loop posts them to the page in
// numbered batches; the page acknowledges each batch once it has delivered
// it. Queued and unacknowledged messages together stay within a fixed window:
// when it is full, senders wait, and a sender that reads a tool's pipe stops
// reading, so the tool itself waits. Each message is tagged with the page it
// was sent for: a reloaded page reuses channel ids and must not receive the
// old page's output, and the old page's senders stop waiting.
//
// No GTK here: the window shell supplies the two hooks and posts the batches.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/channel.h"

namespace drovik {

class PageOutbox {
 public:
  struct Limits {
    // Bytes of messages queued or posted and not yet acknowledged; each
    // message also counts a fixed overhead, so empty lines are not free.
    std::size_t window_bytes = 1u << 20;
    // One batch per main-loop turn, so the window keeps painting and
    // answering input in between.
    std::size_t batch_messages = 4096;
    std::size_t batch_bytes = 128u << 10;
  };
  struct Hooks {
    // Called (outside the lock, from any thread) when messages are waiting and
    // no drain is scheduled: arranges for take_batch to be called until it
    // answers none.
    std::function<void()> schedule_drain;
    // Whether the calling thread may wait for room. The thread that takes the
    // acknowledgements must not: it would wait for itself.
    std::function<bool()> may_wait;
  };
  // Per message, on top of its text.
  static constexpr std::size_t kMessageOverhead = 64;

  PageOutbox(Hooks hooks, Limits limits);

  std::uint64_t page() const;
  // A new document has been committed: what the old page has queued or not
  // acknowledged is dropped, and its waiting senders give up.
  void new_page();
  // Whether a page can be reached at all; closed when the view goes away.
  void set_open(bool open);

  enum class Room {
    wait,   // wait while the window is full
    force,  // queue even beyond the window (a channel's last messages)
  };
  // False when the message was not queued: the page is not `page` any more,
  // or `stop` was requested while there was no room.
  bool push(std::uint64_t page, std::string message, Room room, std::stop_token stop);

  struct Batch {
    std::uint64_t number;
    std::string messages;  // a JSON array of the messages' texts
    std::size_t count;
  };
  // The next batch for the page, in flight until acknowledged; none once the
  // queue is empty, which ends the drain until the next push schedules one.
  std::optional<Batch> take_batch();
  // The page has delivered every batch numbered up to `number`.
  void acknowledge(std::uint64_t number);

  // Bytes queued or in flight, and senders waiting for room: what the tests
  // and the benchmark watch.
  std::size_t held_bytes() const;
  std::size_t waiting_senders() const;

 private:
  struct InFlight {
    std::uint64_t number;
    std::size_t bytes;
  };
  bool reaches(std::uint64_t page) const { return open_ && page == page_; }
  void drop_all();

  const Hooks hooks_;
  const Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable_any room_;
  std::uint64_t page_ = 0;
  bool open_ = true;
  std::deque<std::string> queue_;
  std::deque<InFlight> in_flight_;
  std::size_t held_ = 0;
  std::size_t waiting_ = 0;
  // Batch numbers never start again, so an acknowledgement the old page sent
  // cannot release the new page's batches.
  std::uint64_t last_batch_ = 0;
  bool drain_scheduled_ = false;
};

// The event channel `id` of the outbox's current page. Its messages carry the
// channel id and their index: {"c":id,"i":index,"d":message}, and the end
// marker {"c":id,"i":index,"end":true}. A channel nobody ended still ends on
// the page when it goes away.
std::shared_ptr<EventChannel> open_page_channel(std::uint64_t id, std::shared_ptr<PageOutbox> outbox);

}  // namespace drovik
