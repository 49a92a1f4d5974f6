#include "platform/bridge_gtk.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/app_scheme.h"
#include "platform/page_outbox.h"

namespace drovik::gtk {

namespace {

constexpr char kHandlerName[] = "drovik";
constexpr char kChannelKey[] = "__drovik_channel__";
// The page's acknowledgement of a batch: {"__drovik_delivered__": number}. It
// is the window shell's own message, never a command.
constexpr char kDeliveredKey[] = "__drovik_delivered__";
constexpr char kDeliverScript[] = "if (window.__drovik) window.__drovik.deliver(batch, number);";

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
    // passed across loses the key order that fixed-shape replies promise. A null
    // answer, the most common one, has no order to keep and goes as the value,
    // which spares a string on both sides.
    JSCValue* value = answer->text == "null" ? jsc_value_new_null(answer->context)
                                             : jsc_value_new_string(answer->context, answer->text.c_str());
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

// The page posts each message as its JSON text: a string crosses to this
// process as it is, and reading it is one copy, where an object would be
// serialised by WebKit and turned back into text here. An object still reads
// the same way.
Json message_json(JSCValue* value) {
  gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  Json message = text ? parse_json_or_discarded(text) : Json();
  g_free(text);
  return message;
}

void reply_now(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

}  // namespace

// Posts the outbox's batches to the page, one per main-loop turn. Main thread,
// apart from the outbox itself.
struct PageDelivery {
  std::shared_ptr<PageOutbox> outbox;
  WebKitWebView* view = nullptr;  // weak; cleared when the view goes away

  static gboolean drain_cb(gpointer data) { return (*static_cast<std::shared_ptr<PageDelivery>*>(data))->drain(); }

  gboolean drain() {
    auto batch = outbox->take_batch();
    if (!batch) return G_SOURCE_REMOVE;
    if (view) {
      // The batch travels as one JSON text the page parses, and the page
      // acknowledges its number once every message in it has been delivered.
      GVariantDict arguments;
      g_variant_dict_init(&arguments, nullptr);
      g_variant_dict_insert_value(&arguments, "batch", g_variant_new_string(batch->messages.c_str()));
      g_variant_dict_insert_value(&arguments, "number", g_variant_new_double(static_cast<double>(batch->number)));
      webkit_web_view_call_async_javascript_function(view, kDeliverScript, -1, g_variant_dict_end(&arguments),
                                                      nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    return G_SOURCE_CONTINUE;
  }
};

Bridge::Bridge() : delivery_(std::make_shared<PageDelivery>()) {
  PageOutbox::Hooks hooks;
  hooks.schedule_drain = [weak = std::weak_ptr<PageDelivery>(delivery_)] {
    auto delivery = weak.lock();
    if (!delivery) return;
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, PageDelivery::drain_cb, new std::shared_ptr<PageDelivery>(delivery),
                    [](gpointer data) { delete static_cast<std::shared_ptr<PageDelivery>*>(data); });
  };
  // The main thread takes the acknowledgements, so it never waits for room.
  hooks.may_wait = [] { return !g_main_context_is_owner(g_main_context_default()); };
  delivery_->outbox = std::make_shared<PageOutbox>(std::move(hooks), PageOutbox::Limits{});
  // Nothing reaches a page before a view exists.
  delivery_->outbox->set_open(false);
}

Bridge::~Bridge() {
  delivery_->outbox->set_open(false);
  if (view_) g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}

BridgeDispatcher::ChannelFactory Bridge::channel_factory() {
  BridgeDispatcher::ChannelFactory factory;
  factory.is_channel = [](const Json& value) {
    if (!value.is_object() || value.size() != 1) return false;
    auto it = value.find(kChannelKey);
    return it != value.end() && it->is_number_unsigned();
  };
  factory.open = [outbox = delivery_->outbox](const Json& value) -> std::shared_ptr<EventChannel> {
    return open_page_channel(value.at(kChannelKey).get<std::uint64_t>(), outbox);
  };
  return factory;
}

void Bridge::attach(WebKitUserContentManager* manager, WebKitWebView* view) {
  view_ = view;
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  delivery_->view = view;
  delivery_->outbox->set_open(true);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto& delivery = *static_cast<Bridge*>(self)->delivery_;
                     delivery.view = nullptr;
                     // Senders waiting for this page's room give up.
                     delivery.outbox->set_open(false);
                   }),
                   this);
  g_signal_connect(manager, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);
}

void Bridge::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  switch (event) {
    case WEBKIT_LOAD_COMMITTED:
      static_cast<Bridge*>(self)->delivery_->outbox->new_page();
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
  Json message = message_json(value);
  if (auto delivered = message.is_object() ? message.find(kDeliveredKey) : message.end();
      delivered != message.end() && delivered->is_number_unsigned()) {
    self->delivery_->outbox->acknowledge(delivered->get<std::uint64_t>());
    JSCValue* null = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, null);
    g_object_unref(null);
    return TRUE;
  }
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
