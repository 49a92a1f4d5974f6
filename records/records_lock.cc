#include "records/records_lock.h"

namespace drovik {

// A std::mutex cannot be left poisoned: a holder that fails unwinds through its
// unique_lock, so the next caller simply takes the lock over.
std::unique_lock<std::mutex> lock_records() {
  static std::mutex records_mutex;
  return std::unique_lock<std::mutex>(records_mutex);
}

}  // namespace drovik
