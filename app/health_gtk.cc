/*
 * Turns each light the page reports into tray and notification effects: HealthWatch decides
 * whether the picture changes and which notice step applies, and report carries that out through
 * the hooks. Notices go through the GApplication under one fixed id, and clicking one runs an
 * application action, registered on the first send, that calls the present hook.
 */
#include "app/health_gtk.h"

namespace drovik::gtk {
namespace {

// One notification slot: the recovery replaces the stop, so the user never
// sees two about the same outage.
constexpr char kNotificationId[] = "recording";
constexpr char kOpenAction[] = "open-window";

}  // namespace

void HealthNotifier::report(HealthLight light, const std::string& reason) {
  // Focus and the switch are read anew at each report; the switch is atomic because set_notify may
  // run on another thread.
  const HealthStep step = watch_.report(light, hooks_.window_focused(), notify_.load());
  if (step.picture) {
    if (Tray* tray = hooks_.tray()) tray->show_light(*step.picture);
  }
  switch (step.notify) {
    case HealthStep::Notify::none:
      break;
    case HealthStep::Notify::stopped:
      send(kStoppedTitle, reason);
      break;
    case HealthStep::Notify::recovered:
      send(kRecoveredTitle, reason);
      break;
    case HealthStep::Notify::withdraw:
      // Takes back the stop notice by the same id; no new notice appears.
      if (GApplication* app = hooks_.application()) g_application_withdraw_notification(app, kNotificationId);
      break;
  }
}

void HealthNotifier::send(std::string_view title, const std::string& reason) {
  GApplication* app = hooks_.application();
  // With no registered application nothing is sent, but the watch has already moved its state on.
  if (!app || !g_application_get_is_registered(app)) return;
  // The action is added only once; `this` is its callback data, so the notifier must outlive the
  // application.
  if (!action_added_) {
    GSimpleAction* open = g_simple_action_new(kOpenAction, nullptr);
    g_signal_connect(open, "activate", G_CALLBACK(on_open), this);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(open));
    g_object_unref(open);
    action_added_ = true;
  }
  GNotification* notification = g_notification_new(std::string(title).c_str());
  if (!reason.empty()) g_notification_set_body(notification, reason.c_str());
  g_notification_set_default_action(notification, (std::string("app.") + kOpenAction).c_str());
  g_notification_set_priority(notification, G_NOTIFICATION_PRIORITY_HIGH);
  // With the application id, so the desktop ties it to the launcher.
  g_application_send_notification(app, kNotificationId, notification);
  g_object_unref(notification);
}

void HealthNotifier::on_open(GSimpleAction*, GVariant*, gpointer data) {
  auto* self = static_cast<HealthNotifier*>(data);
  if (self->hooks_.present) self->hooks_.present();
}

}  // namespace drovik::gtk
