#pragma once
// The machine's enrollments: one host.json per folder under the agents dir,
// written by the command-line tools and only ever read here.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/env.h"
#include "records/json.h"
#include "records/result.h"

namespace drovik {

struct HostRecord {
  std::string name;   // the folder's name as text; "agents" for a listing failure
  fs::path path;      // agents dir / name / host.json; the agents dir for a listing failure
  Result<Json> record;  // the JSON object, or the error text
};

// Ordered: records holding an object first (by "enrolled_at", then name), then
// error records by name. Never fails: problems become error records or omissions.
std::vector<HostRecord> enrollment_list(const Env& env);
// One record from its file's text: the object, or why it is not one.
Result<Json> host_record_from_text(const fs::path& path, std::string_view text);

// An object that is not revoked ("revoked_at" not a string) and has "host_enrollment_id".
bool is_live(const HostRecord& record);

// The first live record; else the first record; none for an empty list.
const HostRecord* current_enrollment(const std::vector<HostRecord>& list);

}  // namespace drovik
