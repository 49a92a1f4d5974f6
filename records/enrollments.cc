/*
 * Lists the enrollment records under the agents dir, one per subfolder holding a host.json, and
 * parses each into a JSON object or an error text. The list is then sorted with sorts_before.
 * is_live and current_enrollment pick the record in use from that sorted list, so their choice
 * depends on the order enrollment_list gives.
 */
#include "records/enrollments.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "records/text.h"
#include "records/text_file.h"

namespace drovik {
namespace {

// Deleter for the unique_ptr below, so the directory stream is closed on every return path,
// including the early one after a listing failure.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// A missing or non-string "enrolled_at" sorts as the empty string, i.e. first.
std::string_view enrolled_at(const HostRecord& record) {
  // Static so the view returned for a missing key still points at live storage after the function
  // returns.
  static const std::string empty;
  auto it = record.record->find("enrolled_at");
  if (it == record.record->end() || !it->is_string()) return empty;
  return it->get_ref<const std::string&>();
}

bool sorts_before(const HostRecord& a, const HostRecord& b) {
  // Records holding a value sort before error records, and the name settles ties. Example: an
  // object without "enrolled_at" comes before one whose "enrolled_at" is "a", and both come before
  // any error record.
  if (a.record.has_value() != b.record.has_value()) return a.record.has_value();
  if (a.record.has_value()) {
    auto key_a = enrolled_at(a);
    auto key_b = enrolled_at(b);
    if (key_a != key_b) return key_a < key_b;
  }
  return a.name < b.name;
}

}  // namespace

Result<Json> host_record_from_text(const fs::path& path, std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail(display(path) + " is not valid JSON: " + parsed.error());
  if (!parsed->is_object()) return fail(display(path) + " is not a JSON object");
  return std::move(*parsed);
}

std::vector<HostRecord> enrollment_list(const Env& env) {
  const fs::path dir = agents_dir(env);
  std::vector<HostRecord> list;

  std::unique_ptr<DIR, DirCloser> listing(opendir(dir.c_str()));
  if (!listing) {
    // errno is saved at once, because building the error text below may overwrite it.
    int error = errno;
    if (error == ENOENT) return list;
    list.push_back({"agents", dir, fail("cannot list " + display(dir) + ": " + os_error(error))});
    return list;
  }

  for (;;) {
    errno = 0;
    dirent* entry = readdir(listing.get());
    // A failing read ends the walk like its end; what was found so far counts.
    if (!entry) break;
    std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;

    fs::path path = dir / std::string(raw) / "host.json";
    struct stat st {};
    // stat follows links, so a host.json that is a link still counts. Any stat failure skips the
    // folder, not only a missing file.
    if (::stat(path.c_str(), &st) != 0) continue;  // plain files and folders without a record

    auto text = read_text_file(path);
    std::string name = lossy_utf8(raw);
    if (!text) {
      list.push_back({std::move(name), std::move(path), fail(text.error())});
    } else if (*text) {
      Result<Json> record = host_record_from_text(path, **text);
      list.push_back({std::move(name), std::move(path), std::move(record)});
    }
    // The file vanished between the test and the read: dropped.
  }

  std::stable_sort(list.begin(), list.end(), sorts_before);
  return list;
}

bool is_live(const HostRecord& record) {
  if (!record.record || !record.record->is_object()) return false;
  const Json& object = *record.record;
  auto revoked = object.find("revoked_at");
  if (revoked != object.end() && revoked->is_string()) return false;
  return object.contains("host_enrollment_id");
}

// The pointer points into list and stays valid only while list is unchanged. The fallback may be
// an error record or a revoked one.
const HostRecord* current_enrollment(const std::vector<HostRecord>& list) {
  for (const HostRecord& record : list) {
    if (is_live(record)) return &record;
  }
  return list.empty() ? nullptr : &list.front();
}

}  // namespace drovik
