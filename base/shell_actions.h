#pragma once
// Window-shell facilities the page may reach through the bridge: the opener and
// the process restart. The platform layer implements them; tests use fakes.
#include <filesystem>
#include <string>

#include "records/result.h"

namespace drovik {

class ShellActions {
 public:
  virtual ~ShellActions() = default;
  virtual Status open_url(const std::string& address) = 0;
  virtual Status open_path(const std::filesystem::path& path) = 0;
  virtual Status reveal_path(const std::filesystem::path& path) = 0;
  // Never held back by the busy gate.
  virtual void restart() = 0;
};

}  // namespace drovik
