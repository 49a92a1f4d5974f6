#include "app/health.h"

#include "records/desktop_settings.h"
#include "records/records_lock.h"

namespace drovik {

std::optional<HealthLight> health_light_from(std::string_view word) {
  if (word == "unknown") return HealthLight::unknown;
  if (word == "green") return HealthLight::green;
  if (word == "yellow") return HealthLight::yellow;
  if (word == "red") return HealthLight::red;
  return std::nullopt;
}

std::string_view to_string(HealthLight light) {
  switch (light) {
    case HealthLight::unknown: return "unknown";
    case HealthLight::green: return "green";
    case HealthLight::yellow: return "yellow";
    case HealthLight::red: return "red";
  }
  return "unknown";
}

HealthStep HealthWatch::report(HealthLight light, bool focused, bool notify) {
  HealthStep step;
  if (light != shown_) step.picture = light;
  shown_ = light;
  // Unknown (not set up, not yet read) says nothing about recording: it neither
  // stops nor recovers it.
  if (light == HealthLight::unknown) return step;
  const bool stopped = light == HealthLight::red;
  if (stopped && !stopped_) {
    if (!focused && notify) {
      step.notify = HealthStep::Notify::stopped;
      stop_notified_ = true;
    }
  } else if (!stopped && stopped_ && stop_notified_) {
    // Only a stop the user was told about gets its follow-up; seen in the
    // window, the old notice is simply taken back.
    step.notify = !focused && notify ? HealthStep::Notify::recovered : HealthStep::Notify::withdraw;
    stop_notified_ = false;
  }
  stopped_ = stopped;
  return step;
}

bool notify_setting(const Json& settings) {
  if (!settings.is_object()) return true;
  auto it = settings.find(kNotifyKey);
  return it == settings.end() || (it->is_boolean() && it->get<bool>());
}

bool notify_setting(const std::filesystem::path& home_dir) { return notify_setting(load_desktop_settings(home_dir)); }

Result<bool> set_notify_setting(const std::filesystem::path& home_dir, bool enabled) {
  auto lock = lock_records();
  Json settings = load_desktop_settings(home_dir);
  settings[std::string(kNotifyKey)] = enabled;
  if (auto saved = save_desktop_settings(home_dir, settings); !saved) return fail(saved.error());
  return enabled;
}

}  // namespace drovik
