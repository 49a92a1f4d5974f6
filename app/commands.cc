/*
 * Builds the bridge's command table once and dispatches page requests through it.
 * Dispatcher::dispatch finds a command by name, refuses unknown or withheld shell commands, and
 * checks the arguments against the command's ArgSpec list. It then takes a work token for commands
 * that count as work and opens the event channel. The handler runs either immediately on the
 * calling thread (at_once) or on the task runner (task). Each handler gets the shared
 * CommandContext and answers through Reply together with the work token. The diagnostics helpers
 * gather facts from that same context.
 */
#include "app/commands.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "app/opener_scope.h"
#include "cli_install/install.h"
#include "cli_install/remove_data.h"
#include "cli_install/unlink.h"
#include "records/env.h"
#include "records/text.h"
#include "service/install_kind.h"
#include "sidecar/runner.h"
#include "service/api_relay.h"
#include "service/update_policy.h"
#include "state/collector_control.h"
#include "state/desktop_state.h"
#include "state/diagnostics.h"

namespace drovik {
namespace {

// Wording for argument errors, for example "argument `busy` must be a boolean".
std::string_view type_text(ArgType type) {
  switch (type) {
    case ArgType::boolean: return "a boolean";
    case ArgType::string: return "a string";
    case ArgType::any: return "a JSON value";
    case ArgType::number: return "a number";
    case ArgType::unsigned_integer: return "a non-negative integer";
    case ArgType::unsigned_32: return "an unsigned 32-bit integer";
    case ArgType::string_list: return "a list of strings";
    case ArgType::channel: return "an event channel";
  }
  return "a value";
}

// 3 and 3u pass, -1 fails, and 3.0 fails because a float is not counted as an integer.
bool is_whole_non_negative(const Json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Only used after the key is known to exist; `is_channel` may be empty, and then no value counts
// as a channel.
bool has_type(const Json& value, ArgType type, const std::function<bool(const Json&)>& is_channel) {
  switch (type) {
    case ArgType::boolean: return value.is_boolean();
    case ArgType::string: return value.is_string();
    case ArgType::any: return true;
    case ArgType::number: return value.is_number();
    // A non-negative value held as a signed number (as a value built in code is)
    // counts too; fractions never do.
    case ArgType::unsigned_integer: return is_whole_non_negative(value);
    // The same whole-number test plus an upper bound: 4294967295 passes and 4294967296 fails.
    case ArgType::unsigned_32: return is_whole_non_negative(value) && value.get<std::uint64_t>() <= 0xFFFFFFFFull;
    case ArgType::string_list:
      return value.is_array() &&
             std::all_of(value.begin(), value.end(), [](const Json& item) { return item.is_string(); });
    case ArgType::channel: return is_channel && is_channel(value);
  }
  return false;
}

// Short labels for the diagnostics report's install line.
std::string install_kind_words(InstallKind kind) {
  switch (kind) {
    case InstallKind::deb: return "deb";
    case InstallKind::appimage: return "AppImage";
    case InstallKind::none: return "none";
  }
  return "none";
}

// For example auto_update on, silent off and blocker "b" give "automatic updates on, offered
// before installing (b)".
std::string policy_words(const UpdatePolicy& policy) {
  std::string words = policy.auto_update ? "automatic updates on" : "automatic updates off";
  words += policy.silent ? ", installed in the background" : ", offered before installing";
  if (policy.blocker) words += " (" + *policy.blocker + ")";
  return words;
}

// Condenses an update check into the line kept for diagnostics. An error gives "failed: …" and
// null gives "no newer version". An object gives "version X offered", or "version ? offered" when
// it has no string "version".
std::string check_words(const Result<OrderedJson>& answer) {
  if (!answer) return "failed: " + answer.error();
  if (answer->is_null()) return "no newer version";
  auto version = answer->find("version");
  return "version " + (version != answer->end() && version->is_string() ? version->get<std::string>() : "?") +
         " offered";
}

#define NOT_AVAILABLE(command) \
  [](const Json&, CommandContext&, const std::shared_ptr<EventChannel>&) -> Result<OrderedJson> { \
    return fail(not_available(command));                                                           \
  }

// Each entry holds a name, a run mode, its arguments in checking order, a handler and whether it
// counts as work. at_once handlers run on the thread that dispatches; task handlers run on the
// task runner, so they may block.
std::vector<CommandSpec> build_table() {
  std::vector<CommandSpec> table;
  table.push_back({"desktop_state", RunMode::task, {},
                   [](const Json&, CommandContext& context, const std::shared_ptr<EventChannel>&)
                       -> Result<OrderedJson> { return desktop_state(context.install_state); }});
  table.push_back({"api_post", RunMode::task, {{"path", ArgType::string}, {"body", ArgType::any}},
                   [](const Json& args, CommandContext&, const std::shared_ptr<EventChannel>&) -> Result<OrderedJson> {
                     // The API answer is converted to ordered JSON for the page; failures pass
                     // through as their error text.
                     auto answer = api_post(args.at("path").get<std::string>(), args.at("body"));
                     if (!answer) return fail(answer.error());
                     return to_ordered(*answer);
                   }});
  // The installer commands count as work, so a close or quit asked for meanwhile
  // waits until the links, profiles and records are consistent again and the
  // page has the outcome.
  table.push_back({"install_cli", RunMode::task, {},
                   [](const Json&, CommandContext& context, const std::shared_ptr<EventChannel>&)
                       -> Result<OrderedJson> { return install_cli(read_install_env(), context.install_state); },
                   /*counts_as_work=*/true});
  table.push_back({"uninstall_cli", RunMode::task, {},
                   [](const Json&, CommandContext& context, const std::shared_ptr<EventChannel>&)
                       -> Result<OrderedJson> { return uninstall_cli(read_env(), context.install_state); },
                   /*counts_as_work=*/true});
  table.push_back({"remove_local_data", RunMode::task, {},
                   [](const Json&, CommandContext& context, const std::shared_ptr<EventChannel>&)
                       -> Result<OrderedJson> { return remove_local_data(read_env(), context.install_state); },
                   /*counts_as_work=*/true});
  table.push_back({"log_tail", RunMode::task, {{"lines", ArgType::unsigned_integer}},
                   [](const Json& args, CommandContext&, const std::shared_ptr<EventChannel>&) -> Result<OrderedJson> {
                     // `lines` has already been checked as a non-negative integer, so reading it
                     // as uint64 cannot fail.
                     auto tail = log_tail(read_env(), args.at("lines").get<std::uint64_t>());
                     if (!tail) return fail(tail.error());
                     return OrderedJson(std::move(*tail));
                   }});
  // Runs at once because it only flips the activity flag and must take effect before any later
  // command.
  table.push_back({"set_busy", RunMode::at_once, {{"busy", ArgType::boolean}},
                   [](const Json& args, CommandContext& context, const std::shared_ptr<EventChannel>&)
                       -> Result<OrderedJson> {
                     context.activity.set_busy(args.at("busy").get<bool>());
                     return OrderedJson(nullptr);
                   }});
  // The page's start-up marks (wall-clock milliseconds): only the start-up
  // benchmark reads them, from standard error.
  table.push_back({"page_marks", RunMode::at_once, {{"first_frame", ArgType::number}, {"state_drawn", ArgType::number}},
                   [](const Json& args, CommandContext& context, const std::shared_ptr<EventChannel>&)
                       -> Result<OrderedJson> {
                     // When bench marks are off, the command is still accepted and answers null,
                     // so the page need not know about the benchmark.
                     if (context.bench_marks) {
                       const std::string line = bench_marks_line(args);
                       std::fwrite(line.data(), 1, line.size(), stderr);
                     }
                     return OrderedJson(nullptr);
                   }});
  table.push_back({"update_policy", RunMode::task, {},
                   [](const Json&, CommandContext&, const std::shared_ptr<EventChannel>&) -> Result<OrderedJson> {
                     return policy_json(update_policy(read_env().home_dir));
                   }});
  table.push_back({"set_auto_update", RunMode::task, {{"enabled", ArgType::boolean}},
                   [](const Json& args, CommandContext&, const std::shared_ptr<EventChannel>&) -> Result<OrderedJson> {
                     auto policy = set_auto_update(read_env().home_dir, args.at("enabled").get<bool>());
                     if (!policy) return fail(policy.error());
                     return policy_json(*policy);
                   }});
  // The outcome is answered as its string form.
  table.push_back({"restart_lumbo_service", RunMode::task, {},
                   [](const Json&, CommandContext&, const std::shared_ptr<EventChannel>&) -> Result<OrderedJson> {
                     auto outcome = restart_lumbo_service();
                     if (!outcome) return fail(outcome.error());
                     return OrderedJson(std::string(to_string(*outcome)));
                   },
                   /*counts_as_work=*/true});
  // `id` was checked to fit in 32 bits, so the narrowing read keeps the value.
  table.push_back({"kill_sidecar", RunMode::at_once, {{"id", ArgType::unsigned_32}},
                   [](const Json& args, CommandContext& context, const std::shared_ptr<EventChannel>&)
                       -> Result<OrderedJson> {
                     auto killed = kill_sidecar(args.at("id").get<std::uint32_t>(), context.running);
                     if (!killed) return fail(killed.error());
                     return OrderedJson(nullptr);
                   }});
  // The `sidecar` argument is only checked to equal "drovik"; the handler reads just `args` and
  // the channel that dispatch opened from `onEvent`.
  table.push_back({"run_sidecar", RunMode::at_once,
                   {{"sidecar", ArgType::string, "drovik"},
                    {"args", ArgType::string_list},
                    {"onEvent", ArgType::channel}},
                   [](const Json& args, CommandContext& context, const std::shared_ptr<EventChannel>& channel)
                       -> Result<OrderedJson> {
                     // `args` was checked to be an array of strings, so this conversion holds.
                     auto tool_args = args.at("args").get<std::vector<std::string>>();
                     auto id = run_sidecar(tool_args, channel,
                                           SidecarServices{context.running, context.activity, context.tasks});
                     if (!id) return fail(id.error());
                     return OrderedJson(*id);
                   }});
  // Window-shell commands granted to the page.
  // The opener may wait on a browser or a file manager being started, so it
  // runs off the main thread.
  table.push_back({"open_url", RunMode::task, {{"url", ArgType::string}},
                   [](const Json& args, CommandContext& context, const std::shared_ptr<EventChannel>&)
                       -> Result<OrderedJson> {
                     auto url = args.at("url").get<std::string>();
                     // The URL is checked before the shell sees it; a refusal ends the command
                     // with the check's error.
                     if (auto allowed = check_open_url(url); !allowed) return fail(allowed.error());
                     if (auto opened = context.shell.open_url(url); !opened) return fail(opened.error());
                     return OrderedJson(nullptr);
                   }});
  table.push_back({"open_path", RunMode::task, {{"path", ArgType::string}},
                   [](const Json& args, CommandContext& context, const std::shared_ptr<EventChannel>&)
                       -> Result<OrderedJson> {
                     // The path that check_open_path returns is what gets opened, not the raw
                     // argument.
                     auto path = check_open_path(args.at("path").get<std::string>(), read_env().home_dir);
                     if (!path) return fail(path.error());
                     if (auto opened = context.shell.open_path(*path); !opened) return fail(opened.error());
                     return OrderedJson(nullptr);
                   }});
  table.push_back({"reveal_path", RunMode::task, {{"path", ArgType::string}},
                   [](const Json& args, CommandContext& context, const std::shared_ptr<EventChannel>&)
                       -> Result<OrderedJson> {
                     std::filesystem::path path = args.at("path").get<std::string>();
                     // The path goes through check_reveal_path before the shell reveals it.
                     if (auto allowed = check_reveal_path(path); !allowed) return fail(allowed.error());
                     if (auto shown = context.shell.reveal_path(path); !shown) return fail(shown.error());
                     return OrderedJson(nullptr);
                   }});
  // The update facility: the page holds a handle id, the offer and the
  // downloaded file stay here.
  table.push_back({"update_check", RunMode::task, {},
                   [](const Json&, CommandContext& context, const std::shared_ptr<EventChannel>&)
                       -> Result<OrderedJson> {
                     // Without an updater, each update command fails with the same "is not
                     // available in this build" text.
                     if (!context.updater) return fail(not_available("update_check"));
                     auto answer = context.updater->check();
                     // The check's outcome is recorded whether it succeeded or not, so the
                     // diagnostics report shows the latest attempt.
                     if (context.last_update_check) context.last_update_check->record(check_words(answer));
                     return answer;
                   }});
  table.push_back({"update_download", RunMode::task,
                   {{"id", ArgType::unsigned_integer}, {"timeout", ArgType::unsigned_integer}, {"onEvent", ArgType::channel}},
                   [](const Json& args, CommandContext& context, const std::shared_ptr<EventChannel>& channel)
                       -> Result<OrderedJson> {
                     // `timeout` is taken as milliseconds.
                     if (!context.updater) return fail(not_available("update_download"));
                     auto done = context.updater->download(args.at("id").get<std::uint64_t>(), channel,
                                                           std::chrono::milliseconds(args.at("timeout").get<std::uint64_t>()));
                     // The channel is ended after the download whatever its outcome, so the page's
                     // listener always sees the end before the answer.
                     if (channel) channel->end(std::nullopt);
                     if (!done) return fail(done.error());
                     return OrderedJson(nullptr);
                   }});
  table.push_back({"update_install", RunMode::task, {{"id", ArgType::unsigned_integer}},
                   [](const Json& args, CommandContext& context, const std::shared_ptr<EventChannel>&)
                       -> Result<OrderedJson> {
                     if (!context.updater) return fail(not_available("update_install"));
                     // A quit asked for while files are replaced waits for the end.
                     Activity::Work work = context.activity.begin_work();
                     auto done = context.updater->install(args.at("id").get<std::uint64_t>());
                     if (!done) return fail(done.error());
                     return OrderedJson(nullptr);
                   }});
  table.push_back({"update_download_and_install", RunMode::task,
                   {{"id", ArgType::unsigned_integer}, {"timeout", ArgType::unsigned_integer}, {"onEvent", ArgType::channel}},
                   [](const Json& args, CommandContext& context, const std::shared_ptr<EventChannel>& channel)
                       -> Result<OrderedJson> {
                     if (!context.updater) return fail(not_available("update_download_and_install"));
                     // The token is in scope for the whole download and install, so it spans both
                     // steps.
                     Activity::Work work = context.activity.begin_work();
                     auto done = context.updater->download_and_install(
                         args.at("id").get<std::uint64_t>(), channel,
                         std::chrono::milliseconds(args.at("timeout").get<std::uint64_t>()));
                     if (channel) channel->end(std::nullopt);
                     if (!done) return fail(done.error());
                     return OrderedJson(nullptr);
                   }});
  // Without an updater this still answers null, so closing a handle never fails.
  table.push_back({"update_close", RunMode::at_once, {{"id", ArgType::unsigned_integer}},
                   [](const Json& args, CommandContext& context, const std::shared_ptr<EventChannel>&)
                       -> Result<OrderedJson> {
                     if (context.updater) context.updater->close(args.at("id").get<std::uint64_t>());
                     return OrderedJson(nullptr);
                   }});
  table.push_back({"restart", RunMode::at_once, {},
                   [](const Json&, CommandContext& context, const std::shared_ptr<EventChannel>&)
                       -> Result<OrderedJson> {
                     // Answers null after asking the shell to restart.
                     context.shell.restart();
                     return OrderedJson(nullptr);
                   }});
  // Support's report: one redacted text. Saving writes a new file and shows it
  // in the file manager; the page never names the path.
  table.push_back({"diagnostics_report", RunMode::task, {},
                   [](const Json&, CommandContext& context, const std::shared_ptr<EventChannel>&)
                       -> Result<OrderedJson> { return OrderedJson(diagnostics_report_now(context)); }});
  table.push_back({"copy_diagnostics", RunMode::task, {},
                   [](const Json&, CommandContext& context, const std::shared_ptr<EventChannel>&)
                       -> Result<OrderedJson> {
                     // Without a clipboard hook the report is not built at all.
                     if (!context.copy_to_clipboard) return fail(not_available("copy_diagnostics"));
                     context.copy_to_clipboard(diagnostics_report_now(context));
                     return OrderedJson(nullptr);
                   }});
  // The page's header light, sent when it changes: the tray picture and the
  // notifications follow it.
  table.push_back({"set_health", RunMode::at_once, {{"light", ArgType::string}, {"reason", ArgType::string}},
                   [](const Json& args, CommandContext& context, const std::shared_ptr<EventChannel>&)
                       -> Result<OrderedJson> {
                     auto light = health_light_from(args.at("light").get<std::string>());
                     // Unknown light names are refused with the list of accepted words.
                     if (!light) return fail("set_health: argument `light` must be \"green\", \"yellow\", \"red\" or \"unknown\"");
                     // The reason reaches a notification: one line of bounded length.
                     std::string reason = args.at("reason").get<std::string>().substr(0, 300);
                     // When no health hook is set, a valid request is still answered with null.
                     if (context.report_health) context.report_health(*light, std::move(reason));
                     return OrderedJson(nullptr);
                   }});
  table.push_back({"notification_setting", RunMode::task, {},
                   [](const Json&, CommandContext&, const std::shared_ptr<EventChannel>&) -> Result<OrderedJson> {
                     OrderedJson out = OrderedJson::object();
                     // Answers as an object {"enabled": …}, the same shape
                     // set_notification_setting returns.
                     out["enabled"] = notify_setting(read_env().home_dir);
                     return out;
                   }});
  table.push_back({"set_notification_setting", RunMode::task, {{"enabled", ArgType::boolean}},
                   [](const Json& args, CommandContext& context, const std::shared_ptr<EventChannel>&)
                       -> Result<OrderedJson> {
                     // The stored value, not the requested one, is passed to notify_changed and
                     // answered to the page.
                     auto stored = set_notify_setting(read_env().home_dir, args.at("enabled").get<bool>());
                     if (!stored) return fail(stored.error());
                     if (context.notify_changed) context.notify_changed(*stored);
                     OrderedJson out = OrderedJson::object();
                     out["enabled"] = *stored;
                     return out;
                   }});
  table.push_back({"save_diagnostics", RunMode::task, {},
                   [](const Json&, CommandContext& context, const std::shared_ptr<EventChannel>&)
                       -> Result<OrderedJson> {
                     auto saved = save_diagnostics(read_env(), diagnostics_report_now(context),
                                                   std::chrono::system_clock::now());
                     if (!saved) return fail(saved.error());
                     // The file is there even when no file manager shows it.
                     const bool shown = context.shell.reveal_path(*saved).has_value();
                     OrderedJson out = OrderedJson::object();
                     // The path is turned into display text for the page.
                     out["path"] = display(*saved);
                     out["shown"] = shown;
                     return out;
                   }});
  return table;
}

#undef NOT_AVAILABLE

}  // namespace

// For example "update_check is not available in this build".
std::string not_available(std::string_view command) {
  return std::string(command) + " is not available in this build";
}

// With first_frame 120 and state_drawn 340 this gives `drovik-bench-marks
// {"first_frame":120,"state_drawn":340}` plus a newline, with the keys in insertion order.
std::string bench_marks_line(const Json& args) {
  OrderedJson marks = OrderedJson::object();
  marks["first_frame"] = to_ordered(args.at("first_frame"));
  marks["state_drawn"] = to_ordered(args.at("state_drawn"));
  return "drovik-bench-marks " + marks.dump() + "\n";
}

// Builds the report from fresh environment and machine facts plus what the context offers.
std::string diagnostics_report_now(CommandContext& context) {
  const Env env = read_env();
  AppFacts app;
  // The install kind comes from the updater's view of the installation when there is one, and from
  // this_installation otherwise.
  app.install_kind = install_kind_words(context.updater ? context.updater->installation().kind
                                                        : this_installation().kind);
  if (auto bundle = bundle_dir()) app.bundle_dir = display(*bundle);
  if (context.display_facts) {
    app.display = context.display_facts();
  } else {
    // Without display facts, both toolkit fields read "unknown" and the third is left empty.
    app.display = {"unknown", "unknown", std::nullopt};
  }
  app.linking_report = to_json(context.install_state.get());
  app.update_policy = policy_words(update_policy(env.home_dir));
  // The last check appears only when a recorder is attached.
  if (context.last_update_check) app.last_update_check = context.last_update_check->get();
  return diagnostics_report(app, read_machine_facts(env));
}

const std::vector<CommandSpec>& command_table() {
  // A function-local static, so the table is built once on first use; the language makes that
  // first initialisation safe across threads.
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

// These eight names get "is not permitted" instead of "unknown command", so the page can tell a
// withheld command from a misspelt one.
bool is_refused_shell_command(std::string_view name) {
  static constexpr std::array<std::string_view, 8> refused = {
      "spawn", "execute", "kill", "stdin_write", "open_devtools", "eval", "set_title", "close_window"};
  return std::find(refused.begin(), refused.end(), name) != refused.end();
}

// Keys are checked in spec order and the first problem is returned. Extra keys are ignored. A
// non-object `args` fails on the first declared key, while a command with no arguments accepts any
// `args`.
Status check_arguments(const CommandSpec& spec, const Json& args,
                       const std::function<bool(const Json&)>& is_channel) {
  for (const ArgSpec& arg : spec.args) {
    auto it = args.is_object() ? args.find(arg.key) : args.end();
    if (!args.is_object() || it == args.end()) {
      return fail(std::string(spec.name) + ": missing argument `" + std::string(arg.key) + "`");
    }
    if (!has_type(*it, arg.type, is_channel)) {
      return fail(std::string(spec.name) + ": argument `" + std::string(arg.key) + "` must be " +
                  std::string(type_text(arg.type)));
    }
    // Only string-typed arguments carry only_value in the table, so after has_type the value read
    // here is a string.
    if (arg.only_value && it->get<std::string>() != *arg.only_value) {
      return fail(std::string(spec.name) + ": argument `" + std::string(arg.key) + "` must be \"" +
                  std::string(*arg.only_value) + "\"");
    }
  }
  return {};
}

// Unknown names never reach the argument checks or the task runner.
void Dispatcher::dispatch(std::string_view name, const Json& args, Reply reply) {
  const auto& table = command_table();
  auto spec = std::find_if(table.begin(), table.end(), [&](const CommandSpec& s) { return s.name == name; });
  if (spec == table.end()) {
    if (is_refused_shell_command(name)) {
      reply(fail(std::string(name) + " is not permitted"), {});
    } else {
      reply(fail("unknown command `" + std::string(name) + "`"), {});
    }
    return;
  }
  // A bad argument is answered without a work token and before any channel is opened.
  if (auto checked = check_arguments(*spec, args, channels_.is_channel); !checked) {
    reply(fail(checked.error()), {});
    return;
  }
  // Taken before the command starts and handed on with its answer.
  Activity::Work work = spec->counts_as_work ? context_.activity.begin_work() : Activity::Work();
  std::shared_ptr<EventChannel> channel;
  // Opens the channel named by the channel-typed argument; each table entry has at most one.
  for (const ArgSpec& arg : spec->args) {
    if (arg.type == ArgType::channel) channel = channels_.open(args.at(arg.key));
  }
  // at_once answers synchronously on this thread, before dispatch returns.
  if (spec->mode == RunMode::at_once) {
    reply(spec->run(args, context_, channel), std::move(work));
    return;
  }
  // The task queue holds copyable tasks; the token rides in a shared box.
  auto held = std::make_shared<Activity::Work>(std::move(work));
  // `args` is copied because the caller's JSON may be gone by the time the task runs. The spec
  // pointer stays valid because the table is static. `this` is captured, so the dispatcher and its
  // context must outlive queued tasks.
  context_.tasks.spawn([this, spec = &*spec, args = Json(args), channel, reply = std::move(reply), held] {
    // The token is moved into the reply, so it is released together with the answer and not when
    // the lambda ends.
    reply(spec->run(args, context_, channel), std::move(*held));
  });
}

}  // namespace drovik
