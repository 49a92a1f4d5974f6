#pragma once
// The page's way to the native side: the reply-capable script message handler
// "drovik", and the event channels whose messages go back in batches the page
// acknowledges (platform/page_outbox.h).
#include <webkit2/webkit2.h>

#include <memory>

#include "base/dispatcher.h"

namespace drovik::gtk {

struct PageDelivery;

class Bridge {
 public:
  Bridge();
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Channel handles as the page sends them; usable before any view exists.
  BridgeDispatcher::ChannelFactory channel_factory();
  void set_dispatcher(BridgeDispatcher* dispatcher) { dispatcher_ = dispatcher; }

  // Registers the handler on the view's content manager and follows the view's
  // loads, so channels of a page that is gone stop delivering. Main thread.
  void attach(WebKitUserContentManager* manager, WebKitWebView* view);

 private:
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  bool from_app_page() const;

  BridgeDispatcher* dispatcher_ = nullptr;
  WebKitWebView* view_ = nullptr;  // weak
  std::shared_ptr<PageDelivery> delivery_;
};

}  // namespace drovik::gtk
