#pragma once
// Recording health outside the window: the tray picture follows the delivery
// light the page shows in its header, and a desktop notification tells when
// recording stops and when it comes back while the window is not in front.
// The page reports the light after each read that changed it (the same read and
// the same rule the header uses); what to do about a change is decided here.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/json.h"
#include "records/result.h"

namespace drovik {

enum class HealthLight { unknown, green, yellow, red };

std::optional<HealthLight> health_light_from(std::string_view word);
std::string_view to_string(HealthLight light);

inline constexpr std::string_view kStoppedTitle = "Drovik stopped sending events";
inline constexpr std::string_view kRecoveredTitle = "Drovik is sending events again";

struct HealthStep {
  enum class Notify { none, stopped, recovered, withdraw };
  std::optional<HealthLight> picture;  // a new light for the tray picture
  Notify notify = Notify::none;
};

// One per program; main thread only.
class HealthWatch {
 public:
  // `focused`: the main window is shown and has the focus. `notify`: the user's setting.
  HealthStep report(HealthLight light, bool focused, bool notify);

 private:
  HealthLight shown_ = HealthLight::unknown;
  bool stopped_ = false;          // the last known light was red
  bool stop_notified_ = false;    // a "stopped" notification is out and not yet followed up
};

// desktop.json "notifyRecordingStops": on when absent, else on only for true.
inline constexpr std::string_view kNotifyKey = "notifyRecordingStops";
bool notify_setting(const Json& settings);
bool notify_setting(const std::filesystem::path& home_dir);
// Stores the setting under the records lock; answers the stored value.
Result<bool> set_notify_setting(const std::filesystem::path& home_dir, bool enabled);

}  // namespace drovik
