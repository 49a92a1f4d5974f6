#pragma once
// What the bridge transport calls: one entry point for every page message, and
// the way the transport's event channels are made. The command table implements
// it; the transport never sees the table.
#include <functional>
#include <memory>
#include <string_view>

#include "base/activity.h"
#include "base/channel.h"
#include "records/json.h"
#include "records/result.h"

namespace drovik {

class BridgeDispatcher {
 public:
  // One-shot; may be called from any thread (the platform posts it to the main loop).
  // The work token travels with the answer and ends once the answer has been
  // handed to the page, so a quit held back by a command's work cannot end the
  // program between the command's end and the page learning its outcome. An
  // inactive token (the default) for commands that are not work.
  using Reply = std::function<void(Result<OrderedJson>, Activity::Work)>;
  struct ChannelFactory {
    std::function<bool(const Json&)> is_channel;
    std::function<std::shared_ptr<EventChannel>(const Json&)> open;
  };

  virtual ~BridgeDispatcher() = default;
  // Called on the main thread for every bridge message.
  virtual void dispatch(std::string_view name, const Json& args, Reply reply) = 0;
};

}  // namespace drovik
