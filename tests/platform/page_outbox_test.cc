/*
 * Tests PageOutbox, which gathers messages sent on numbered channels into numbered JSON batches
 * for a page. It holds their bytes until the page acknowledges a batch number. Page plays both the
 * page and the main thread: its hooks count drain requests and allow waiting only on other
 * threads, while send_lines plays a worker. A sender off the main thread blocks while held bytes
 * fill the window. It goes on when acknowledgements free room, when a stop is requested, or when
 * the page reloads or closes.
 */
#include "platform/page_outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace drovik {
namespace {

using namespace std::chrono_literals;

// The page side of an outbox, played by the test: it takes batches when told
// to and acknowledges them; the thread calling it counts as the main thread.
class Page {
 public:
  // main_ gets its value from its member initializer before this body runs, so may_wait compares
  // against the thread that built the Page. The hooks capture this, so the Page must outlive the
  // outbox's use of them.
  explicit Page(PageOutbox::Limits limits = small()) {
    PageOutbox::Hooks hooks;
    hooks.schedule_drain = [this] { ++drains_scheduled_; };
    hooks.may_wait = [this] { return std::this_thread::get_id() != main_; };
    outbox_ = std::make_shared<PageOutbox>(std::move(hooks), limits);
  }

  // A window of about ten short messages, batches of four.
  static PageOutbox::Limits small() {
    // The window is ten times the per-message overhead plus 40 bytes of content. batch_bytes at 1
    // MiB leaves four messages as the usual batch limit.
    return {.window_bytes = 10 * (PageOutbox::kMessageOverhead + 40), .batch_messages = 4, .batch_bytes = 1 << 20};
  }

  std::shared_ptr<PageOutbox>& outbox() { return outbox_; }

  // Takes every batch waiting; returns their texts joined, numbers in `numbers`.
  std::vector<Json> take_all(std::vector<std::uint64_t>* numbers = nullptr) {
    std::vector<Json> messages;
    // The loop ends when take_batch returns nothing. Each batch's messages text is a JSON array
    // whose length must equal its count.
    while (auto batch = outbox_->take_batch()) {
      if (numbers) numbers->push_back(batch->number);
      Json array = Json::parse(batch->messages);
      EXPECT_EQ(array.size(), batch->count);
      for (auto& message : array) messages.push_back(std::move(message));
      // Only the highest number taken is kept, since acknowledging it also releases every earlier
      // batch.
      last_ = batch->number;
    }
    return messages;
  }
  void acknowledge_all() { outbox_->acknowledge(last_); }

  // Waits (bounded only against a hang) until `done` holds.
  bool wait_until(const std::function<bool(const PageOutbox&)>& done) {
    // 6000 steps of 10ms give up after about a minute.
    for (int i = 0; i < 6000; ++i) {
      if (done(*outbox_)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool wait_for_waiting(std::size_t count) {
    return wait_until([count](const PageOutbox& outbox) { return outbox.waiting_senders() == count; });
  }

  int drains_scheduled() const { return drains_scheduled_; }

 private:
  std::thread::id main_ = std::this_thread::get_id();
  std::atomic<int> drains_scheduled_{0};
  std::shared_ptr<PageOutbox> outbox_;
  std::uint64_t last_ = 0;
};

OrderedJson line(int n) { return {{"event", "stdout"}, {"data", "line " + std::to_string(n)}}; }

// Sends lines first..last on a worker thread, the way a tool run does.
std::future<int> send_lines(std::shared_ptr<EventChannel> channel, int first, int last, std::stop_token stop = {}) {
  // The lambda copies the channel pointer, the range and the token, so the task keeps the channel
  // alive. A send that returns false is not counted.
  return std::async(std::launch::async, [=] {
    int sent = 0;
    for (int n = first; n <= last; ++n) sent += channel->send(line(n), stop) ? 1 : 0;
    return sent;
  });
}

TEST(PageOutbox, MessagesCarryTheirChannelAndIndexInNumberedBatches) {
  Page page;
  auto a = open_page_channel(3, page.outbox());
  auto b = open_page_channel(4, page.outbox());
  EXPECT_TRUE(a->send(line(1), {}));
  EXPECT_TRUE(b->send("x", {}));
  EXPECT_TRUE(a->send(line(2), {}));
  a->end(line(3));
  // After end the channel refuses sends, and the refused line adds nothing to the queue.
  EXPECT_FALSE(a->send(line(4), {}));
  // All five messages, including the end marker, ask for only one drain, so sends made while a
  // drain is pending do not ask again.
  EXPECT_EQ(page.drains_scheduled(), 1);

  std::vector<std::uint64_t> numbers;
  auto messages = page.take_all(&numbers);
  // Each message carries its channel in c and a per-channel index in i. end adds its data as one
  // indexed message, followed by another with end true.
  EXPECT_EQ(messages, (std::vector<Json>{
                          {{"c", 3}, {"i", 0}, {"d", line(1)}},
                          {{"c", 4}, {"i", 0}, {"d", "x"}},
                          {{"c", 3}, {"i", 1}, {"d", line(2)}},
                          {{"c", 3}, {"i", 2}, {"d", line(3)}},
                          {{"c", 3}, {"i", 3}, {"end", true}},
                      }));
  // Five messages in batches of at most four make two batches, numbered from 1.
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2}));
  // The drain ended with the queue; the next message schedules another.
  EXPECT_TRUE(b->send("y", {}));
  EXPECT_EQ(page.drains_scheduled(), 2);
}

TEST(PageOutbox, SenderWaitsWhileTheWindowIsFullAndGoesOnWhenThePageAcknowledges) {
  Page page;
  auto channel = open_page_channel(1, page.outbox());
  auto sent = send_lines(channel, 1, 100);
  // A hundred lines far exceed the ten-message window, so the worker must block; waiting_senders
  // reaching 1 shows that it has.
  ASSERT_TRUE(page.wait_for_waiting(1));
  // What is held stays within the window however long the sender waits.
  std::size_t held = page.outbox()->held_bytes();
  EXPECT_LE(held, Page::small().window_bytes);

  std::vector<Json> received;
  // The loop runs until the sender has finished and nothing is held, taking and acknowledging
  // everything each round. The window bound is checked on every pass.
  while (sent.wait_for(0s) != std::future_status::ready || page.outbox()->held_bytes() > 0) {
    ASSERT_LE(page.outbox()->held_bytes(), Page::small().window_bytes);
    auto batch = page.take_all();
    received.insert(received.end(), batch.begin(), batch.end());
    page.acknowledge_all();
    std::this_thread::yield();
  }
  EXPECT_EQ(sent.get(), 100);
  ASSERT_EQ(received.size(), 100u);
  for (int n = 1; n <= 100; ++n) {
    // Index and content together show that the lines arrive in order, with none lost or doubled.
    EXPECT_EQ(received[n - 1]["i"], n - 1);
    EXPECT_EQ(received[n - 1]["d"]["data"], "line " + std::to_string(n));
  }
}

TEST(PageOutbox, AcknowledgementsAreCumulativeAndOldNumbersReleaseNothing) {
  Page page;
  auto channel = open_page_channel(1, page.outbox());
  std::vector<std::uint64_t> numbers;
  for (int n = 1; n <= 6; ++n) {
    ASSERT_TRUE(channel->send(line(n), {}));
    // Taking after each send puts every line in its own batch. The six lines have equal length, so
    // each number stands for one equal share of the held bytes.
    page.take_all(&numbers);
  }
  ASSERT_EQ(numbers.size(), 6u);
  // Nothing is acknowledged yet, so all six are held, and one is the size of a single message.
  std::size_t one = page.outbox()->held_bytes() / 6;
  // Acknowledging the third number releases the first three.
  page.outbox()->acknowledge(numbers[2]);
  EXPECT_EQ(page.outbox()->held_bytes(), 3 * one);
  // Numbers at or below one already acknowledged release nothing more.
  page.outbox()->acknowledge(numbers[0]);
  page.outbox()->acknowledge(numbers[2]);
  EXPECT_EQ(page.outbox()->held_bytes(), 3 * one);
  // A number beyond any batch sent still releases everything held.
  page.outbox()->acknowledge(numbers[5] + 100);
  EXPECT_EQ(page.outbox()->held_bytes(), 0u);
}

TEST(PageOutbox, WaitingSenderGivesUpWhenThePageGoesAway) {
  struct Case {
    std::string name;
    std::function<void(PageOutbox&)> leave;
  };
  std::vector<Case> cases = {
      {"reloaded", [](PageOutbox& outbox) { outbox.new_page(); }},
      {"view closed", [](PageOutbox& outbox) { outbox.set_open(false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    auto old_channel = open_page_channel(1, page.outbox());
    // A thousand lines cannot fit, so the worker blocks until the page goes away.
    auto sent = send_lines(old_channel, 1, 1000);
    ASSERT_TRUE(page.wait_for_waiting(1));
    c.leave(*page.outbox());
    // Everything past the window is dropped at once rather than waited for.
    int count = sent.get();
    // Only lines that fit in the window before leaving count as sent, about ten with these limits,
    // hence the bound of 20.
    EXPECT_LT(count, 20);
    EXPECT_EQ(page.outbox()->held_bytes(), 0u);
    EXPECT_TRUE(page.take_all().empty());
    EXPECT_FALSE(old_channel->send(line(1), {}));
  }
}

TEST(PageOutbox, NewPageTakesNothingOfTheOldOneAndHasItsOwnWindow) {
  Page page;
  auto old_channel = open_page_channel(1, page.outbox());
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(old_channel->send(line(n), {}));
  // new_page drops the three unread lines. The new channel reuses channel number 1 but starts
  // again at index 0.
  page.outbox()->new_page();
  auto channel = open_page_channel(1, page.outbox());
  ASSERT_TRUE(channel->send(line(10), {}));
  // Ending the old channel after the reload must add no end message to the new page's queue.
  old_channel->end(std::nullopt);
  EXPECT_EQ(page.take_all(), (std::vector<Json>{{{"c", 1}, {"i", 0}, {"d", line(10)}}}));
}

TEST(PageOutbox, StopEndsTheWaitAndDropsOnlyWhatDoesNotFit) {
  Page page;
  auto channel = open_page_channel(1, page.outbox());
  std::stop_source stop;
  auto sent = send_lines(channel, 1, 1000, stop.get_token());
  ASSERT_TRUE(page.wait_for_waiting(1));
  // The stop wakes the blocked send, and the remaining sends give up as well.
  stop.request_stop();
  int count = sent.get();
  EXPECT_GT(count, 0);
  EXPECT_LT(count, 20);
  // The end still goes out beyond the full window, right after the last line sent.
  channel->end(OrderedJson{{"event", "terminated"}});
  auto messages = page.take_all();
  // First come the lines sent, then the terminated event and the end marker. Their indexes follow
  // straight on from the last line.
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(count) + 2);
  for (int i = 0; i < count; ++i) EXPECT_EQ(messages[i]["d"], line(i + 1));
  EXPECT_EQ(messages[count], (Json{{"c", 1}, {"i", count}, {"d", {{"event", "terminated"}}}}));
  EXPECT_EQ(messages[count + 1], (Json{{"c", 1}, {"i", count + 1}, {"end", true}}));
}

TEST(PageOutbox, MainThreadNeverWaits) {
  Page page;
  auto channel = open_page_channel(1, page.outbox());
  // On the thread that built the Page, may_wait is false, so all 50 sends return at once and the
  // held bytes pass the window.
  for (int n = 1; n <= 50; ++n) ASSERT_TRUE(channel->send(line(n), {}));
  EXPECT_GT(page.outbox()->held_bytes(), Page::small().window_bytes);
  EXPECT_EQ(page.take_all().size(), 50u);
}

TEST(PageOutbox, MessageLargerThanTheWindowGoesWhenNothingElseIsHeld) {
  Page page;
  auto channel = open_page_channel(1, page.outbox());
  std::string big(4 * Page::small().window_bytes, 'x');
  // The lambda captures by reference, which holds because sent.get() is reached before the test
  // returns.
  auto sent = std::async(std::launch::async, [&] {
    return channel->send("small", {}) && channel->send(big, {}) && channel->send("after", {});
  });
  // small is held and big does not fit beside it, so the worker waits. Taking and acknowledging
  // small empties the outbox and lets big through.
  ASSERT_TRUE(page.wait_for_waiting(1));
  page.take_all();
  page.acknowledge_all();
  // The big one holds the window alone, and the next waits for it.
  ASSERT_TRUE(page.wait_until([&](const PageOutbox& outbox) {
    return outbox.held_bytes() > big.size() && outbox.waiting_senders() == 1;
  }));
  auto messages = page.take_all();
  page.acknowledge_all();
  EXPECT_TRUE(sent.get());
  auto rest = page.take_all();
  messages.insert(messages.end(), rest.begin(), rest.end());
  // small was taken before this list began, so only big and after are counted here.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["d"], big);
  EXPECT_EQ(messages[1]["d"], "after");
}

}  // namespace
}  // namespace drovik
