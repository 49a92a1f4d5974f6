#include "platform/bridge_gtk.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/app_scheme.h"

namespace drovik::gtk {

namespace {

constexpr char kHandlerName[] = "drovik";
constexpr char kChannelKey[] = "__drovik_channel__";
// A flood of output is handed over in slices, one per main-loop turn, so the
// window keeps painting and answering input in between.
constexpr std::size_t kMaxBatchMessages = 4096;
constexpr std::size_t kMaxBatchBytes = 1 << 20;

std::string json_text(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// One answer travelling to the main loop.
struct Answer {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  bool ok;
  std::string text;
  // Ends when the answer is freed, after it has been handed to the page.
  Activity::Work work;
};

gboolean deliver_answer(gpointer data) {
  auto* answer = static_cast<Answer*>(data);
  if (answer->ok) {
    // The answer travels as its JSON text and the page parses it: a JSC object
    // passed across loses the key order that fixed-shape replies promise.
    JSCValue* value = jsc_value_new_string(answer->context, answer->text.c_str());
    webkit_script_message_reply_return_value(answer->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(answer->reply, answer->text.c_str());
  }
  return G_SOURCE_REMOVE;
}

void free_answer(gpointer data) {
  auto* answer = static_cast<Answer*>(data);
  webkit_script_message_reply_unref(answer->reply);
  g_object_unref(answer->context);
  delete answer;
}

// The one-shot responder of a bridge call. It may be answered from any thread;
// a responder dropped without an answer still answers, so no promise hangs.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() { post(false, "the command ended without an answer", {}); }

  void answer(const Result<OrderedJson>& result, Activity::Work work) {
    if (result) {
      post(true, json_text(*result), std::move(work));
    } else {
      post(false, result.error(), std::move(work));
    }
  }

 private:
  void post(bool ok, std::string text, Activity::Work work) {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    {
      std::lock_guard lock(mutex_);
      reply = std::exchange(reply_, nullptr);
      context = std::exchange(context_, nullptr);
    }
    if (!reply) return;
    auto* answer = new Answer{reply, context, ok, std::move(text), std::move(work)};
    // Commands that answer at once do so inside the message handler, on the
    // main thread; only answers from workers need the trip through the loop.
    if (g_main_context_is_owner(g_main_context_default())) {
      deliver_answer(answer);
      free_answer(answer);
      return;
    }
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, deliver_answer, answer, free_answer);
  }

  std::mutex mutex_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

void reply_now(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

}  // namespace

// Channel messages of every channel, in the order sent, waiting for the main
// loop. Each message is tagged with the page it belongs to: a page that has
// been reloaded reuses channel ids, and must not receive the old page's output.
class PageOutbox : public std::enable_shared_from_this<PageOutbox> {
 public:
  std::uint64_t page() const { return page_.load(); }

  // Main thread: a new document has been committed in the view.
  void new_page() {
    std::lock_guard lock(mutex_);
    page_.fetch_add(1);
  }

  // Main thread.
  void set_view(WebKitWebView* view) {
    std::lock_guard lock(mutex_);
    view_ = view;
  }

  // Any thread. False when the page is gone.
  bool push(std::uint64_t page, std::string message) {
    std::lock_guard lock(mutex_);
    if (!view_ || page != page_.load()) return false;
    queue_.push_back({page, std::move(message)});
    if (!scheduled_) {
      scheduled_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, drain_cb, new std::shared_ptr<PageOutbox>(shared_from_this()),
                      [](gpointer data) { delete static_cast<std::shared_ptr<PageOutbox>*>(data); });
    }
    return true;
  }

 private:
  struct Queued {
    std::uint64_t page;
    std::string text;
  };

  static gboolean drain_cb(gpointer data) { return (*static_cast<std::shared_ptr<PageOutbox>*>(data))->drain(); }

  gboolean drain() {
    std::string script = "window.__drovik&&window.__drovik.deliver([";
    WebKitWebView* view = nullptr;
    bool more = false;
    std::size_t count = 0;
    {
      std::lock_guard lock(mutex_);
      view = view_;
      std::size_t taken = 0;
      std::size_t bytes = 0;
      while (!queue_.empty() && taken < kMaxBatchMessages && bytes < kMaxBatchBytes) {
        Queued queued = std::move(queue_.front());
        queue_.pop_front();
        ++taken;
        if (queued.page != page_.load()) continue;
        if (count++ > 0) script += ',';
        script += queued.text;
        bytes += queued.text.size();
      }
      more = !queue_.empty() && view_;
      if (!more) {
        queue_.clear();
        scheduled_ = false;
      }
    }
    script += "])";
    if (view && count > 0) {
      webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
    return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  mutable std::mutex mutex_;
  std::atomic<std::uint64_t> page_{0};
  WebKitWebView* view_ = nullptr;
  std::deque<Queued> queue_;
  bool scheduled_ = false;
};

namespace {

class PageChannel final : public EventChannel {
 public:
  PageChannel(std::uint64_t id, std::shared_ptr<PageOutbox> outbox)
      : id_(id), page_(outbox->page()), outbox_(std::move(outbox)) {}
  // A channel nobody ended still closes on the page.
  ~PageChannel() override { end(); }

  bool send(OrderedJson message) override {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    OrderedJson wire = {{"c", id_}, {"i", next_}, {"d", std::move(message)}};
    if (!outbox_->push(page_, json_text(wire))) return false;
    ++next_;
    return true;
  }

  void end() override {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    OrderedJson wire = {{"c", id_}, {"i", next_}, {"end", true}};
    outbox_->push(page_, json_text(wire));
  }

 private:
  std::mutex mutex_;
  const std::uint64_t id_;
  const std::uint64_t page_;
  std::shared_ptr<PageOutbox> outbox_;
  std::uint64_t next_ = 0;
  bool ended_ = false;
};

}  // namespace

Bridge::Bridge() : outbox_(std::make_shared<PageOutbox>()) {}

Bridge::~Bridge() {
  if (view_) g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}

BridgeDispatcher::ChannelFactory Bridge::channel_factory() {
  BridgeDispatcher::ChannelFactory factory;
  factory.is_channel = [](const Json& value) {
    if (!value.is_object() || value.size() != 1) return false;
    auto it = value.find(kChannelKey);
    return it != value.end() && it->is_number_unsigned();
  };
  factory.open = [outbox = outbox_](const Json& value) -> std::shared_ptr<EventChannel> {
    return std::make_shared<PageChannel>(value.at(kChannelKey).get<std::uint64_t>(), outbox);
  };
  return factory;
}

void Bridge::attach(WebKitUserContentManager* manager, WebKitWebView* view) {
  view_ = view;
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  outbox_->set_view(view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<Bridge*>(self)->outbox_->set_view(nullptr);
                   }),
                   this);
  g_signal_connect(manager, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);
}

void Bridge::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  switch (event) {
    case WEBKIT_LOAD_COMMITTED:
      static_cast<Bridge*>(self)->outbox_->new_page();
      break;
    case WEBKIT_LOAD_STARTED:
    case WEBKIT_LOAD_REDIRECTED:
    case WEBKIT_LOAD_FINISHED:
      break;
  }
}

bool Bridge::from_app_page() const {
  // Navigation never leaves the app's origin and the page's policy only lets
  // frames load its own files, so a message from the view is one of ours as
  // long as the view shows an app page.
  if (!view_) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  return uri && is_app_uri(uri);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
  auto* self = static_cast<Bridge*>(data);
  if (!self->from_app_page()) {
    reply_now(reply, "the Drovik bridge answers only the Drovik page");
    return TRUE;
  }
  if (!self->dispatcher_) {
    reply_now(reply, "the Drovik bridge is not ready");
    return TRUE;
  }
  gchar* text = jsc_value_to_json(value, 0);
  Json message = text ? parse_json_or_discarded(text) : Json();
  g_free(text);
  auto cmd = message.is_object() ? message.find("cmd") : message.end();
  if (!message.is_object() || cmd == message.end() || !cmd->is_string()) {
    reply_now(reply, "a bridge message must be an object with a `cmd` text");
    return TRUE;
  }
  auto args_it = message.find("args");
  Json args = args_it == message.end() || args_it->is_null() ? Json::object() : *args_it;
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  try {
    self->dispatcher_->dispatch(cmd->get<std::string>(), args,
                                [pending](Result<OrderedJson> result, Activity::Work work) {
                                  pending->answer(result, std::move(work));
                                });
  } catch (const std::exception&) {
    // The responder answers when the last copy of it goes away.
  }
  return TRUE;
}

}  // namespace drovik::gtk
