#include "sidecar/running.h"


#include "sidecar/runner.h"

namespace drovik {

void Running::kill_all() {
  std::map<std::uint32_t, std::shared_ptr<ChildHandle>> children;
  {
    std::lock_guard lock(mutex_);
    children.swap(children_);
  }
  // Each run's forwarding task still reaps its own process and reports the end.
  for (auto& [id, child] : children) (void)child->kill();
}

}  // namespace drovik
