/*
 * Exercises Updater end to end against a release feed served on 127.0.0.1. check() fetches the
 * manifest, picks the entry for the installation kind, and returns an offer with an id only when
 * the version is strictly newer than the running one; otherwise it returns null. download() takes
 * an offer id, fetches the file into a hidden ".drovik-update-<pid>-" file beside the target and
 * verifies it. install() or download_and_install() then replaces an AppImage in place, or passes a
 * .deb to the configured elevator. close() forgets the offer and deletes its file, and progress
 * events go to an EventChannel. Further tests cover cleanup of files left by killed processes,
 * install kind detection and config building.
 */
#include "service/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>

#include "service/update_settings.h"
#include "tests/support/minisign.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_home.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using testing::HttpServer;
using testing::Minisign;
using testing::read_file;

// Keeps every event in order under a mutex. send always returns true, so the transfer is never
// asked to stop. end appends the optional last message before setting ended.
class CollectingChannel : public EventChannel {
 public:
  bool send(OrderedJson message, std::stop_token) override {
    std::lock_guard lock(mutex_);
    messages.push_back(std::move(message));
    return true;
  }
  void end(std::optional<OrderedJson> last) override {
    if (last) send(std::move(*last), {});
    ended = true;
  }
  std::vector<OrderedJson> messages;
  bool ended = false;

 private:
  std::mutex mutex_;
};

// A release feed on 127.0.0.1: the manifest and one file, both replaceable.
struct Feed {
  // Guards manifest, file, file_name and file_requests between the server's handler threads and
  // the test.
  std::mutex mutex;
  std::string manifest;
  std::string file;
  int file_requests = 0;
  HttpServer server{[this](httplib::Server& s) {
    s.Get("/updater/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.set_content(manifest, "application/json");
    });
    // Every request under /files/ is counted, but only the published name is served; any other
    // name gets 404.
    s.Get(R"(/files/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      ++file_requests;
      if (req.matches[1] != file_name) {
        res.status = 404;
        return;
      }
      res.set_content(file, "application/octet-stream");
    });
  }};
  std::string file_name;

  // The file and manifest are replaced together under the lock. The entry's url is built from this
  // server's own base url, so a download always returns here. The manifest has a single platform
  // entry.
  void publish(const std::string& version, const std::string& bytes, const std::string& signature,
               const std::string& platform = "linux-x86_64", const std::string& name = "drovik.AppImage") {
    std::lock_guard lock(mutex);
    file = bytes;
    file_name = name;
    manifest = Json{{"version", version},
                    {"notes", "Notes for " + version},
                    {"pub_date", "2026-12-01T09:30:00Z"},
                    {"platforms", {{platform, {{"url", server.base_url() + "/files/" + name},
                                                {"signature", signature}}}}}}
                   .dump();
  }
};

class UpdaterTest : public ::testing::Test {
 protected:
  // The trusted comment names drovik.AppImage and 2.1.6, which match publish's default file name
  // and the newer version. The image starts as "old build" with mode 0755, so tests can check that
  // both the content and the mode change as expected.
  void SetUp() override {
    key = keys.make_key("ours");
    for (int i = 0; i < 700000; ++i) fresh += static_cast<char>(i * 7 + (i >> 9));
    signature = keys.sign(keys.write("fresh.AppImage", fresh), "ours", "file:drovik.AppImage\tversion:2.1.6");
    app_dir = keys.dir() / "apps";
    fs::create_directories(app_dir);
    image = app_dir / "Drovik.AppImage";
    keys.write("apps/Drovik.AppImage", "old build");
    ::chmod(image.c_str(), 0755);
  }

  // The running version is 2.1.5, so a published 2.1.6 is an update and 2.1.5 is not.
  UpdaterConfig config() {
    UpdaterConfig c;
    c.manifest_url = feed.server.base_url() + "/updater/latest.json";
    c.public_key = key;
    c.running_version = "2.1.5";
    c.downloads_page = "https://drovik.example/download";
    return c;
  }
  // The last field is the expected package name, and it is empty for an AppImage.
  Installation appimage() { return {InstallKind::appimage, image, image, ""}; }
  // Builds a minimal package through dpkg-deb, so these tests need dpkg-deb on the host. The
  // control file sets only the fields the package needs.
  fs::path build_deb(const std::string& name, const std::string& version) {
    fs::path root = keys.dir() / ("pkg-" + name + "-" + version);
    fs::create_directories(root / "DEBIAN");
    std::ofstream(root / "DEBIAN" / "control") << "Package: " << name << "\nVersion: " << version
                                               << "\nArchitecture: all\nMaintainer: Test <t@example.org>\n"
                                               << "Description: test package\n";
    fs::path deb = keys.dir() / (name + "_" + version + ".deb");
    testing::run_ok("dpkg-deb", {"--build", "--root-owner-group", root.string(), deb.string()});
    return deb;
  }
  // Lists only entries in app_dir that carry the temporary-download prefix.
  std::vector<fs::path> leftovers() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(app_dir)) {
      if (entry.path().filename().string().starts_with(".drovik-update-")) found.push_back(entry.path());
    }
    return found;
  }

  Minisign keys;
  Feed feed;
  std::string key, fresh, signature;
  fs::path app_dir, image;
};

// The first offer of an Updater has id 1. body comes from notes and date from pub_date. An equal
// version, an older one and a pre-release of the running version all give null rather than an
// error.
TEST_F(UpdaterTest, OffersOnlyAStrictlyNewerVersion) {
  Updater updater(config(), appimage());
  feed.publish("2.1.6", fresh, signature);
  auto offer = updater.check();
  ASSERT_TRUE(offer.has_value()) << offer.error();
  EXPECT_EQ(offer->dump(), R"({"id":1,"version":"2.1.6","currentVersion":"2.1.5","body":"Notes for 2.1.6",)"
                           R"("date":"2026-12-01T09:30:00Z"})");
  for (const char* version : {"2.1.5", "2.1.4", "2.1.5-rc.1"}) {
    feed.publish(version, fresh, signature);
    auto none = updater.check();
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_TRUE(none->is_null()) << version;
  }
}

// The two calls with a cap and an unreachable port check only that the call fails, not its text.
TEST_F(UpdaterTest, CheckFailures) {
  Updater updater(config(), appimage());
  feed.publish("2.1.6", fresh, signature, "darwin-aarch64");
  auto missing = updater.check();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "the platform `linux-x86_64` was not found in the response `platforms` object");

  {
    std::lock_guard lock(feed.mutex);
    feed.manifest = "<html>maintenance</html>";
  }
  auto garbage = updater.check();
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error(), kInvalidManifest);

  // A 16-byte cap is smaller than any published manifest, so the fetch is cut off.
  UpdaterConfig small = config();
  small.manifest_cap = 16;
  feed.publish("2.1.6", fresh, signature);
  auto capped = Updater(small, appimage()).check();
  ASSERT_FALSE(capped.has_value());

  UpdaterConfig nowhere = config();
  // unused_port gives a port with nothing listening, so the connection itself fails.
  nowhere.manifest_url = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/updater/latest.json";
  EXPECT_FALSE(Updater(nowhere, appimage()).check().has_value());
}

// Besides the bytes, the mode 0755 must survive replacement and no temporary file may remain.
TEST_F(UpdaterTest, AppImageIsReplacedWithProgressEvents) {
  Updater updater(config(), appimage());
  feed.publish("2.1.6", fresh, signature);
  auto offer = updater.check();
  ASSERT_TRUE(offer.has_value() && offer->is_object());
  auto channel = std::make_shared<CollectingChannel>();
  auto done = updater.download_and_install((*offer)["id"], channel, std::chrono::minutes(1));
  ASSERT_TRUE(done.has_value()) << done.error();

  EXPECT_EQ(read_file(image), fresh);
  struct stat st{};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(leftovers().empty());

  // Started, at least one Progress and Finished mean at least three messages. The Progress chunk
  // lengths must add up to the file size.
  ASSERT_GE(channel->messages.size(), 3u);
  EXPECT_EQ(channel->messages.front().dump(),
            R"({"event":"Started","data":{"contentLength":)" + std::to_string(fresh.size()) + "}}");
  EXPECT_EQ(channel->messages.back().dump(), R"({"event":"Finished"})");
  std::uint64_t received = 0;
  for (std::size_t i = 1; i + 1 < channel->messages.size(); ++i) {
    EXPECT_EQ(channel->messages[i]["event"], "Progress");
    received += channel->messages[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, fresh.size());
}

// Each refusal keeps the old image and deletes the temporary file. Its error is the signature
// error prefixed with "the download did not pass the signature check: ".
TEST_F(UpdaterTest, RefusedDownloadsLeaveTheOldBuildAndNoFile) {
  std::string tampered = fresh;
  tampered[4242] ^= 1;
  // A second Minisign makes a key that is not in the config, so its signature fails the key check.
  Minisign other;
  other.make_key("theirs");
  std::string theirs = other.sign(other.write("fresh.AppImage", fresh), "theirs", "version:2.1.6");
  std::string old_signature =
      keys.sign(keys.write("old.AppImage", "2.1.4 build"), "ours", "file:drovik.AppImage\tversion:2.1.4");
  struct Row {
    const char* name;
    std::string bytes;
    std::string signature;
    std::string error_start;
  } rows[] = {
      {"tampered file", tampered, signature, "the download did not pass the signature check: the update signature does not match"},
      {"another key", fresh, theirs, "the download did not pass the signature check: the update is signed with key"},
      {"older release", "2.1.4 build", old_signature,
       "the download did not pass the signature check: the update signature is for version 2.1.4, not 2.1.6"},
      {"no version signed", fresh, keys.sign(keys.dir() / "fresh.AppImage", "ours", "file:drovik.AppImage"),
       "the download did not pass the signature check: the update signature names no version"},
      // The same release's package for another kind, offered under this kind's address.
      {"another file of the release", fresh,
       keys.sign(keys.dir() / "fresh.AppImage", "ours", "file:drovik-desktop_2.1.6_amd64.deb\tversion:2.1.6"),
       "the download did not pass the signature check: the update signature is for the file "
       "drovik-desktop_2.1.6_amd64.deb, not drovik.AppImage"},
  };
  for (const Row& row : rows) {
    Updater updater(config(), appimage());
    feed.publish("2.1.6", row.bytes, row.signature);
    auto offer = updater.check();
    ASSERT_TRUE(offer.has_value() && offer->is_object()) << row.name;
    auto channel = std::make_shared<CollectingChannel>();
    auto done = updater.download_and_install((*offer)["id"], channel, std::chrono::minutes(1));
    ASSERT_FALSE(done.has_value()) << row.name;
    EXPECT_TRUE(done.error().starts_with(row.error_start)) << row.name << ": " << done.error();
    EXPECT_EQ(read_file(image), "old build") << row.name;
    EXPECT_TRUE(leftovers().empty()) << row.name;
    // The offer stays: the same handle can be tried again.
    EXPECT_FALSE(updater.install((*offer)["id"]).has_value());
  }
}

// A 1000-byte cap stops the 700000-byte transfer with a fixed message and leaves no file. A null
// channel means no events are sent.
TEST_F(UpdaterTest, DownloadCapStopsTheTransfer) {
  UpdaterConfig capped = config();
  capped.download_cap = 1000;
  Updater updater(capped, appimage());
  feed.publish("2.1.6", fresh, signature);
  auto offer = updater.check();
  ASSERT_TRUE(offer.has_value() && offer->is_object());
  auto done = updater.download((*offer)["id"], nullptr, std::chrono::minutes(1));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "the download failed: the download is larger than 1000 bytes");
  EXPECT_TRUE(leftovers().empty());
}

// An install kind of none is refused before anything is fetched, as file_requests staying 0 shows.
// The message points to downloads_page with the offered version.
TEST_F(UpdaterTest, CopyWithoutPackageIsToldWhereToDownload) {
  Updater updater(config(), Installation{InstallKind::none, image, image, ""});
  feed.publish("2.1.6", fresh, signature);
  auto offer = updater.check();
  ASSERT_TRUE(offer.has_value() && offer->is_object());
  auto done = updater.download_and_install((*offer)["id"], nullptr, std::chrono::minutes(1));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(),
            "This copy of Drovik was not installed from a package or as an AppImage, so it cannot replace itself. "
            "Download Drovik 2.1.6 from https://drovik.example/download and install it.");
  EXPECT_EQ(feed.file_requests, 0);
}

// A download without install leaves exactly one file. remove_stale_downloads keeps it because its
// pid is this process. close deletes the file and forgets the offer, so install then fails with
// the closed text.
TEST_F(UpdaterTest, ClosedHandlesDropTheirDownload) {
  Updater updater(config(), appimage());
  feed.publish("2.1.6", fresh, signature);
  auto offer = updater.check();
  ASSERT_TRUE(offer.has_value() && offer->is_object());
  std::uint64_t id = (*offer)["id"];
  ASSERT_TRUE(updater.download(id, nullptr, std::chrono::minutes(1)).has_value());
  ASSERT_EQ(leftovers().size(), 1u);
  // Named by this process, so a start of another copy leaves it alone.
  EXPECT_TRUE(leftovers()[0].filename().string().starts_with(".drovik-update-" + std::to_string(::getpid()) + "-"))
      << leftovers()[0];
  EXPECT_TRUE(updater.remove_stale_downloads().empty());
  EXPECT_EQ(leftovers().size(), 1u);
  updater.close(id);
  EXPECT_TRUE(leftovers().empty());
  auto gone = updater.install(id);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "this update offer was closed; check for updates again");
  updater.close(id);  // twice is fine
  EXPECT_EQ(read_file(image), "old build");
}

// The signature names no file, so any download name passes. The package's own name and version
// fields must then match the expected package name and the offered version. close after each row
// deletes the downloaded file before the next build.
TEST_F(UpdaterTest, DebPackageMustBeTheOfferedVersionOfOurPackage) {
  struct Row {
    const char* name;
    const char* version;
    std::string error;  // empty: downloaded and accepted
  } rows[] = {
      {"drovik-desktop", "2.1.6", ""},
      {"drovik-desktop", "2.1.4", "the downloaded package is version 2.1.4, not 2.1.6"},
      {"other-tool", "2.1.6", "the downloaded package is other-tool, not drovik-desktop"},
  };
  for (const Row& row : rows) {
    fs::path deb = build_deb(row.name, row.version);
    // Signed as 2.1.6 either way: only the package's own fields tell them apart.
    feed.publish("2.1.6", read_file(deb), keys.sign(deb, "ours", "version:2.1.6"));
    Updater updater(config(), Installation{InstallKind::deb, image, image, "drovik-desktop"});
    auto offer = updater.check();
    ASSERT_TRUE(offer.has_value() && offer->is_object()) << row.name;
    auto done = updater.download((*offer)["id"], nullptr, std::chrono::minutes(1));
    if (row.error.empty()) {
      EXPECT_TRUE(done.has_value()) << done.error();
    } else {
      ASSERT_FALSE(done.has_value()) << row.name << " " << row.version;
      EXPECT_EQ(done.error(), row.error);
    }
    updater.close((*offer)["id"]);
  }
}

// The process id of a child that has ended: nothing runs under it now.
pid_t ended_pid() {
  pid_t child = ::fork();
  // _exit ends the child at once, without running the test framework's exit handlers inside it.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child has been reaped by waitpid, so its pid no longer names a running process.
  return child;
}

// Cleanup removes only regular files. Their names must be the prefix, a pid, "-" and exactly six
// characters where the pid is dead, or the pid-less form once it is old (48 hours is enough; just
// written is not). Kept: this process's pid, pid 1, links (their target untouched), folders, a
// longer or shorter suffix, a name without the leading dot, and other temporary patterns. The
// returned list must hold exactly the removed paths.
TEST_F(UpdaterTest, StartRemovesWhatKilledDownloadsLeft) {
  pid_t dead = ended_pid();
  std::string dead_name = ".drovik-update-" + std::to_string(dead) + "-";
  fs::path outside = keys.write("outside.txt", "not ours");
  // Moves the file's modification time back by the given hours.
  auto age = [](const fs::path& file, std::chrono::hours hours) {
    auto when = fs::file_time_type::clock::now() - hours;
    fs::last_write_time(file, when);
  };
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool removed;
  } rows[] = {
      {dead_name + "aB3xYz", [&](const fs::path& p) { keys.write(p.lexically_relative(keys.dir()), fresh); }, true},
      {".drovik-update-" + std::to_string(::getpid()) + "-q1w2e3",
       [&](const fs::path& p) { keys.write(p.lexically_relative(keys.dir()), "this process's"); }, false},
      // pid 1 lives as long as the machine runs.
      {".drovik-update-1-q1w2e3", [&](const fs::path& p) { keys.write(p.lexically_relative(keys.dir()), "live"); }, false},
      {".drovik-update-Ab12Cd",
       [&](const fs::path& p) {
         keys.write(p.lexically_relative(keys.dir()), "older version's, two days old");
         age(p, std::chrono::hours(48));
       },
       true},
      {".drovik-update-Zz9Yy8", [&](const fs::path& p) { keys.write(p.lexically_relative(keys.dir()), "written now"); },
       false},
      {dead_name + "lnk001", [&](const fs::path& p) { fs::create_symlink(outside, p); }, false},
      {dead_name + "dir001", [&](const fs::path& p) { fs::create_directories(p / "inside"); }, false},
      {dead_name + "aB3xYz.part", [&](const fs::path& p) { keys.write(p.lexically_relative(keys.dir()), "x"); }, false},
      {dead_name + "aB3", [&](const fs::path& p) { keys.write(p.lexically_relative(keys.dir()), "x"); }, false},
      {"drovik-update-" + std::to_string(dead) + "-aB3xYz",
       [&](const fs::path& p) { keys.write(p.lexically_relative(keys.dir()), "x"); }, false},
      {".drovik." + std::to_string(dead) + "-123456.tmp",
       [&](const fs::path& p) { keys.write(p.lexically_relative(keys.dir()), "x"); }, false},
  };
  // keys.write takes a path relative to keys.dir(), hence lexically_relative; app_dir lies inside
  // that folder.
  for (const Row& row : rows) row.make(app_dir / row.name);

  Updater updater(config(), appimage());
  auto removed = updater.remove_stale_downloads();
  for (const Row& row : rows) {
    fs::path path = app_dir / row.name;
    // symlink_status does not follow links, so a kept link counts as present on its own.
    EXPECT_EQ(!fs::exists(fs::symlink_status(path)), row.removed) << row.name;
    EXPECT_EQ(std::ranges::count(removed, path), row.removed ? 1 : 0) << row.name;
  }
  EXPECT_EQ(read_file(outside), "not ours");
  EXPECT_EQ(read_file(image), "old build");
}

// detect_installation resolves the link to the real image as target. The temporary file is made
// beside the image, not the link, so after replacement the link still points to the image and bin
// holds only the link.
TEST_F(UpdaterTest, AppImageLinkKeepsItsPlaceAndItsFileIsReplaced) {
  // ~/bin/drovik → apps/Drovik.AppImage, started through the link.
  fs::path link_dir = keys.dir() / "bin";
  fs::create_directories(link_dir);
  fs::path link = link_dir / "drovik";
  fs::create_symlink(image, link);
  Installation found = detect_installation(image, link.string());
  ASSERT_EQ(found.kind, InstallKind::appimage);
  EXPECT_EQ(found.target, fs::canonical(image));

  Updater updater(config(), found);
  feed.publish("2.1.6", fresh, signature);
  auto offer = updater.check();
  ASSERT_TRUE(offer.has_value() && offer->is_object());
  auto done = updater.download_and_install((*offer)["id"], nullptr, std::chrono::minutes(1));
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), image);
  EXPECT_EQ(read_file(image), fresh);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(link_dir), fs::directory_iterator()), 1);
}

// The deb-specific platform key is chosen for a deb install. When the elevator cannot start, the
// error carries the system's text and the manual install command, using the file name from the
// download url.
TEST_F(UpdaterTest, DebWithoutPkexecSaysHowToInstallByHand) {
  fs::path deb = build_deb("drovik-desktop", "2.1.6");
  feed.publish("2.1.6", read_file(deb),
               keys.sign(deb, "ours", "file:drovik-desktop_2.1.6_amd64.deb\tversion:2.1.6"), "linux-x86_64-deb",
               "drovik-desktop_2.1.6_amd64.deb");
  UpdaterConfig no_pkexec = config();
  no_pkexec.elevator = keys.dir() / "missing" / "pkexec";
  Updater updater(no_pkexec, Installation{InstallKind::deb, image, image, "drovik-desktop"});
  auto offer = updater.check();
  ASSERT_TRUE(offer.has_value() && offer->is_object());
  auto done = updater.download_and_install((*offer)["id"], nullptr, std::chrono::minutes(1));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(),
            "cannot run pkexec: No such file or directory, so the update was not installed. Download Drovik 2.1.6 "
            "from https://drovik.example/download and install it in a terminal, in the folder it was saved to: "
            "sudo apt-get install ./drovik-desktop_2.1.6_amd64.deb");
}

// Calls replace_appimage directly. A folder in the target's place makes the rename fail, the error
// starts "cannot replace <path>: ", and the folder and its content stay.
TEST_F(UpdaterTest, FailedRenameKeepsTheOldImage) {
  // A folder in the image's place cannot be renamed over.
  fs::path blocked = app_dir / "Blocked.AppImage";
  fs::create_directories(blocked / "inside");
  fs::path fresh_file = keys.write("apps/.drovik-update-test", fresh);
  auto replaced = replace_appimage(fresh_file, blocked);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_TRUE(replaced.error().starts_with("cannot replace " + blocked.string() + ": ")) << replaced.error();
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
}

// Only a development build lets the environment name another manifest; the
// tests build the way a release does.
TEST(UpdaterConfigTest, ManifestOverrideOnlyInADevelopmentBuild) {
  // The variable is read only when kUpdateManifestVariable is not empty. The public key is always
  // the built-in one.
  testing::TempHome home;
  home.set_env("DROVIK_UPDATE_MANIFEST", "http://127.0.0.1:9/updater/latest.json");
  UpdaterConfig config = build_updater_config();
  if (kUpdateManifestVariable.empty()) {
    EXPECT_EQ(config.manifest_url, kUpdateManifestUrl);
  } else {
    EXPECT_EQ(kUpdateManifestVariable, "DROVIK_UPDATE_MANIFEST");
    EXPECT_EQ(config.manifest_url, "http://127.0.0.1:9/updater/latest.json");
  }
  EXPECT_EQ(config.public_key, kUpdatePublicKey);
}

// The cases: a variable naming the running file, or a running file under a mount path, give that
// file. A different existing file, no variable, a relative path or a missing file give nothing.
TEST(InstallKindTest, AppImageOnlyWhenTheVariableNamesTheRunningFile) {
  testing::TempHome home;
  fs::path copy = home.write("Drovik.AppImage", "binary");
  fs::path other = home.write("Other.AppImage", "binary");
  EXPECT_EQ(appimage_of(copy, copy.string()), copy);
  EXPECT_EQ(appimage_of("/tmp/.mount_DrovikAbc/usr/bin/drovik-desktop", copy.string()), copy);
  EXPECT_FALSE(appimage_of(copy, other.string()));
  EXPECT_FALSE(appimage_of(copy, std::nullopt));
  EXPECT_FALSE(appimage_of(copy, std::string("relative/Drovik.AppImage")));
  EXPECT_FALSE(appimage_of(copy, (home.path() / "missing").string()));
  EXPECT_EQ(detect_installation(copy, copy.string()).kind, InstallKind::appimage);
  // A file no package owns, without APPIMAGE: nothing can replace it.
  EXPECT_EQ(detect_installation(copy, std::nullopt).kind, InstallKind::none);
}

// Asks dpkg which package owns a path, so it needs dpkg on the host. A path no package owns gives
// nothing.
TEST(InstallKindTest, DpkgNamesTheOwnerOfASystemFile) {
  auto owner = dpkg_owner("/usr/bin/dpkg");
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(*owner, "dpkg");
  EXPECT_FALSE(dpkg_owner("/nonexistent/drovik-desktop"));
}

}  // namespace
}  // namespace drovik
