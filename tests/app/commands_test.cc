#include "app/commands.h"

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records/env.h"
#include "records/text.h"
#include "tests/support/temp_home.h"

namespace drovik {
namespace {

using testing::TempHome;

class RecordingChannel : public EventChannel {
 public:
  bool send(OrderedJson message, std::stop_token) override {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    messages_.push_back(std::move(message));
    return true;
  }
  void end(std::optional<OrderedJson> last) override {
    std::lock_guard lock(mutex_);
    if (!ended_ && last) messages_.push_back(std::move(*last));
    ended_ = true;
  }

 private:
  std::mutex mutex_;
  bool ended_ = false;
  std::vector<OrderedJson> messages_;
};

class RecordingShell : public ShellActions {
 public:
  Status open_url(const std::string& address) override { return record("open_url " + address); }
  Status open_path(const std::filesystem::path& path) override { return record("open_path " + path.string()); }
  Status reveal_path(const std::filesystem::path& path) override { return record("reveal_path " + path.string()); }
  void restart() override { record("restart"); }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  Status record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    return {};
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

bool is_channel(const Json& value) {
  return value.is_object() && value.size() == 1 && value.contains("__drovik_channel__") &&
         value["__drovik_channel__"].is_number_unsigned();
}

const CommandSpec& spec_of(std::string_view name) {
  for (const auto& spec : command_table()) {
    if (spec.name == name) return spec;
  }
  ADD_FAILURE() << "no command " << name;
  return command_table().front();
}

struct ArgCase {
  const char* command;
  const char* args;  // JSON text, as it arrives from the page
  std::optional<std::string> error;
};

TEST(CommandsTest, ArgumentChecks) {
  const std::string uint_msg = "must be a non-negative integer";
  const std::vector<ArgCase> cases = {
      {"log_tail", R"({"lines": 120})", std::nullopt},
      {"log_tail", R"({"lines": 0})", std::nullopt},
      {"log_tail", R"({"lines": 18446744073709551615})", std::nullopt},
      {"log_tail", R"({})", "log_tail: missing argument `lines`"},
      {"log_tail", R"({"Lines": 120})", "log_tail: missing argument `lines`"},
      {"log_tail", R"({"lines": -1})", "log_tail: argument `lines` " + uint_msg},
      {"log_tail", R"({"lines": 1.5})", "log_tail: argument `lines` " + uint_msg},
      {"log_tail", R"({"lines": 120.0})", "log_tail: argument `lines` " + uint_msg},
      {"log_tail", R"({"lines": "120"})", "log_tail: argument `lines` " + uint_msg},
      {"log_tail", R"({"lines": null})", "log_tail: argument `lines` " + uint_msg},
      {"log_tail", R"({"lines": true})", "log_tail: argument `lines` " + uint_msg},
      {"kill_sidecar", R"({"id": 4294967295})", std::nullopt},
      {"kill_sidecar", R"({"id": 4294967296})", "kill_sidecar: argument `id` must be an unsigned 32-bit integer"},
      {"kill_sidecar", R"({"id": -5})", "kill_sidecar: argument `id` must be an unsigned 32-bit integer"},
      {"kill_sidecar", R"({"id": "5"})", "kill_sidecar: argument `id` must be an unsigned 32-bit integer"},
      {"set_busy", R"({"busy": true})", std::nullopt},
      {"set_busy", R"({"busy": false, "extra": 1})", std::nullopt},
      {"set_busy", R"({"busy": "true"})", "set_busy: argument `busy` must be a boolean"},
      {"set_busy", R"({"busy": 1})", "set_busy: argument `busy` must be a boolean"},
      {"set_busy", R"([true])", "set_busy: missing argument `busy`"},
      {"set_busy", R"(null)", "set_busy: missing argument `busy`"},
      {"set_busy", R"("busy")", "set_busy: missing argument `busy`"},
      {"set_auto_update", R"({"enabled": "yes"})", "set_auto_update: argument `enabled` must be a boolean"},
      {"api_post", R"({"path": "/v1/user/organizations", "body": null})", std::nullopt},
      {"api_post", R"({"path": "/v1/user/workspaces", "body": {"org": "x"}})", std::nullopt},
      {"api_post", R"({"body": {}})", "api_post: missing argument `path`"},
      {"api_post", R"({"path": "/v1/x"})", "api_post: missing argument `body`"},
      // The first missing or ill-typed key in table order is the one reported.
      {"api_post", R"({"path": 5})", "api_post: argument `path` must be a string"},
      {"desktop_state", R"({})", std::nullopt},
      {"page_marks", R"({"first_frame": 1765800000123.25, "state_drawn": 1765800000456})", std::nullopt},
      {"page_marks", R"({"first_frame": 0, "state_drawn": -3})", std::nullopt},
      {"page_marks", R"({"first_frame": 1})", "page_marks: missing argument `state_drawn`"},
      {"page_marks", R"({"first_frame": "1", "state_drawn": 2})", "page_marks: argument `first_frame` must be a number"},
      {"page_marks", R"({"first_frame": 1, "state_drawn": null})", "page_marks: argument `state_drawn` must be a number"},
      {"page_marks", R"({"first_frame": 1, "state_drawn": [2]})", "page_marks: argument `state_drawn` must be a number"},
      {"desktop_state", R"({"anything": 1})", std::nullopt},
      {"run_sidecar", R"({"sidecar": "drovik", "args": ["status"], "onEvent": {"__drovik_channel__": 3}})",
       std::nullopt},
      {"run_sidecar", R"({"sidecar": "drovik", "args": [], "onEvent": {"__drovik_channel__": 3}})", std::nullopt},
      {"run_sidecar", R"({"sidecar": "lumbo", "args": ["status"], "onEvent": {"__drovik_channel__": 3}})",
       "run_sidecar: argument `sidecar` must be \"drovik\""},
      {"run_sidecar", R"({"sidecar": "lumbo", "args": 5})", "run_sidecar: argument `sidecar` must be \"drovik\""},
      {"run_sidecar", R"({"sidecar": 1, "args": []})", "run_sidecar: argument `sidecar` must be a string"},
      {"run_sidecar", R"({"args": 5, "onEvent": 1})", "run_sidecar: missing argument `sidecar`"},
      {"run_sidecar", R"({"sidecar": "drovik", "onEvent": {"__drovik_channel__": 3}})",
       "run_sidecar: missing argument `args`"},
      {"run_sidecar", R"({"sidecar": "drovik", "args": ["a", 1], "onEvent": {"__drovik_channel__": 3}})",
       "run_sidecar: argument `args` must be a list of strings"},
      {"run_sidecar", R"({"sidecar": "drovik", "args": "status", "onEvent": {"__drovik_channel__": 3}})",
       "run_sidecar: argument `args` must be a list of strings"},
      {"run_sidecar", R"({"sidecar": "drovik", "args": ["status"]})", "run_sidecar: missing argument `onEvent`"},
      {"run_sidecar", R"({"sidecar": "drovik", "args": ["status"], "onEvent": {"id": 3}})",
       "run_sidecar: argument `onEvent` must be an event channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto result = check_arguments(spec_of(c.command), Json::parse(c.args), is_channel);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error();
    }
  }
}

TEST(CommandsTest, NumbersBuiltInCodeAreCheckedByValue) {
  EXPECT_TRUE(check_arguments(spec_of("log_tail"), Json{{"lines", 120}}, is_channel));
  EXPECT_FALSE(check_arguments(spec_of("log_tail"), Json{{"lines", -1}}, is_channel));
  EXPECT_TRUE(check_arguments(spec_of("kill_sidecar"), Json{{"id", 7}}, is_channel));
  EXPECT_FALSE(check_arguments(spec_of("kill_sidecar"), Json{{"id", std::int64_t{1} << 32}}, is_channel));
}

TEST(CommandsTest, TableHoldsEachNameOnce) {
  std::vector<std::string_view> names;
  for (const auto& spec : command_table()) names.push_back(spec.name);
  for (std::string_view name : {"desktop_state", "api_post", "install_cli", "uninstall_cli", "remove_local_data",
                                "log_tail", "set_busy", "update_policy", "set_auto_update",
                                "restart_lumbo_service", "kill_sidecar", "run_sidecar"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
  }
  for (std::string_view name : {"set_busy", "kill_sidecar", "run_sidecar"}) {
    EXPECT_EQ(spec_of(name).mode, RunMode::at_once) << name;
  }
}

// One dispatcher with its state, as the bridge holds it.
struct Bridge {
  TempHome home;
  CliInstallState install_state{pending_report(read_env())};
  int exits = 0;
  Activity activity{[this](int) { ++exits; }};
  Running running;
  RecordingShell shell;
  TaskRunner tasks;
  CommandContext context{install_state, activity, running, shell, tasks};
  std::vector<Json> opened_channels;
  Dispatcher dispatcher{context, Dispatcher::ChannelFactory{is_channel, [this](const Json& handle) {
                                                             opened_channels.push_back(handle);
                                                             return std::make_shared<RecordingChannel>();
                                                           }}};

  struct Answer {
    Result<OrderedJson> result;
    std::thread::id thread;
    // Held as the bridge holds it until the answer has reached the page.
    Activity::Work work;
  };
  // Dispatches and reports whether the reply came before dispatch returned.
  std::pair<std::optional<Answer>, std::future<Answer>> call(std::string_view name, const Json& args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    dispatcher.dispatch(name, args, [promise](Result<OrderedJson> result, Activity::Work work) {
      promise->set_value({std::move(result), std::this_thread::get_id(), std::move(work)});
    });
    std::pair<std::optional<Answer>, std::future<Answer>> out;
    if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      out.first = future.get();
    } else {
      out.second = std::move(future);
    }
    return out;
  }
  // The reply of a command that must answer before dispatch returns.
  Result<OrderedJson> at_once(std::string_view name, const Json& args) {
    auto [answer, later] = call(name, args);
    EXPECT_TRUE(answer.has_value()) << name << " did not answer at once";
    if (!answer) return later.get().result;
    EXPECT_EQ(answer->thread, std::this_thread::get_id());
    return answer->result;
  }
};

TEST(CommandsTest, UnknownAndRefusedNamesAreAnsweredByTheBridge) {
  Bridge bridge;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no_such_command", "unknown command `no_such_command`"},
      {"Set_busy", "unknown command `Set_busy`"},
      {"set_busy ", "unknown command `set_busy `"},
      {"", "unknown command ``"},
      {"spawn", "spawn is not permitted"},
      {"execute", "execute is not permitted"},
      {"kill", "kill is not permitted"},
      {"stdin_write", "stdin_write is not permitted"},
  };
  for (const auto& [name, error] : cases) {
    SCOPED_TRACE(name);
    auto result = bridge.at_once(name, Json{{"program", "sh"}, {"args", {"-c", "touch /tmp/x"}}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), error);
  }
  EXPECT_TRUE(bridge.shell.calls().empty());
  EXPECT_TRUE(bridge.opened_channels.empty());
}

TEST(CommandsTest, WorkCountsUntilTheAnswerIsPosted) {
  Bridge bridge;
  // No systemctl on PATH: the restart fails at once, which is an answer like any other.
  auto empty = bridge.home.path() / "empty-bin";
  std::filesystem::create_directories(empty);
  bridge.home.set_env("PATH", empty.string());

  auto [now, later] = bridge.call("restart_lumbo_service", Json::object());
  ASSERT_FALSE(now.has_value());
  Bridge::Answer answer = later.get();
  ASSERT_FALSE(answer.result.has_value());
  EXPECT_TRUE(answer.result.error().starts_with("cannot run systemctl: ")) << answer.result.error();

  // The command has ended, but its answer is still on its way to the page.
  EXPECT_TRUE(answer.work.active());
  EXPECT_EQ(bridge.activity.snapshot().work_in_progress, 1u);
  EXPECT_EQ(bridge.activity.hold_exit(ExitKind::quit), HoldAnswer::hold);
  EXPECT_EQ(bridge.exits, 0);

  answer.work.end();
  EXPECT_EQ(bridge.activity.snapshot().work_in_progress, 0u);
  EXPECT_EQ(bridge.exits, 1);
}

TEST(CommandsTest, EveryCommandThatIsWorkHoldsItUntilItsAnswerIsPosted) {
  for (std::string_view name : {"install_cli", "uninstall_cli", "remove_local_data", "restart_lumbo_service"}) {
    SCOPED_TRACE(name);
    Bridge bridge;
    // Nothing to run on PATH: whatever the outcome, it is an answer like any other.
    auto empty = bridge.home.path() / "empty-bin";
    std::filesystem::create_directories(empty);
    bridge.home.set_env("PATH", empty.string());

    auto [now, later] = bridge.call(name, Json::object());
    Bridge::Answer answer = now ? std::move(*now) : later.get();
    EXPECT_TRUE(answer.work.active());
    EXPECT_EQ(bridge.activity.snapshot().work_in_progress, 1u);
    answer.work.end();
    EXPECT_EQ(bridge.activity.snapshot().work_in_progress, 0u);
  }
}

TEST(CommandsTest, CommandsThatAreNotWorkAnswerWithoutAToken) {
  Bridge bridge;
  auto [now, later] = bridge.call("log_tail", Json{{"lines", 5}});
  Bridge::Answer answer = now ? std::move(*now) : later.get();
  EXPECT_TRUE(answer.result.has_value());
  EXPECT_FALSE(answer.work.active());
  EXPECT_EQ(bridge.activity.snapshot().work_in_progress, 0u);
}

TEST(CommandsTest, SetBusyChangesTheGate) {
  Bridge bridge;
  auto result = bridge.at_once("set_busy", Json{{"busy", true}});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, OrderedJson(nullptr));
  EXPECT_TRUE(bridge.activity.snapshot().busy);

  ASSERT_EQ(bridge.activity.hold_exit(ExitKind::close), HoldAnswer::hold);
  EXPECT_TRUE(bridge.at_once("set_busy", Json{{"busy", false}}).has_value());
  EXPECT_FALSE(bridge.activity.snapshot().busy);
  EXPECT_EQ(bridge.exits, 1);
}

TEST(CommandsTest, BadArgumentsStopTheCommandBeforeItRuns) {
  Bridge bridge;
  bridge.activity.set_busy(true);
  auto result = bridge.at_once("set_busy", Json{{"busy", "false"}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "set_busy: argument `busy` must be a boolean");
  EXPECT_TRUE(bridge.activity.snapshot().busy);

  // Task commands are refused at once too, without starting a task.
  auto tail = bridge.at_once("log_tail", Json::parse(R"({"lines": -1})"));
  ASSERT_FALSE(tail.has_value());
  EXPECT_EQ(tail.error(), "log_tail: argument `lines` must be a non-negative integer");

  auto sidecar = bridge.at_once("run_sidecar", Json::parse(R"({"sidecar": "lumbo", "args": ["status"],
                                                               "onEvent": {"__drovik_channel__": 1}})"));
  ASSERT_FALSE(sidecar.has_value());
  EXPECT_EQ(sidecar.error(), "run_sidecar: argument `sidecar` must be \"drovik\"");
  EXPECT_TRUE(bridge.opened_channels.empty());
  EXPECT_EQ(bridge.running.size(), 0u);
}

TEST(CommandsTest, PageMarksWriteOneLineOnlyWhenTheBenchmarkAsked) {
  const Json marks = Json::parse(R"({"state_drawn": 1765800000456, "first_frame": 1765800000123.5})");
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked);
    Bridge bridge;
    bridge.context.bench_marks = asked;
    ::testing::internal::CaptureStderr();
    auto result = bridge.at_once("page_marks", marks);
    const std::string written = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, OrderedJson(nullptr));
    EXPECT_EQ(written, asked ? "drovik-bench-marks {\"first_frame\":1765800000123.5,\"state_drawn\":1765800000456}\n" : "");
  }
  // Refused arguments write nothing either.
  Bridge bridge;
  bridge.context.bench_marks = true;
  ::testing::internal::CaptureStderr();
  auto refused = bridge.at_once("page_marks", Json{{"first_frame", "soon"}, {"state_drawn", 1}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "page_marks: argument `first_frame` must be a number");
}

TEST(CommandsTest, TaskCommandsAnswerFromAnotherThread) {
  Bridge bridge;
  // log_tail only reads the collector log of the temporary home.
  auto [answer, later] = bridge.call("log_tail", Json{{"lines", 5}});
  Bridge::Answer reply = answer ? std::move(*answer) : later.get();
  EXPECT_TRUE(reply.result.has_value()) << reply.result.error();
  EXPECT_NE(reply.thread, std::this_thread::get_id());
}

TEST(CommandsTest, FailureTextsPassThroughUnchanged) {
  Bridge bridge;
  // A folder where the collector log should be makes log_tail fail with its own text.
  auto log = collector_log(read_env());
  std::filesystem::create_directories(log);
  auto [answer, later] = bridge.call("log_tail", Json{{"lines", 5}});
  Bridge::Answer reply = answer ? std::move(*answer) : later.get();
  ASSERT_FALSE(reply.result.has_value());
  EXPECT_TRUE(reply.result.error().starts_with("cannot ")) << reply.result.error();
  EXPECT_NE(reply.result.error().find(display(log)), std::string::npos) << reply.result.error();
  EXPECT_NE(reply.thread, std::this_thread::get_id());
}

TEST(CommandsTest, UpdatePolicyRoundTripThroughTheBridge) {
  Bridge bridge;
  auto answer_of = [&](std::string_view name, const Json& args) {
    auto [answer, later] = bridge.call(name, args);
    return answer ? std::move(answer->result) : later.get().result;
  };
  const std::string blocker =
      R"("blocker":"Automatic installs are macOS-only for now. Drovik asks before each update.")";
  auto policy = answer_of("update_policy", Json::object());
  ASSERT_TRUE(policy.has_value()) << policy.error();
  EXPECT_EQ(policy->dump(), R"({"auto_update":true,)" + blocker + R"(,"silent":false})");
  auto off = answer_of("set_auto_update", Json{{"enabled", false}});
  ASSERT_TRUE(off.has_value()) << off.error();
  EXPECT_EQ(off->dump(), R"({"auto_update":false,)" + blocker + R"(,"silent":false})");
  EXPECT_EQ(answer_of("update_policy", Json::object())->dump(), off->dump());
  // Without the update facility the update commands say so.
  auto check = answer_of("update_check", Json::object());
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error(), "update_check is not available in this build");
}

TEST(CommandsTest, DiagnosticsThroughTheBridge) {
  Bridge bridge;
  std::vector<std::string> copied;
  bridge.context.copy_to_clipboard = [&](std::string text) { copied.push_back(std::move(text)); };
  bridge.home.write(".config/drovik/config.json", R"({"token":"bridgeTOKENx81"})");
  auto answer_of = [&](std::string_view name) {
    auto [answer, later] = bridge.call(name, Json::object());
    EXPECT_FALSE(answer.has_value()) << name << " runs as a task";
    return answer ? std::move(answer->result) : later.get().result;
  };
  auto report = answer_of("diagnostics_report");
  ASSERT_TRUE(report.has_value()) << report.error();
  ASSERT_TRUE(report->is_string());
  const std::string text = report->get<std::string>();
  EXPECT_TRUE(text.starts_with("# Drovik diagnostics\n")) << text;
  EXPECT_NE(text.find("signed in: yes\n"), std::string::npos);
  EXPECT_NE(text.find("GTK: unknown\n"), std::string::npos) << "no toolkit in this test";
  EXPECT_EQ(text.find("bridgeTOKENx81"), std::string::npos);

  ASSERT_TRUE(answer_of("copy_diagnostics").has_value());
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_TRUE(copied[0].starts_with("# Drovik diagnostics\n"));
  EXPECT_EQ(copied[0].find("bridgeTOKENx81"), std::string::npos);

  auto saved = answer_of("save_diagnostics");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const std::string path = saved->at("path").get<std::string>();
  EXPECT_EQ(saved->at("shown"), true);
  EXPECT_EQ(std::filesystem::path(path).parent_path(), read_env().data_dir / "drovik");
  EXPECT_TRUE(testing::read_file(path).starts_with("# Drovik diagnostics\n"));
  EXPECT_EQ(bridge.shell.calls(), std::vector<std::string>{"reveal_path " + path});
}

TEST(CommandsTest, HealthReportsAnswerAtOnceAndTheSwitchIsStored) {
  Bridge bridge;
  std::vector<std::pair<HealthLight, std::string>> reports;
  std::vector<bool> switched;
  bridge.context.report_health = [&](HealthLight light, std::string reason) { reports.emplace_back(light, reason); };
  bridge.context.notify_changed = [&](bool on) { switched.push_back(on); };
  auto ok = bridge.at_once("set_health", Json{{"light", "red"}, {"reason", "The collector is not answering."}});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  auto bad = bridge.at_once("set_health", Json{{"light", "blue"}, {"reason", ""}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), R"(set_health: argument `light` must be "green", "yellow", "red" or "unknown")");
  auto long_reason = bridge.at_once("set_health", Json{{"light", "green"}, {"reason", std::string(5000, 'r')}});
  ASSERT_TRUE(long_reason.has_value());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], (std::pair<HealthLight, std::string>{HealthLight::red, "The collector is not answering."}));
  EXPECT_EQ(reports[1].second.size(), 300u);

  auto answer_of = [&](std::string_view name, const Json& args) {
    auto [answer, later] = bridge.call(name, args);
    return answer ? std::move(answer->result) : later.get().result;
  };
  EXPECT_EQ(answer_of("notification_setting", Json::object())->dump(), R"({"enabled":true})");
  EXPECT_EQ(answer_of("set_notification_setting", Json{{"enabled", false}})->dump(), R"({"enabled":false})");
  EXPECT_EQ(answer_of("notification_setting", Json::object())->dump(), R"({"enabled":false})");
  EXPECT_EQ(switched, std::vector<bool>{false});
}

TEST(CommandsTest, NotAvailableText) {
  EXPECT_EQ(not_available("update_policy"), "update_policy is not available in this build");
}

}  // namespace
}  // namespace drovik
