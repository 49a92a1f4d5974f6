#include "state/redact.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace drovik {
namespace {

constexpr std::array<std::string_view, 7> kSecretKeyWords = {"token",   "secret", "password", "passwd",
                                                             "apikey",  "authorization", "privatekey"};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

bool is_path_char(char c) { return is_key_char(c); }

// ASCII case-insensitive search.
std::size_t find_ci(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (needle.empty() || haystack.size() < needle.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= haystack.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size() && lower(haystack[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t found = text.find(what); found != std::string_view::npos; found = text.find(what, at)) {
    out.append(text.substr(at, found - at));
    out.append(with);
    at = found + what.size();
  }
  out.append(text.substr(at));
  return out;
}

bool secret_key(std::string_view key) {
  std::string folded;
  for (char c : key) {
    if (c != '_' && c != '-' && c != '.') folded.push_back(lower(c));
  }
  return std::any_of(kSecretKeyWords.begin(), kSecretKeyWords.end(),
                     [&](std::string_view word) { return folded.find(word) != std::string::npos; });
}

bool ends_unquoted_value(char c) {
  return is_space(c) || c == ',' || c == ';' || c == '&' || c == '}' || c == ']' || c == ')' || c == '"' ||
         c == '\'' || c == '<' || c == '>' || c == '\\';
}

// The end of a value starting at `start` (just after any opening quote).
// `quote` is "\"", "'", "\\\"" or empty.
std::size_t value_end(std::string_view line, std::size_t start, std::string_view quote) {
  if (quote.empty()) {
    std::size_t end = start;
    while (end < line.size() && !ends_unquoted_value(line[end])) ++end;
    return end;
  }
  if (quote == "\\\"") {
    std::size_t end = line.find("\\\"", start);
    return end == std::string_view::npos ? line.size() : end;
  }
  for (std::size_t i = start; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
      continue;
    }
    if (line[i] == quote[0]) return i;
  }
  return line.size();
}

std::string_view opening_quote(std::string_view line, std::size_t at) {
  if (line.substr(at).starts_with("\\\"")) return "\\\"";
  if (at < line.size() && (line[at] == '"' || line[at] == '\'')) return line.substr(at, 1);
  return {};
}

// Every rule below marks ranges of the same line, and the ranges are replaced
// together at the end: one rule's replacement can then never hide what another
// rule would have found ("token=Bearer x", "Bearer Authorization: Basic x").
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// user:password in scheme://user:password@host. Every "://" is looked at, also
// one that starts inside the address before it.
void userinfo_ranges(std::string_view line, Ranges& ranges) {
  for (std::size_t scheme = line.find("://"); scheme != std::string_view::npos; scheme = line.find("://", scheme + 1)) {
    std::size_t start = scheme + 3;
    std::size_t end = start;
    while (end < line.size() && !is_space(line[end]) && line[end] != '/' && line[end] != '?' && line[end] != '#' &&
           line[end] != '"' && line[end] != '\'' && line[end] != '<' && line[end] != '>' && line[end] != '\\') {
      ++end;
    }
    std::string_view authority = line.substr(start, end - start);
    std::size_t last_at = authority.rfind('@');
    if (last_at != std::string_view::npos && authority.substr(0, last_at).find(':') != std::string_view::npos) {
      ranges.emplace_back(start, start + last_at);
    }
  }
}

// The word after "Bearer ", up to white space or a quote.
void bearer_ranges(std::string_view line, Ranges& ranges) {
  for (std::size_t found = find_ci(line, "bearer", 0); found != std::string_view::npos;
       found = find_ci(line, "bearer", found + 1)) {
    std::size_t start = found + 6;
    std::size_t value = start;
    while (value < line.size() && is_space(line[value])) ++value;
    if (value == start || line.substr(value).starts_with(kRedacted)) continue;
    std::size_t end = value;
    while (end < line.size() && !is_space(line[end]) && line[end] != '"' && line[end] != '\'' && line[end] != '\\') {
      ++end;
    }
    if (end > value) ranges.emplace_back(value, end);
  }
}

// Values of secret-looking keys: key=value, key: value, "key": "value",
// \"key\":\"value\". An unquoted Authorization value runs to the line's end,
// since its scheme word comes first ("Basic …"). A key inside another's value
// counts too ("token: api_key: x"). Past kMaxValuesPerLine values the rest of
// the line goes, which bounds the work on a hostile line.
constexpr int kMaxValuesPerLine = 256;

void key_value_ranges(std::string_view line, Ranges& ranges) {
  int values = 0;
  for (std::size_t sep = 0; sep < line.size(); ++sep) {
    if (line[sep] != '=' && line[sep] != ':') continue;
    // The key: back over spaces and a closing quote to the identifier.
    std::size_t key_end = sep;
    while (key_end > 0 && is_space(line[key_end - 1])) --key_end;
    while (key_end > 0 && (line[key_end - 1] == '"' || line[key_end - 1] == '\'' || line[key_end - 1] == '\\')) {
      --key_end;
    }
    std::size_t key_start = key_end;
    while (key_start > 0 && key_end - key_start < 128 && is_key_char(line[key_start - 1])) --key_start;
    std::string_view key = line.substr(key_start, key_end - key_start);
    if (key.empty() || !secret_key(key)) continue;
    std::size_t value = sep + 1;
    while (value < line.size() && is_space(line[value])) ++value;
    std::string_view quote = opening_quote(line, value);
    std::size_t start = value + quote.size();
    if (line.substr(start).starts_with(kRedacted)) continue;
    if (++values > kMaxValuesPerLine) {
      ranges.emplace_back(start, line.size());
      return;
    }
    std::size_t end = quote.empty() && find_ci(key, "authorization", 0) != std::string_view::npos
                          ? line.size()
                          : value_end(line, start, quote);
    if (end > start) ranges.emplace_back(start, end);
  }
}

// Replaces the union of `ranges`; ranges that touch become one [redacted].
std::string replace_ranges(std::string_view line, Ranges ranges) {
  if (ranges.empty()) return std::string(line);
  std::sort(ranges.begin(), ranges.end());
  std::string out;
  std::size_t at = 0;
  std::size_t i = 0;
  while (i < ranges.size()) {
    auto [start, end] = ranges[i];
    for (++i; i < ranges.size() && ranges[i].first <= end; ++i) end = std::max(end, ranges[i].second);
    out.append(line.substr(at, start - at));
    out.append(kRedacted);
    at = end;
  }
  out.append(line.substr(at));
  return out;
}

// The home folder as `~`, where a path continues or ends after it.
std::string shorten_home(std::string_view line, std::string_view home) {
  if (home.empty() || home == "/") return std::string(line);
  std::string out;
  std::size_t at = 0;
  for (std::size_t found = line.find(home); found != std::string_view::npos; found = line.find(home, at)) {
    std::size_t after = found + home.size();
    bool whole = after == line.size() || line[after] == '/' || !is_path_char(line[after]);
    out.append(line.substr(at, found - at));
    out.append(whole ? std::string_view("~") : home);
    at = after;
  }
  out.append(line.substr(at));
  return out;
}

}  // namespace

Redactor::Redactor(std::vector<std::string> known_secrets, std::string home) : home_(std::move(home)) {
  while (home_.size() > 1 && home_.back() == '/') home_.pop_back();
  for (auto& secret : known_secrets) {
    if (secret.size() >= kMinKnownSecret) known_.push_back(std::move(secret));
  }
  // Longer first, so a secret holding another is replaced whole.
  std::sort(known_.begin(), known_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string Redactor::one_line(std::string_view text) const {
  std::string line(text);
  for (const std::string& secret : known_) line = replace_all(line, secret, kRedacted);
  Ranges ranges;
  userinfo_ranges(line, ranges);
  bearer_ranges(line, ranges);
  key_value_ranges(line, ranges);
  return shorten_home(replace_ranges(line, std::move(ranges)), home_);
}

std::string Redactor::line(std::string_view text) const { return this->text(text); }

std::string Redactor::text(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (;;) {
    std::size_t end = text.find('\n', at);
    out.append(one_line(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at)));
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    at = end + 1;
  }
  return out;
}

}  // namespace drovik
