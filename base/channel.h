#pragma once
// An ordered event channel created by the page: native code sends JSON messages,
// the page delivers them in order and closes the channel after its end marker.
#include <optional>
#include <stop_token>

#include "records/json.h"

namespace drovik {

class EventChannel {
 public:
  virtual ~EventChannel() = default;
  // Thread-safe. The page takes messages at its own pace: while it holds its
  // full share of messages it has not acknowledged yet, send waits for room
  // (except on the main thread, which is what makes room), so a sender that
  // reads a pipe stops reading and the pipe's writer waits in turn. A stop
  // request ends the wait and drops the message. Returns false when the
  // message was not queued: the channel has ended, the page is gone, or the
  // stop came first; callers ignore that.
  virtual bool send(OrderedJson message, std::stop_token stop) = 0;
  // Sends `last` (when there is one), then the end marker, without waiting
  // for room: a run's final message arrives even from a page that has stopped
  // taking output. Later sends are dropped.
  virtual void end(std::optional<OrderedJson> last) = 0;
};

}  // namespace drovik
