/*
 * Builds a plain-text diagnostics report and saves it as a new file. read_machine_facts gathers
 * the operating system, kernel, session variables, sign-in config, enrollments, a collector probe
 * and the log tail; diagnostics_report turns these and the app's own facts into headed sections.
 * Before writing, it collects the sign-in token and each enrollment's local token into a Redactor
 * with the home folder, and Writer passes every value from outside through it, flattens it to one
 * line and caps it. The log section drops its oldest lines to keep the report within
 * kDiagnosticsMaxBytes, and save_diagnostics writes the result under a timestamped name without
 * overwriting.
 */
#include "state/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <cstdlib>

#include "records/product_files.h"
#include "records/text.h"
#include "records/text_file.h"
#include "state/collector_control.h"
#include "state/desktop_state.h"
#include "state/redact.h"

namespace drovik {
namespace {

constexpr std::string_view kCut = " …[cut]";

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Cuts at a character boundary so the text stays UTF-8.
std::string capped(std::string text, std::size_t cap = kDiagnosticsLineCap) {
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to a lead byte. E.g. cap 5 on "abcdé…",
  // where é takes bytes 4 and 5: text[5] is a continuation byte, so the cut is at 4 and the result
  // is "abcd …[cut]", longer than the cap by the suffix.
  if (text.size() <= cap) return text;
  std::size_t end = cap;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text.append(kCut);
  return text;
}

std::string api_host(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  return std::string(authority);
}

std::string json_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "none";
  // Strings come back unquoted and null as "none"; other values are compact JSON, with invalid
  // UTF-8 replaced rather than thrown on.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A record that is not an object, or lacks the key, gives "none".
std::string field(const Json& record, std::string_view key) {
  if (!record.is_object()) return "none";
  auto it = record.find(key);
  return it == record.end() ? "none" : json_text(*it);
}

// E.g. 90061 gives "1d 1h 1m 1s (90061 s)" and 3605 gives "1h 0m 5s (3605 s)"; fractions are cut
// off, and negative or non-number values are shown as JSON text.
std::string duration(const Json& seconds) {
  if (!seconds.is_number()) return json_text(seconds);
  auto total = static_cast<long long>(seconds.get<double>());
  if (total < 0) return json_text(seconds);
  long long days = total / 86400, hours = total % 86400 / 3600, minutes = total % 3600 / 60, secs = total % 60;
  std::string out;
  if (days) out += std::to_string(days) + "d ";
  if (days || hours) out += std::to_string(hours) + "h ";
  if (days || hours || minutes) out += std::to_string(minutes) + "m ";
  out += std::to_string(secs) + "s";
  return out + " (" + std::to_string(total) + " s)";
}

// An unknown harness gives the empty key, so no version is appended for it.
std::string harness_version_key(std::string_view harness) {
  if (harness == "claude-code") return "claude_version";
  if (harness == "codex") return "codex_version";
  if (harness == "cursor") return "cursor_version";
  if (harness == "nimbra") return "nimbra_version";
  return {};
}

// E.g. ["codex", "x"] with codex_version "1.2" gives "codex 1.2, x"; a missing key or an empty
// array gives "none", and a non-array value is shown as JSON text.
std::string harnesses(const Json& record) {
  auto it = record.find("harnesses");
  if (it == record.end()) return "none";
  if (!it->is_array()) return json_text(*it);
  std::string out;
  for (const Json& harness : *it) {
    if (!out.empty()) out += ", ";
    std::string id = json_text(harness);
    out += id;
    std::string key = harness.is_string() ? harness_version_key(id) : std::string();
    if (!key.empty()) out += " " + field(record, key);
  }
  return out.empty() ? "none" : out;
}

class Writer {
 public:
  explicit Writer(const Redactor& redactor) : redactor_(redactor) {}

  // Each heading after the first is preceded by a blank line.
  void section(std::string_view title) {
    if (!out_.empty()) out_ += "\n";
    out_ += "## ";
    out_ += title;
    out_ += "\n";
  }
  // A value of our own: written as it is.
  void own(std::string_view key, std::string_view value) { line(key, std::string(value)); }
  // A value from outside: redacted, one line, capped.
  void outside(std::string_view key, std::string_view value) {
    std::string text = redactor_.text(value);
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    line(key, capped(std::move(text)));
  }
  // Appended without redaction, line breaks or cap.
  void raw(std::string_view text) { out_ += text; }
  // The log section appends to this directly and trims the whole text.
  std::string& text() { return out_; }

 private:
  void line(std::string_view key, std::string value) {
    out_ += key;
    out_ += ": ";
    out_ += value;
    out_ += "\n";
  }

  const Redactor& redactor_;
  std::string out_;
};

}  // namespace

// Returns the first PRETTY_NAME line's value, with one pair of matching surrounding quotes
// removed, e.g. PRETTY_NAME="Foo Linux 1" gives Foo Linux 1; a lone or unmatched quote stays, and
// no line gives none.
std::optional<std::string> pretty_name(std::string_view os_release) {
  std::size_t at = 0;
  while (at <= os_release.size()) {
    std::size_t end = os_release.find('\n', at);
    std::string_view line = os_release.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.starts_with("PRETTY_NAME=")) {
      std::string_view value = line.substr(12);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

MachineFacts read_machine_facts(const Env& env, const fs::path& os_release_path) {
  MachineFacts facts;
  facts.home = display(env.home_dir);
  // Only a read that succeeded and found the file fills os_release; otherwise it stays empty and
  // the report says unknown.
  if (auto text = read_text_file(os_release_path); text && *text) facts.os_release = **text;
  struct utsname name {};
  // sysname, release and machine joined by spaces; a failing uname leaves the kernel empty, shown
  // as "unknown".
  if (::uname(&name) == 0) facts.kernel = std::string(name.sysname) + " " + name.release + " " + name.machine;
  facts.session_type = variable("XDG_SESSION_TYPE");
  facts.current_desktop = variable("XDG_CURRENT_DESKTOP");
  facts.renderer_variable = variable("WEBKIT_DISABLE_DMABUF_RENDERER");
  facts.signin = read_signin_config(env);
  facts.enrollments = enrollment_list(env);
  const HostRecord* current = current_enrollment(facts.enrollments);
  // The collector is probed only for a current enrollment whose record was read.
  facts.collector = current && current->record ? probe_collector(*current->record) : Json(nullptr);
  // The whole Result is kept so the report can show a read error in place of the lines.
  facts.log_tail = log_tail(env, kDiagnosticsLogLines);
  return facts;
}

std::string diagnostics_report(const AppFacts& app, const MachineFacts& machine) {
  std::vector<std::string> known;
  // Every secret is gathered before anything is written, so each value from outside is redacted
  // against all of them.
  if (machine.signin.token) known.push_back(*machine.signin.token);
  for (const HostRecord& host : machine.enrollments) {
    if (!host.record || !host.record->is_object()) continue;
    auto token = host.record->find("local_token");
    if (token != host.record->end() && token->is_string()) known.push_back(token->get<std::string>());
  }
  const Redactor redactor(std::move(known), machine.home);
  Writer w(redactor);

  w.raw("# Drovik diagnostics\n\n");
  w.raw("Tokens, keys and passwords are replaced by [redacted]; the home folder is shown as ~.\n");

  w.section("Program");
  w.own("version", kAppVersion);
  w.own("install kind", app.install_kind);
  if (app.bundle_dir) {
    w.outside("bundle dir", *app.bundle_dir);
  } else {
    w.own("bundle dir", "not found");
  }

  w.section("System");
  std::optional<std::string> os = machine.os_release ? pretty_name(*machine.os_release) : std::nullopt;
  if (os) {
    w.outside("os", *os);
  } else {
    w.own("os", "unknown");
  }
  w.outside("kernel", machine.kernel.empty() ? "unknown" : machine.kernel);
  w.outside("session type (XDG_SESSION_TYPE)", machine.session_type.value_or("not set"));
  w.outside("desktop (XDG_CURRENT_DESKTOP)", machine.current_desktop.value_or("not set"));

  w.section("Display");
  w.own("GTK", app.display.gtk_version);
  w.own("WebKitGTK", app.display.webkit_version);
  if (!machine.renderer_variable) {
    w.own("renderer", "WEBKIT_DISABLE_DMABUF_RENDERER not set (DMA-BUF renderer on)");
  } else {
    // "0" or an empty value leaves the DMA-BUF renderer on; any other value turns it off.
    w.outside("renderer", "WEBKIT_DISABLE_DMABUF_RENDERER=" + *machine.renderer_variable +
                              (*machine.renderer_variable == "0" || machine.renderer_variable->empty()
                                   ? " (DMA-BUF renderer on)"
                                   : " (DMA-BUF renderer off)"));
  }
  // Three states: yes, no, or unknown when there was no session bus to ask.
  w.own("tray host on the session bus",
        app.display.tray_host ? (*app.display.tray_host ? "yes" : "no") : "unknown (no session bus)");

  w.section("Sign-in");
  w.own("signed in", machine.signin.logged_in ? "yes" : "no");
  w.outside("service host", api_host(machine.signin.api_url));
  w.outside("organization", machine.signin.org_slug.value_or("none"));
  w.outside("workspace", machine.signin.workspace_slug.value_or("none"));

  w.section("Enrollments");
  if (machine.enrollments.empty()) w.raw("none\n");
  for (const HostRecord& host : machine.enrollments) {
    w.raw("\n");
    w.outside("folder", host.name);
    if (!host.record) {
      w.outside("error", host.record.error());
      continue;
    }
    const Json& record = *host.record;
    // Counted as revoked only when revoked_at is a string; null or another type is not.
    const bool revoked = record.contains("revoked_at") && record.at("revoked_at").is_string();
    w.outside("id", field(record, "host_enrollment_id"));
    w.outside("agent key", field(record, "agent_key"));
    w.outside("status", field(record, "host_status") + (revoked ? " (revoked)" : ""));
    w.outside("harnesses", harnesses(record));
    w.outside("wrapper version", field(record, "wrapper_version"));
    w.outside("hook command", field(record, "hook_command"));
  }

  w.section("Collector");
  const Json& daemon = machine.collector;
  w.own("answering", daemon.is_null() ? "no" : "yes");
  if (!daemon.is_null()) {
    w.outside("uptime", daemon.is_object() && daemon.contains("uptime_s") ? duration(daemon.at("uptime_s")) : "unknown");
    w.outside("waiting", field(daemon, "spool_depth"));
    w.outside("last error", field(daemon, "last_error"));
  }

  w.section("Linking");
  w.outside("last report", app.linking_report.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));

  w.section("Updates");
  w.own("policy", app.update_policy);
  w.outside("last check", app.last_update_check.value_or("none since the program started"));

  w.section("Collector log (last 200 lines)");
  std::string& out = w.text();
  std::vector<std::string> lines;
  // A read error is shown as one redacted, capped line.
  if (!machine.log_tail) {
    lines.push_back(capped(redactor.text(machine.log_tail.error())));
  } else if (machine.log_tail->empty()) {
    lines.push_back("(empty or missing)");
  } else {
    // The tail is redacted as a whole before being split, and each line is capped on its own.
    const std::string redacted = redactor.text(*machine.log_tail);
    std::size_t at = 0;
    for (;;) {
      std::size_t end = redacted.find('\n', at);
      lines.push_back(capped(redacted.substr(at, end == std::string::npos ? std::string::npos : end - at)));
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  // The oldest lines go first when the whole would pass the cap.
  std::size_t room = kDiagnosticsMaxBytes > out.size() ? kDiagnosticsMaxBytes - out.size() : 0;
  std::size_t need = 0;
  for (const auto& line : lines) need += line.size() + 1;
  std::size_t first = 0;
  static constexpr std::string_view kDropped = "(older lines left out to keep the report small)\n";
  if (need > room) {
    room = room > kDropped.size() ? room - kDropped.size() : 0;
    while (first < lines.size() && need > room) need -= lines[first++].size() + 1;
    out += kDropped;
  }
  for (std::size_t i = first; i < lines.size(); ++i) {
    out += lines[i];
    out += "\n";
  }
  // The whole text is decoded once more, and checked against the limit after that, in case
  // decoding changed its length.
  out = lossy_utf8(out);
  // The cap leaves room for the cut suffix, so the result stays within kDiagnosticsMaxBytes.
  if (out.size() > kDiagnosticsMaxBytes) out = capped(std::move(out), kDiagnosticsMaxBytes - kCut.size());
  return out;
}

Result<fs::path> save_diagnostics(const Env& env, std::string_view report, std::chrono::system_clock::time_point now) {
  const fs::path folder = env.data_dir / "drovik";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail("cannot create " + display(folder) + ": " + os_error(error));
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  // The stamp is in UTC, so names do not depend on the local time zone.
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  // The first name has no suffix and later ones add "-2" to "-99", so there are at most 99 tries
  // each second.
  for (int attempt = 1; attempt < 100; ++attempt) {
    std::string name = std::string(kDiagnosticsPrefix) + stamp + (attempt > 1 ? "-" + std::to_string(attempt) : "") + ".txt";
    const fs::path path = folder / name;
    // O_EXCL never reuses an existing file and O_NOFOLLOW refuses a symbolic link at the path;
    // 0600 leaves the report readable only by its owner.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A name already taken moves on to the next suffix; any other open failure ends the call.
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return fail("cannot create " + display(path) + ": " + os_error(errno));
    // The umask may have taken bits away, never added them; the mode is exact anyway.
    ::fchmod(fd, 0600);
    std::size_t written = 0;
    // Loops because write may take only part of the buffer; an interrupted call is retried.
    while (written < report.size()) {
      ssize_t n = ::write(fd, report.data() + written, report.size() - written);
      if (n < 0 && errno == EINTR) continue;
      // A failed write removes the partial file so no truncated report is left behind.
      if (n < 0) {
        std::string text = "cannot write " + display(path) + ": " + os_error(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return fail(text);
      }
      written += static_cast<std::size_t>(n);
    }
    // A failing close is reported as a write error, and the file stays in place.
    if (::close(fd) != 0) return fail("cannot write " + display(path) + ": " + os_error(errno));
    return path;
  }
  return fail("cannot create a new file in " + display(folder) + ": too many reports this second");
}

}  // namespace drovik
