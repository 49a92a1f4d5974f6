/*
 * Tests how enrollment records are listed from each `<name>/host.json` under the agents folder. It
 * checks the order of the list, which records count as live, which one is current, and the error
 * text kept for each file that cannot be used. Each test makes a fresh TempHome, reads the
 * environment with read_env and writes files under agents_dir. It then calls enrollment_list and
 * checks the records with is_live and current_enrollment. A scenario table drives the main test,
 * and the other tests cover an absent, unlistable or linked agents folder and odd file contents.
 */
#include "records/enrollments.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "records/text.h"
#include "tests/support/temp_home.h"

namespace drovik {
namespace {

using testing::TempHome;

// The Old records enroll before the New ones, and the Revoked variants add a revoked_at string, so
// a scenario can pair an older and a newer record in either state.
const std::string kLiveOld = R"({"host_enrollment_id":"a","enrolled_at":"2025-01-02T00:00:00Z"})";
const std::string kLiveNew = R"({"host_enrollment_id":"b","enrolled_at":"2025-03-01T00:00:00Z"})";
const std::string kRevokedOld =
    R"({"host_enrollment_id":"a","enrolled_at":"2025-01-02T00:00:00Z","revoked_at":"2025-02-01T00:00:00Z"})";
const std::string kRevokedNew =
    R"({"host_enrollment_id":"b","enrolled_at":"2025-03-01T00:00:00Z","revoked_at":"2025-04-01T00:00:00Z"})";

struct Entry {
  std::string name;
  std::string content;  // host.json content
};

// One table row holds the folders and host.json contents to write, the names expected in list
// order, the expected current name and the expected is_live result for each position of that
// order.
struct Scenario {
  const char* title;
  std::vector<Entry> entries;
  std::vector<std::string> order;  // names in list order
  std::optional<std::string> current;
  std::vector<bool> live;  // per position in `order`
};

// The rows show the ordering rule: records parsed as objects sort by enrolled_at text, and a
// missing, empty or non-string value sorts as empty. Ties are broken by name in byte order, and
// records that failed to load come after all objects, ordered by name. The current record is the
// first live one, or else the first record of any kind. A record is live when host_enrollment_id
// is present, even as null, and revoked_at is absent or not a string.
const Scenario kScenarios[] = {
    {"older revoked, newer live", {{"one", kRevokedOld}, {"two", kLiveNew}}, {"one", "two"}, "two", {false, true}},
    {"older live, newer revoked", {{"one", kLiveOld}, {"two", kRevokedNew}}, {"one", "two"}, "one", {true, false}},
    {"two live: earlier wins", {{"b", kLiveNew}, {"a", kLiveOld}}, {"a", "b"}, "a", {true, true}},
    {"order by enrolled_at, not by name", {{"a", kLiveNew}, {"z", kLiveOld}}, {"z", "a"}, "z", {true, true}},
    {"missing enrolled_at sorts first",
     {{"with", kLiveOld}, {"without", R"({"host_enrollment_id":"x"})"}},
     {"without", "with"},
     "without",
     {true, true}},
    {"non-string enrolled_at sorts as empty",
     {{"b", R"({"host_enrollment_id":"x","enrolled_at":5})"}, {"a", kLiveOld}},
     {"b", "a"},
     "b",
     {true, true}},
    {"equal enrolled_at: by name",
     {{"m", kLiveOld}, {"b", kLiveOld}, {"x", kLiveOld}},
     {"b", "m", "x"},
     "b",
     {true, true, true}},
    {"empty enrolled_at ties with missing: by name",
     {{"b", R"({"host_enrollment_id":"x","enrolled_at":""})"}, {"a", R"({"host_enrollment_id":"y"})"}},
     {"a", "b"},
     "a",
     {true, true}},
    {"only revoked", {{"one", kRevokedOld}}, {"one"}, "one", {false}},
    {"revoked_at null is live", {{"one", R"({"host_enrollment_id":"a","revoked_at":null})"}}, {"one"}, "one", {true}},
    {"revoked_at number is not revoked",
     {{"one", R"({"host_enrollment_id":"a","revoked_at":0})"}},
     {"one"},
     "one",
     {true}},
    {"null id still counts as present", {{"one", R"({"host_enrollment_id":null})"}}, {"one"}, "one", {true}},
    {"no id: not live", {{"one", R"({"agent_key":"k"})"}}, {"one"}, "one", {false}},
    {"object without id before a broken file",
     {{"a", "{broken"}, {"b", R"({"agent_key":"k","enrolled_at":"2099"})"}},
     {"b", "a"},
     "b",
     {false, false}},
    {"live behind a non-live object",
     {{"a", R"({"agent_key":"k"})"}, {"b", kLiveNew}},
     {"a", "b"},
     "b",
     {false, true}},
    {"errors by name after objects",
     {{"c", "[]"}, {"a", "{"}, {"b", kRevokedOld}},
     {"b", "a", "c"},
     "b",
     {false, false, false}},
    {"only a broken file", {{"one", "not json"}}, {"one"}, "one", {false}},
    {"byte order of names", {{"b", kLiveOld}, {"B", kLiveOld}, {"\xc3\xa9", kLiveOld}}, {"B", "b", "é"}, "B",
     {true, true, true}},
};

TEST(EnrollmentsTest, OrderingAndCurrent) {
  for (const Scenario& scenario : kScenarios) {
    SCOPED_TRACE(scenario.title);
    // A fresh TempHome per row keeps the folders of earlier rows out of this listing.
    TempHome home;
    Env env = read_env();
    for (const Entry& entry : scenario.entries) home.write(agents_dir(env) / entry.name / "host.json", entry.content);

    auto list = enrollment_list(env);
    std::vector<std::string> names;
    for (const auto& record : list) names.push_back(record.name);
    EXPECT_EQ(names, scenario.order);
    // The loop is bounded by both sizes, so a list of the wrong length is reported by the name
    // comparison instead of indexing past either vector.
    for (std::size_t i = 0; i < list.size() && i < scenario.live.size(); ++i) {
      EXPECT_EQ(is_live(list[i]), scenario.live[i]) << list[i].name;
      // For these valid folder names the path is rebuilt from the record's name.
      EXPECT_EQ(list[i].path, agents_dir(env) / list[i].name / "host.json");
    }
    const HostRecord* current = current_enrollment(list);
    // Every row writes at least one record, so a null current record is a failure here.
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->name, scenario.current);
  }
}

// Without an agents folder nothing is listed, and current_enrollment returns null for the empty
// list.
TEST(EnrollmentsTest, NoAgentsDirIsEmpty) {
  TempHome home;
  auto list = enrollment_list(read_env());
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(current_enrollment(list), nullptr);
}

// Only folders holding a host.json become records: the plain file and the empty folder are
// skipped, leaving four error records ordered by name. A host.json that is itself a folder gives a
// read error carrying the system message.
TEST(EnrollmentsTest, ErrorRecordTexts) {
  TempHome home;
  Env env = read_env();
  const auto dir = agents_dir(env);
  home.write(dir / "array/host.json", "[1]");
  home.write(dir / "bad/host.json", "{\"a\":");
  home.write(dir / "latin/host.json", "{\"a\":\"\xe9\"}");
  std::filesystem::create_directories(dir / "unreadable/host.json");
  home.write(dir / "a-file", "{}");                      // a plain file in the agents dir
  std::filesystem::create_directories(dir / "empty");    // a folder without a record

  auto list = enrollment_list(env);
  ASSERT_EQ(list.size(), 4u);
  // A parsed object maps to a marker text, so a record parsed when it should not be shows as a
  // mismatch instead of calling error() on a value.
  auto error_of = [&](std::size_t i) { return list[i].record ? std::string("(object)") : list[i].record.error(); };
  EXPECT_EQ(list[0].name, "array");
  EXPECT_EQ(error_of(0), display(dir / "array/host.json") + " is not a JSON object");
  EXPECT_EQ(list[1].name, "bad");
  EXPECT_TRUE(error_of(1).starts_with(display(dir / "bad/host.json") + " is not valid JSON: parse error"))
      << error_of(1);
  EXPECT_EQ(list[2].name, "latin");
  EXPECT_EQ(error_of(2), display(dir / "latin/host.json") + " is not UTF-8 text, left alone");
  EXPECT_EQ(list[3].name, "unreadable");
  EXPECT_EQ(error_of(3), "cannot read " + display(dir / "unreadable/host.json") + ": Is a directory");
  for (const auto& record : list) EXPECT_FALSE(is_live(record));
  // With no live record, current falls back to the first entry even though it is an error record.
  EXPECT_EQ(current_enrollment(list)->name, "array");
}

// Nesting of 80000 arrays goes past kMaxJsonDepth, so parsing ends with a depth error. A FIFO
// named host.json is refused as not a regular file rather than read.
TEST(EnrollmentsTest, DeepOrSpecialRecordsAreErrorsNotCrashes) {
  TempHome home;
  Env env = read_env();
  const auto dir = agents_dir(env);
  home.write(dir / "deep/host.json", R"({"host_enrollment_id":"x","port":)" + std::string(80000, '[') + "1" +
                                         std::string(80000, ']') + "}");
  std::filesystem::create_directories(dir / "fifo");
  ASSERT_EQ(::mkfifo((dir / "fifo/host.json").c_str(), 0600), 0);

  auto list = enrollment_list(env);
  ASSERT_EQ(list.size(), 2u);
  ASSERT_FALSE(list[0].record.has_value());
  EXPECT_EQ(list[0].record.error(),
            display(dir / "deep/host.json") + " is not valid JSON: parse error: nested deeper than " +
                std::to_string(kMaxJsonDepth) + " levels");
  ASSERT_FALSE(list[1].record.has_value());
  EXPECT_EQ(list[1].record.error(), "cannot read " + display(dir / "fifo/host.json") + ": not a regular file");
}

// When agents_dir is a plain file, the listing still returns one record, named agents and pointing
// at that path, whose error carries the system message.
TEST(EnrollmentsTest, UnlistableAgentsDirIsOneErrorRecord) {
  TempHome home;
  Env env = read_env();
  home.write(agents_dir(env), "not a folder");
  auto list = enrollment_list(env);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "agents");
  EXPECT_EQ(list[0].path, agents_dir(env));
  ASSERT_FALSE(list[0].record.has_value());
  EXPECT_EQ(list[0].record.error(), "cannot list " + display(agents_dir(env)) + ": Not a directory");
  EXPECT_FALSE(is_live(list[0]));
}

// LUMBO_HOME moves the agents folder. A folder symlink is followed and listed under the link's own
// name, while a dangling link gives no record at all.
TEST(EnrollmentsTest, FollowsLinksAndHonoursLumboHome) {
  TempHome home;
  auto elsewhere = home.path() / "lumbo-elsewhere";
  home.set_env("LUMBO_HOME", elsewhere.string());
  Env env = read_env();
  ASSERT_EQ(agents_dir(env), elsewhere / "agents");
  auto target = home.write("real/host.json", kLiveOld);
  std::filesystem::create_directories(agents_dir(env));
  std::filesystem::create_directory_symlink(target.parent_path(), agents_dir(env) / "linked");
  std::filesystem::create_symlink(home.path() / "nowhere", agents_dir(env) / "dangling");

  auto list = enrollment_list(env);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "linked");
  EXPECT_TRUE(is_live(list[0]));
}

// A folder name that is not UTF-8 gets the replacement character in name, but path keeps the
// stored bytes so the file can still be opened.
TEST(EnrollmentsTest, InvalidUtf8FolderNameIsReplacedInTheName) {
  TempHome home;
  Env env = read_env();
  std::string raw = "host-\xff";
  home.write(agents_dir(env) / raw / "host.json", kLiveOld);
  auto list = enrollment_list(env);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "host-\xEF\xBF\xBD");
  EXPECT_EQ(list[0].path, agents_dir(env) / raw / "host.json");  // the bytes as stored
  EXPECT_TRUE(is_live(list[0]));
}

}  // namespace
}  // namespace drovik
