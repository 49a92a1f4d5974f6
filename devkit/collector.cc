/*
 * Runs the local collector daemon and the helpers that start, stop and inspect it. The Collector
 * object holds all shared state behind one mutex: the HTTP handlers record agent runs and client
 * calls into it, and each run is posted at once to the service's ingest endpoint. A failed post is
 * kept either in the spool or in the refused list, depending on how it failed. A retrier thread
 * offers those runs again every few seconds and shuts the process down once the enrollment is
 * gone. start_collector chooses a systemd user unit when a user manager serves this home, and
 * otherwise a double-forked process tracked through a pid file; collector_service and
 * stop_collector make the same choice.
 */
#include "devkit/collector.h"
#include "devkit/unit_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "devkit/common.h"
#include "devkit/enrollment.h"
#include "devkit/http.h"
#include "records/text.h"

namespace drovik::devkit {
namespace {

using Clock = std::chrono::system_clock;

// How long a refused event waits before it is offered to the service again.
constexpr auto kRefusalRetry = std::chrono::seconds(60);
// How often the spool of undelivered runs is retried.
constexpr auto kSpoolRetry = std::chrono::seconds(3);

// Per-runtime statistics, kept in agents_ keyed by runtime; record_run overwrites key, label and
// last_seen_at and adds one to sessions_total for each run.
struct AgentStats {
  std::string key;
  std::string label;
  std::string last_seen_at;
  int sessions_live = 0;
  int sessions_total = 0;
};

// Per-client counters fed by /v1/calls; refused counts only calls whose body says "refused": true.
struct ClientStats {
  int calls = 0;
  int refused = 0;
  std::string last_seen_at;
};

// A run the service refused; retry takes back only entries with retryable set, and the rest stay
// in refused_.
struct HeldRun {
  Json run;
  bool retryable = true;
};

class Collector {
 public:
  // A record without local_token, port or api_url gets an empty token, port 0 or an empty URL. A
  // non-empty DROVIK_API_URL takes precedence over the record's api_url, and a missing device
  // token becomes an empty string.
  Collector(Env env, Enrollment enrollment) : env_(std::move(env)), enrollment_(std::move(enrollment)) {
    const Json& r = enrollment_.record;
    token_ = field(r, "local_token", "");
    port_ = field(r, "port", 0);
    api_url_ = field(r, "api_url", "");
    device_token_ = read_device_token(enrollment_.dir).value_or("");
    if (auto v = env_value("DROVIK_API_URL"); v && !v->empty()) api_url_ = *v;
    started_ = std::chrono::steady_clock::now();
  }

  int port() const { return port_; }

  void log(const std::string& line) { append_line(collector_log(env_), now_iso() + " lumbod: " + line); }

  // An empty local token fails every request, so a record without local_token answers 401 to
  // everything.
  bool authorized(const httplib::Request& req) const {
    return !token_.empty() && req.get_header_value("Authorization") == "Bearer " + token_;
  }

  // Returns a snapshot taken under the mutex. Empty timestamps and an empty error become JSON
  // null, and next_retry_at is given only while at least one held run is retryable.
  Json status() {
    std::lock_guard lock(mutex_);
    Json s = Json::object();
    s["uptime_s"] = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
    s["spool_depth"] = spool_.size();
    s["last_ingest_at"] = last_ingest_at_.empty() ? Json() : Json(last_ingest_at_);
    s["last_refused_at"] = last_refused_at_.empty() ? Json() : Json(last_refused_at_);
    s["last_error"] = last_error_.empty() ? Json() : Json(last_error_);
    int retryable = 0;
    for (const auto& h : refused_) retryable += h.retryable ? 1 : 0;
    Json refused = {{"total", refused_total_}, {"retryable", retryable}};
    refused["next_retry_at"] = retryable > 0 ? Json(iso_time(next_retry_)) : Json();
    s["refused"] = refused;
    Json agents = Json::array();
    for (const auto& [runtime, a] : agents_) {
      agents.push_back({{"runtime", runtime},
                        {"key", a.key},
                        {"label", a.label},
                        {"last_seen_at", a.last_seen_at},
                        {"sessions_live", a.sessions_live},
                        {"sessions_total", a.sessions_total}});
    }
    s["agents"] = agents;
    Json connected = Json::array();
    for (const auto& [client, c] : clients_) {
      connected.push_back(
          {{"client", client}, {"calls", c.calls}, {"refused", c.refused}, {"last_seen_at", c.last_seen_at}});
    }
    s["connected"] = connected;
    s["agent_key"] = field(enrollment_.record, "agent_key", "");
    s["simulate"] = {{"refuse_next", refuse_next_}, {"outage", outage_}};
    return s;
  }

  // Records a run from an agent and tries to deliver it at once.
  Json record_run(const Json& body) {
    // The label comes from find_agent when it returns an agent, otherwise from the body, and falls
    // back to the runtime. For example, runtime "x" with no label and no agent found gets label
    // "x".
    std::string runtime = field(body, "runtime", "");
    std::string label = field(body, "label", "");
    if (const auto* agent = find_agent(runtime)) label = std::string(agent->label);
    if (label.empty()) label = runtime;
    Json run = body;
    run["recorded_at"] = now_iso();
    // A missing sessionUuid is filled in here, so the reply, the spool and every later retry carry
    // the same id.
    if (!run.contains("sessionUuid")) run["sessionUuid"] = random_uuid();
    {
      std::lock_guard lock(mutex_);
      auto& a = agents_[runtime];
      a.key = field(body, "key", runtime);
      a.label = label;
      a.last_seen_at = run["recorded_at"];
      a.sessions_total += 1;
    }
    log("recorded a run of " + runtime + " (" + std::to_string(field(run, "events", Json::array()).size()) +
        " events)");
    return deliver(run);
  }

  Json record_call(const Json& body) {
    // A body without a client is counted under a fixed default name.
    std::string client = field(body, "client", "claude-ai");
    bool refused = field(body, "refused", false);
    std::lock_guard lock(mutex_);
    auto& c = clients_[client];
    c.calls += 1;
    if (refused) c.refused += 1;
    c.last_seen_at = now_iso();
    return {{"recorded", true}, {"calls", c.calls}};
  }

  // Only an integer "refuse" and a boolean "outage" change anything; other values are ignored, and
  // the current settings are answered either way.
  Json simulate(const Json& body) {
    std::lock_guard lock(mutex_);
    if (body.contains("refuse") && body["refuse"].is_number_integer()) refuse_next_ = body["refuse"].get<int>();
    if (body.contains("outage") && body["outage"].is_boolean()) outage_ = body["outage"].get<bool>();
    log_locked("simulation: refuse next " + std::to_string(refuse_next_) + ", outage " + (outage_ ? "on" : "off"));
    return {{"refuse_next", refuse_next_}, {"outage", outage_}};
  }

  // Offers the spooled and the due refused runs to the service again.
  void retry() {
    // Runs are moved out under the lock and delivered without it. Any run that fails again goes
    // back into spool_ or refused_ through deliver.
    std::deque<Json> spool;
    std::vector<HeldRun> due;
    {
      std::lock_guard lock(mutex_);
      // During a simulated outage nothing is taken out, so the spool keeps its runs and its order.
      if (outage_) return;
      spool.swap(spool_);
      // Each new refusal moves next_retry_ 60 s ahead, so a fresh refusal also delays every run
      // already held.
      if (!refused_.empty() && Clock::now() >= next_retry_) {
        for (auto& h : refused_) {
          if (h.retryable) due.push_back(h);
        }
        std::erase_if(refused_, [](const HeldRun& h) { return h.retryable; });
        refused_total_ = static_cast<int>(refused_.size());
      }
    }
    for (auto& run : spool) deliver(run);
    for (auto& held : due) deliver(held.run);
  }

 private:
  // Writes the same line as log. It is called where mutex_ is already held, so the append happens
  // under the lock.
  void log_locked(const std::string& line) { append_line(collector_log(env_), now_iso() + " lumbod: " + line); }

  // Tries one run and files it by its outcome. The simulation flags are read under the lock, and
  // each simulated refusal uses up one refuse_next_. The real POST runs without the lock, with a
  // 5000 ms bound.
  Json deliver(const Json& run) {
    enum class Outcome { delivered, refused, spooled };
    Outcome outcome;
    std::string error;
    Json answer;
    bool simulated_refusal = false, simulated_outage = false;
    {
      std::lock_guard lock(mutex_);
      if (outage_) simulated_outage = true;
      else if (refuse_next_ > 0) {
        simulated_refusal = true;
        --refuse_next_;
      }
    }
    std::string where = "POST " + api_url_ + "/v1/ingest/runs";
    if (simulated_outage) {
      outcome = Outcome::spooled;
      error = where + " failed: the service is unreachable (simulated outage)";
    } else if (simulated_refusal) {
      outcome = Outcome::refused;
      error = where + " answered 422: {\"error\":{\"code\":\"refused\",\"message\":\"the run was refused (simulated)\"}}";
    } else {
      auto sent = http_post_json(api_url_, "/v1/ingest/runs", run, device_token_, 5000);
      // A transport failure, any 5xx and 429 are spooled for the 3 s retry. Every other non-2xx
      // status, for example 404 or 422, is held as refused for 60 s.
      if (!sent) {
        outcome = Outcome::spooled;
        error = where + " failed: " + sent.error();
      } else if (sent->status >= 200 && sent->status < 300) {
        outcome = Outcome::delivered;
        answer = Json::parse(sent->body, nullptr, false);
        // An unparseable 2xx body becomes an empty object, so sessionId falls back to "" and seq
        // to 0.
        if (answer.is_discarded()) answer = Json::object();
      } else if (sent->status >= 500 || sent->status == 429) {
        outcome = Outcome::spooled;
        error = answer_error(where, *sent);
      } else {
        outcome = Outcome::refused;
        error = answer_error(where, *sent);
      }
    }
    std::lock_guard lock(mutex_);
    switch (outcome) {
      case Outcome::delivered:
        last_ingest_at_ = now_iso();
        last_error_.clear();
        log_locked("delivered session " + field(answer, "sessionId", std::string("?")) + " (" +
                   std::to_string(field(answer, "seq", 0)) + " events sealed)");
        return {{"delivered", true},
                {"sessionId", field(answer, "sessionId", "")},
                {"sessionUuid", field(run, "sessionUuid", "")},
                {"seq", field(answer, "seq", 0)}};
      case Outcome::refused:
        last_refused_at_ = now_iso();
        last_error_ = error;
        // Every refusal is stored as retryable, and refused_total_ mirrors the size of the list.
        refused_.push_back({run, true});
        refused_total_ = static_cast<int>(refused_.size());
        next_retry_ = Clock::now() + kRefusalRetry;
        log_locked("refused: " + error);
        break;
      case Outcome::spooled:
        last_error_ = error;
        spool_.push_back(run);
        log_locked("waiting to send: " + error);
        break;
    }
    return {{"delivered", false}, {"sessionUuid", field(run, "sessionUuid", "")}, {"reason", error}};
  }

  Env env_;
  Enrollment enrollment_;
  std::string token_;
  int port_ = 0;
  std::string api_url_;
  std::string device_token_;
  std::chrono::steady_clock::time_point started_;

  std::mutex mutex_;
  std::deque<Json> spool_;
  std::vector<HeldRun> refused_;
  int refused_total_ = 0;
  Clock::time_point next_retry_{};
  std::string last_ingest_at_, last_refused_at_, last_error_;
  std::map<std::string, AgentStats> agents_;
  std::map<std::string, ClientStats> clients_;
  int refuse_next_ = 0;
  bool outage_ = false;
};

void reply_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

bool user_manager_for_this_home(const Env& env) {
  // A user manager serves the account's real home; a throwaway HOME (tests,
  // the demo) keeps the collector as a plain process so nothing leaks out.
  const passwd* pw = getpwuid(getuid());
  if (!pw || !pw->pw_dir || fs::path(pw->pw_dir) != env.home_dir) return false;
  if (env_value("DROVIK_DEVKIT_NO_SYSTEMD")) return false;
  // A zero exit from show-environment within 5 s is taken to mean a user manager answers for this
  // account.
  return run_bounded("systemctl", {"--user", "show-environment"}, 5000).code == 0;
}

fs::path unit_file(const Env& env) { return env.home_dir / ".config" / "systemd" / "user" / "lumbod.service"; }

}  // namespace

int run_collector() {
  Env env = read_env();
  auto enrollment = current_live(env);
  if (!enrollment) {
    append_line(collector_log(env), now_iso() + " lumbod: no live enrollment in " + display(agents_dir(env)) +
                                        "; nothing to collect");
    std::fprintf(stderr, "lumbod: no live enrollment in %s\n", display(agents_dir(env)).c_str());
    return 1;
  }
  // SIGTERM and SIGINT are blocked before any thread starts, so every thread inherits the mask and
  // only sigwait in this thread receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Collector collector(env, *enrollment);
  httplib::Server server;
  server.Get("/status", [&](const httplib::Request& req, httplib::Response& res) {
    if (!collector.authorized(req)) return reply_json(res, 401, {{"error", "unauthorized"}});
    reply_json(res, 200, collector.status());
  });
  // The handler is captured by value because the route lambda outlives this call. collector and
  // server are captured by reference and stay alive until _Exit.
  auto json_route = [&](const char* path, auto handler) {
    server.Post(path, [&, handler](const httplib::Request& req, httplib::Response& res) {
      if (!collector.authorized(req)) return reply_json(res, 401, {{"error", "unauthorized"}});
      Json body = Json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) return reply_json(res, 400, {{"error", "expected a JSON object"}});
      reply_json(res, 200, handler(body));
    });
  };
  json_route("/v1/runs", [&](const Json& body) { return collector.record_run(body); });
  json_route("/v1/calls", [&](const Json& body) { return collector.record_call(body); });
  json_route("/devkit/simulate", [&](const Json& body) { return collector.simulate(body); });

  // Port 0 or a negative port, as when the record has no port, refuses to start instead of binding
  // a random port.
  if (collector.port() <= 0 || !server.bind_to_port("127.0.0.1", collector.port())) {
    collector.log("cannot listen on 127.0.0.1:" + std::to_string(collector.port()));
    std::fprintf(stderr, "lumbod: cannot listen on 127.0.0.1:%d\n", collector.port());
    return 1;
  }
  auto pid_file = collector_pid_file(env);
  // The pid file is written only after the port is bound, so a pid file points at a collector that
  // holds its port.
  write_text_atomic(pid_file, std::to_string(getpid()) + "\n", fs::perms::owner_read | fs::perms::owner_write);
  collector.log("listening on 127.0.0.1:" + std::to_string(collector.port()) + " for " + enrollment->name +
                " (pid " + std::to_string(getpid()) + ", version " + tools_version() + ")");

  std::thread listener([&] { server.listen_after_bind(); });
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::thread retrier([&] {
    std::unique_lock lock(stop_mutex);
    // wait_for returns false on each 3 s timeout, which starts a round, and true once stopping is
    // set. The lock is dropped during the round so the main thread can set stopping.
    while (!stop_cv.wait_for(lock, kSpoolRetry, [&] { return stopping; })) {
      lock.unlock();
      // A collector whose enrollment was revoked or deleted (say, with the
      // whole home of a test) has nothing left to serve.
      auto record = read_json_object(host_file(enrollment->dir));
      if (!record || !is_live(*record) || record->empty()) {
        collector.log("the enrollment " + enrollment->name + " is gone or revoked");
        ::kill(getpid(), SIGTERM);
        return;
      }
      collector.retry();
      lock.lock();
    }
  });
  int sig = 0;
  sigwait(&signals, &sig);
  collector.log("stopping on signal " + std::to_string(sig));
  {
    std::lock_guard lock(stop_mutex);
    stopping = true;
  }
  stop_cv.notify_all();
  retrier.join();
  // The pid file is removed only while it still names this process.
  if (read_pid_file(pid_file) == getpid()) fs::remove(pid_file);
  // The library's stop() does not always wake a thread blocked in accept(),
  // so the process leaves without joining it.
  server.stop();
  listener.detach();
  std::_Exit(0);
}

CollectorService collector_service(const Env& env) {
  CollectorService s;
  std::error_code ec;
  // The systemd branch needs both the unit file and a user manager for this home; otherwise the
  // pid file decides.
  if (fs::exists(unit_file(env), ec) && user_manager_for_this_home(env)) {
    s.kind = "systemd";
    s.installed = true;
    auto active = run_bounded("systemctl", {"--user", "is-active", "lumbod.service"}, 5000);
    s.running = active.code == 0;
    return s;
  }
  s.kind = "process";
  auto pid = read_pid_file(collector_pid_file(env));
  // In the process branch, "installed" only means some enrollment is live, and "running" needs the
  // pid file's process to match "lumbo".
  s.installed = !live_enrollments(env).empty();
  s.running = pid && process_matches(*pid, "lumbo");
  s.detail = pid ? "pid " + std::to_string(*pid) : "no pid file";
  return s;
}

std::optional<std::string> collector_status(int port, const std::string& token, int timeout_ms) {
  auto answer = http_get("http://127.0.0.1:" + std::to_string(port), "/status", token, timeout_ms);
  // A failed request and any status other than 200 both give nothing; a 200 body is returned
  // unparsed.
  if (!answer || answer->status != 200) return std::nullopt;
  return answer->body;
}

// Both kinds are stopped, the unit and the pid-file process, so a collector left from the other
// mode also ends. The result is true if either one stopped.
bool stop_collector(const Env& env) {
  bool stopped = false;
  std::error_code ec;
  if (fs::exists(unit_file(env), ec) && user_manager_for_this_home(env)) {
    run_bounded("systemctl", {"--user", "disable", "--now", "lumbod.service"}, 30000);
    fs::remove(unit_file(env), ec);
    run_bounded("systemctl", {"--user", "daemon-reload"}, 30000);
    stopped = true;
  }
  auto pid_file = collector_pid_file(env);
  if (auto pid = read_pid_file(pid_file); pid && process_matches(*pid, "lumbo")) {
    stopped = stop_process(*pid) || stopped;
  }
  // The pid file is removed even when no matching process was found.
  fs::remove(pid_file, ec);
  return stopped;
}

Status start_collector(const Env& env, const fs::path& bin_dir, int port, const std::string& token) {
  // Any earlier collector is stopped first, so two never compete for the port or the pid file.
  stop_collector(env);
  fs::path program = bin_dir / "lumbo";
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) return fail("no lumbo in " + display(bin_dir) + " to run the collector");

  if (user_manager_for_this_home(env)) {
    std::string unit = collector_unit_text(program, lumbo_home(env));
    if (auto w = write_text_atomic(unit_file(env), unit, fs::perms::owner_read | fs::perms::owner_write |
                                                             fs::perms::group_read | fs::perms::others_read);
        !w)
      return w;
    run_bounded("systemctl", {"--user", "daemon-reload"}, 30000);
    auto started = run_bounded("systemctl", {"--user", "enable", "--now", "lumbod.service"}, 30000);
    if (started.code != 0) return fail("systemctl --user enable --now lumbod.service failed: " + started.err);
    run_bounded("systemctl", {"--user", "restart", "lumbod.service"}, 30000);
  } else {
    // Detached twice so the collector outlives this tool, is not its child,
    // and holds none of the pipes the caller reads to the end.
    std::string program_text = program.string();
    std::string lumbo_home_text = lumbo_home(env).string();
    pid_t first = fork();
    if (first < 0) return fail("cannot start the collector: " + os_error(errno));
    if (first == 0) {
      setsid();
      pid_t second = fork();
      // The first child exits right after the second fork, so the waitpid below returns at once
      // and the grandchild is no child of this tool.
      if (second != 0) _exit(second < 0 ? 1 : 0);
      int null_fd = ::open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      // Closing every descriptor from 3 up lets a caller reading this tool's pipes see
      // end-of-file.
      close_range(3, ~0U, 0);
      sigset_t none;
      sigemptyset(&none);
      // The signal mask survives exec, so it is cleared here and the daemon can block its own
      // signals.
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (chdir("/") != 0) _exit(1);
      setenv("LUMBO_HOME", lumbo_home_text.c_str(), 1);
      execl(program_text.c_str(), program_text.c_str(), "daemon", static_cast<char*>(nullptr));
      // 127 is the exit code when exec fails.
      _exit(127);
    }
    int status = 0;
    waitpid(first, &status, 0);
  }
  // The loop polls up to 100 times, each with a 500 ms request bound and a 50 ms pause: at least 5
  // s in all, and up to about 55 s when every request times out.
  for (int i = 0; i < 100; ++i) {
    if (collector_status(port, token, 500)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail("the collector did not answer on 127.0.0.1:" + std::to_string(port) + "; see " +
              display(collector_log(env)));
}

}  // namespace drovik::devkit
