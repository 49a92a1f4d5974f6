// host.json as the tools or a hand edit may have left it, through everything the
// state report does with it.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "records/enrollments.h"
#include "records/text.h"
#include "state/host_values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!drovik::is_utf8(text)) return 0;
  const drovik::fs::path path = "/fuzz/agents/one/host.json";
  std::vector<drovik::HostRecord> list;
  // One enrollment, whose record is whatever the text parses to, possibly nothing.
  list.push_back({"one", path, drovik::host_record_from_text(path, text)});
  const drovik::HostRecord* current = drovik::current_enrollment(list);
  // With a single entry, it must be chosen even when its record could not be read.
  if (current != &list.front()) __builtin_trap();
  const bool live = drovik::is_live(*current);
  // An unreadable record must never count as live.
  if (!current->record) {
    if (live) __builtin_trap();
    return 0;
  }
  const drovik::Json& record = *current->record;
  if (!record.is_object()) __builtin_trap();
  drovik::Json host = drovik::host_object(record);
  // The state report's host object must never carry the local token.
  if (host.contains("local_token")) __builtin_trap();
  drovik::OrderedJson shown = drovik::to_ordered(host);
  // Reordering for display and sorting back must give the same value, so no key or value is lost
  // or changed.
  if (drovik::to_sorted(shown) != host) __builtin_trap();
  (void)shown.dump(-1, ' ', false, drovik::OrderedJson::error_handler_t::replace);
  return 0;
}
