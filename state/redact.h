#pragma once
// Takes secrets out of text that leaves the machine in a diagnostics report:
// known credentials wherever they appear, the value after `Bearer ` and
// `Authorization:`, the values of token, secret, password and API key settings
// (key=value, key: value and JSON forms, escaped JSON inside a log line too),
// and the user:password part of addresses. The home folder becomes `~`.
//
// Works on whole lines. Callers hand in bounded texts (the log tail is at most
// 256 KiB), so a line is never cut into pieces before it is redacted, and a
// secret cannot escape by straddling a piece boundary.
#include <string>
#include <string_view>
#include <vector>

namespace drovik {

inline constexpr std::string_view kRedacted = "[redacted]";
// Known secrets shorter than this are not searched for: replacing every "ab"
// would wreck the report and such a value is no credential anyway.
inline constexpr std::size_t kMinKnownSecret = 6;

class Redactor {
 public:
  Redactor(std::vector<std::string> known_secrets, std::string home);

  // One line (a "\n" in it counts as a break too).
  std::string line(std::string_view text) const;
  // Every line of `text`, joined again by "\n".
  std::string text(std::string_view text) const;

 private:
  std::string one_line(std::string_view text) const;

  std::vector<std::string> known_;
  std::string home_;
};

}  // namespace drovik
