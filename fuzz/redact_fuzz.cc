// Log text as anyone able to write the collector's log could leave it, with
// secrets planted in the forms the redactor promises to take out: none may
// survive, whatever surrounds it, also when it straddles the 64 KiB mark of a
// long line. The first byte picks the form, the second the padding before it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "state/redact.h"

namespace {

// Each starts with a character found nowhere else in it, so two occurrences can
// never overlap and removing one from the noise cannot leave another behind.
constexpr std::string_view kSecret = "Q7x9Rk2Mv5Tn8Wp3";
constexpr std::string_view kKnown = "J4hs8Dq1Lz6Nc0Vb";

constexpr std::array<std::string_view, 9> kForms = {
    "Authorization: Bearer {}",
    "password={}",
    "{\"token\":\"{}\"}",
    "https://user:{}@host.example/",
    "api_key: {}",
    "{\\\"client_secret\\\":\\\"{}\\\"}",
    "Authorization: Basic {}",
    "bearer {}",
    "PASSWORD = '{}'",
};

std::string without(std::string text, std::string_view what) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what)) text.erase(at, what.size());
  return text;
}

std::string clean(std::string_view noise) { return without(without(std::string(noise), kSecret), kKnown); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view form = kForms[data[0] % kForms.size()];
  const std::size_t pad = static_cast<std::size_t>(data[1]) * 300;  // up to 76,500 bytes
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string noise_a = clean(rest.substr(0, rest.size() / 2));
  const std::string noise_b = clean(rest.substr(rest.size() / 2));

  std::string planted(form);
  planted.replace(planted.find("{}"), 2, kSecret);
  std::string text = noise_a + std::string(pad, ' ') + planted + noise_b + "\n" + noise_b + std::string(kKnown) + noise_a;

  const drovik::Redactor redactor({std::string(kKnown)}, "/home/fuzz");
  const std::string out = redactor.text(text);
  if (out.find(kSecret) != std::string::npos) __builtin_trap();
  if (out.find(kKnown) != std::string::npos) __builtin_trap();
  std::size_t lines_in = 0, lines_out = 0;
  for (char c : text) lines_in += c == '\n';
  for (char c : out) lines_out += c == '\n';
  if (lines_in != lines_out) __builtin_trap();
  return 0;
}
