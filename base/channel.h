#pragma once
// An ordered event channel created by the page: native code sends JSON messages,
// the page delivers them in order and closes the channel after its end marker.
#include "records/json.h"

namespace drovik {

class EventChannel {
 public:
  virtual ~EventChannel() = default;
  // Thread-safe. Returns false when the channel is already ended or the page is gone;
  // callers ignore that.
  virtual bool send(OrderedJson message) = 0;
  // Sends the end marker; later sends are dropped.
  virtual void end() = 0;
};

}  // namespace drovik
