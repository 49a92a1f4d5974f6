// Where the native side of a bridge call spends its time: each step the window
// shell's message handler takes for set_busy, timed on its own with a standalone
// JavaScriptCore context (the message handler's values are JSC values of the
// same kind), against the two ways the message can arrive: the page's JSON text
// (a string) and the object the page used to post, and the two ways a null
// answer can go back.
//
//   bridge_steps_bench [iterations]     (default 200,000)
#include <jsc/jsc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "base/activity.h"
#include "base/task_runner.h"
#include "cli_install/install_state.h"
#include "records/env.h"
#include "records/json.h"
#include "sidecar/running.h"

namespace {

using namespace drovik;
using Clock = std::chrono::steady_clock;

constexpr char kMessage[] = R"({"cmd":"set_busy","args":{"busy":false}})";

class NoShell : public ShellActions {
 public:
  Status open_url(const std::string&) override { return {}; }
  Status open_path(const std::filesystem::path&) override { return {}; }
  Status reveal_path(const std::filesystem::path&) override { return {}; }
  void restart() override {}
};

// Nanoseconds per call: the median of 21 rounds of `iterations / 21` calls.
double time_step(long iterations, const std::function<void()>& step) {
  const long per_round = std::max(1L, iterations / 21);
  std::vector<double> rounds;
  for (int round = 0; round < 21; ++round) {
    const auto start = Clock::now();
    for (long i = 0; i < per_round; ++i) step();
    rounds.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / per_round);
  }
  std::nth_element(rounds.begin(), rounds.begin() + 10, rounds.end());
  return rounds[10];
}

}  // namespace

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::atol(argv[1]) : 200000;
  JSCContext* context = jsc_context_new();
  JSCValue* as_object = jsc_value_new_from_json(context, kMessage);
  JSCValue* as_string = jsc_value_new_string(context, kMessage);

  CliInstallState install_state(InstallReport{});
  Activity activity([](int) {});
  Running running;
  NoShell shell;
  TaskRunner tasks;
  CommandContext command_context{install_state, activity, running, shell, tasks};
  Dispatcher dispatcher(command_context, Dispatcher::ChannelFactory{[](const Json&) { return false; }, nullptr});
  const Json message = parse_json_or_discarded(kMessage);
  const Json& args = message.at("args");
  const std::string cmd = message.at("cmd").get<std::string>();
  OrderedJson answer;

  struct Row {
    const char* step;
    double ns;
  };
  std::vector<Row> rows;
  rows.push_back({"message object to JSON text (jsc_value_to_json)", time_step(iterations, [&] {
                    g_free(jsc_value_to_json(as_object, 0));
                  })});
  rows.push_back({"message string to text (jsc_value_to_string)", time_step(iterations, [&] {
                    g_free(jsc_value_to_string(as_string));
                  })});
  rows.push_back({"parse the text (nlohmann, depth-capped)", time_step(iterations, [&] {
                    Json parsed = parse_json_or_discarded(kMessage);
                    if (parsed.is_discarded()) std::abort();
                  })});
  rows.push_back({"dispatch set_busy through the command table", time_step(iterations, [&] {
                    dispatcher.dispatch(cmd, args, [&](Result<OrderedJson> result, Activity::Work) {
                      answer = std::move(*result);
                    });
                  })});
  rows.push_back({"answer to text (json dump)", time_step(iterations, [&] {
                    std::string text = answer.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
                    if (text.empty()) std::abort();
                  })});
  rows.push_back({"answer text to a JSC string (jsc_value_new_string; answers other than null)",
                  time_step(iterations, [&] { g_object_unref(jsc_value_new_string(context, "null")); })});
  rows.push_back({"null answer as the value (jsc_value_new_null)", time_step(iterations, [&] {
                    g_object_unref(jsc_value_new_null(context));
                  })});

  std::printf("Bridge message handler, native steps of set_busy (%ld calls each, median of 21 rounds)\n", iterations);
  std::printf("| step | ns per call |\n|---|---|\n");
  for (const Row& row : rows) std::printf("| %s | %.0f |\n", row.step, row.ns);
  // Before: the object read back as text, the null answer sent as a string; now:
  // the text read as it is, the null answer sent as the value.
  const double before = rows[0].ns + rows[2].ns + rows[3].ns + rows[4].ns + rows[5].ns;
  const double after = rows[1].ns + rows[2].ns + rows[3].ns + rows[4].ns + rows[6].ns;
  std::printf("| total, object message and null answer as a string | %.0f |\n", before);
  std::printf("| total, message as its JSON text and null answer as the value | %.0f |\n", after);
  g_object_unref(as_string);
  g_object_unref(as_object);
  g_object_unref(context);
  return 0;
}
