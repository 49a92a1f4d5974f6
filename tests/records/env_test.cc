/*
 * Tests how read_env builds an Env from HOME, XDG_DATA_HOME, LUMBO_HOME and SHELL, and how the
 * path helpers derive the config, data, tools, link and agents folders from it. It also covers
 * sanitise_version, find_on_path, transient_bundle_for, transient_bundle, is_app_owned_path and
 * link_states. Most tests set variables through a TempHome and then call read_env afresh, since an
 * Env reflects the variables at the time of that call. Expected paths in the table test use short
 * marks that expand swaps for real folders before comparing.
 */
#include "records/env.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records/text.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_home.h"

namespace drovik {
namespace {

using testing::TempHome;

// Looks up the current uid in the user database and returns an empty string when there is no entry
// or no folder. This matches the fallback read_env uses when HOME is empty or unset.
std::string passwd_home_of_this_user() {
  passwd* entry = getpwuid(getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

// "@" stands for the test's temporary home, "~" for the user database's home.
std::string expand(std::string text, const TempHome& home) {
  // Only a leading mark is swapped, so '@/.local/share' becomes the temporary home followed by
  // '/.local/share'; a mark anywhere else in the text is kept.
  for (auto [mark, value] : {std::pair<char, std::string>{'@', home.path().string()}, {'~', passwd_home_of_this_user()}}) {
    if (!text.empty() && text.front() == mark) text = value + text.substr(1);
  }
  return text;
}

// An unset optional leaves the variable unset, while an empty string sets it empty. For HOME both
// give the same result, but an empty LUMBO_HOME is used as given.
struct EnvCase {
  const char* name;
  std::optional<std::string> home, xdg_data_home, lumbo_home;
  std::string want_home, want_data, want_lumbo_home;
};

TEST(EnvTest, ReadsLocationsFromTheEnvironment) {
  // The rows show the rules: an empty or unset HOME falls back to the user database, and
  // XDG_DATA_HOME counts only when it is absolute and non-empty. LUMBO_HOME replaces the default
  // .config/drovik/lumbo even when it is empty or holds bytes that are not UTF-8.
  const std::vector<EnvCase> cases = {
      {"home set", "@", {}, {}, "@", "@/.local/share", "@/.config/drovik/lumbo"},
      {"home empty uses the user database", "", {}, {}, "~", "~/.local/share", "~/.config/drovik/lumbo"},
      {"home unset uses the user database", {}, {}, {}, "~", "~/.local/share", "~/.config/drovik/lumbo"},
      {"absolute data home", "@", "/srv/data", {}, "@", "/srv/data", "@/.config/drovik/lumbo"},
      {"relative data home ignored", "@", "data", {}, "@", "@/.local/share", "@/.config/drovik/lumbo"},
      {"empty data home ignored", "@", "", {}, "@", "@/.local/share", "@/.config/drovik/lumbo"},
      {"lumbo home override", "@", {}, "/srv/lumbo", "@", "@/.local/share", "/srv/lumbo"},
      {"empty lumbo home used as set", "@", {}, "", "@", "@/.local/share", ""},
      {"lumbo home with odd bytes", "@", {}, "/srv/l\xff", "@", "@/.local/share", "/srv/l\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    // HOME is expanded before it is set, so '@' becomes this row's own temporary folder.
    home.set_env("HOME", c.home ? std::optional(expand(*c.home, home)) : std::nullopt);
    home.set_env("XDG_DATA_HOME", c.xdg_data_home);
    home.set_env("LUMBO_HOME", c.lumbo_home);
    Env env = read_env();
    EXPECT_EQ(env.home_dir, expand(c.want_home, home));
    EXPECT_EQ(env.data_dir, expand(c.want_data, home));
    EXPECT_EQ(lumbo_home(env), expand(c.want_lumbo_home, home));
    // Derived folders are checked against the Env fields rather than fixed text, so the same
    // checks hold for every row; the tools copy folder carries version 2.1.5.
    EXPECT_EQ(agents_dir(env), lumbo_home(env) / "agents");
    EXPECT_EQ(collector_log(env), lumbo_home(env) / "lumbod.log");
    EXPECT_EQ(config_dir(env), env.home_dir / ".config/drovik");
    EXPECT_EQ(user_config_root(env), env.home_dir / ".config");
    EXPECT_EQ(link_dir(env), env.home_dir / ".local/bin");
    EXPECT_EQ(tools_root(env), env.data_dir / "drovik/bin");
    EXPECT_EQ(tools_copy_dir(env), env.data_dir / "drovik/bin/2.1.5");
    EXPECT_EQ(env.os_name, "linux");
  }
}

// LUMBO_HOME moves only the agents folder and the collector log, while the config folder still
// follows the home folder.
TEST(EnvTest, LumboHomeOverrideLeavesConfigDirAlone) {
  TempHome home;
  home.set_env("LUMBO_HOME", "/srv/lumbo");
  Env env = read_env();
  EXPECT_EQ(agents_dir(env), "/srv/lumbo/agents");
  EXPECT_EQ(collector_log(env), "/srv/lumbo/lumbod.log");
  EXPECT_EQ(config_dir(env), home.path() / ".config/drovik");
}

// The Env is built directly with os_name windows, and there link_dir hangs off data_dir rather
// than home_dir.
TEST(EnvTest, WindowsLinkDirLivesUnderTheDataDir) {
  Env env{"/home/u", "/home/u/AppData", std::nullopt, std::nullopt, "windows"};
  EXPECT_EQ(link_dir(env), "/home/u/AppData/Drovik/bin");
}

// A SHELL value that is not valid UTF-8 reads as absent, while an empty value is kept as an empty
// string.
TEST(EnvTest, ShellIsKeptOnlyWhenUtf8) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"/bin/zsh", "/bin/zsh"},
      {"/usr/bin/fïsh", "/usr/bin/fïsh"},
      {"/bin/\xff" "sh", std::nullopt},
      {std::nullopt, std::nullopt},
      {"", ""},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    TempHome home;
    home.set_env("SHELL", value);
    EXPECT_EQ(read_env().shell, want);
  }
}

// Each read_env call reads the variables again, so the second Env sees all three changes made
// after the first read.
TEST(EnvTest, ChangesBetweenReadsAreSeen) {
  TempHome home;
  home.set_env("HOME", "/first");
  EXPECT_EQ(config_dir(read_env()), "/first/.config/drovik");
  home.set_env("HOME", "/second");
  home.set_env("XDG_DATA_HOME", "/xdg");
  home.set_env("LUMBO_HOME", "/lumbo");
  Env env = read_env();
  EXPECT_EQ(config_dir(env), "/second/.config/drovik");
  EXPECT_EQ(tools_root(env), "/xdg/drovik/bin");
  EXPECT_EQ(agents_dir(env), "/lumbo/agents");
}

TEST(EnvTest, NoHomeAnywhereFallsBackToTheCurrentFolder) {
  // Switching to a uid with no database entry needs root, so the test is skipped otherwise.
  if (!testing::can_switch_user()) GTEST_SKIP() << "needs root to run as a user without a database entry";
  TempHome home;
  // With neither HOME nor a database home, the home and data folders become '.'. A relative
  // XDG_DATA_HOME is ignored just as when it is unset, so both rows expect the same text.
  for (std::optional<std::string> xdg : {std::optional<std::string>{}, std::optional<std::string>{"data"}}) {
    SCOPED_TRACE(xdg.value_or("(unset)"));
    home.set_env("HOME", std::nullopt);
    home.set_env("XDG_DATA_HOME", xdg);
    auto seen = testing::run_as_user(testing::kUnlistedUid, [] {
      Env env = read_env();
      // The three folders seen under the other uid are joined into one string so a single
      // comparison checks them all.
      return env.home_dir.string() + "|" + env.data_dir.string() + "|" + config_dir(env).string();
    });
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, ".|.|./.config/drovik");
  }
}

TEST(EnvTest, SanitiseVersion) {
  // The rows show the rule: letters, digits and '.', '_', '+' and '-' are kept, and every other
  // character becomes one '_' however many bytes it spans. Each invalid byte counts as one
  // character. An empty text, '.' or '..' becomes 'unversioned', while '._' is kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2.1.5", "2.1.5"},
      {"1.0 beta/2", "1.0_beta_2"},
      {"2.1.5+build.7", "2.1.5+build.7"},
      {"v1_RC-2", "v1_RC-2"},
      {"..", "unversioned"},
      {".", "unversioned"},
      {"", "unversioned"},
      {"._", "._"},
      {"2.1é", "2.1_"},          // two bytes, one character
      {"版本", "__"},             // three bytes each
      {"1\xF0\x9F\x9A\x80", "1_"},  // four bytes
      {"1\xff" "2", "1_2"},        // an invalid byte counts as one character
      {"a\\b:c*", "a_b_c_"},
      {"\xC3\xA9\xC3\xA9.", "__."},
  };
  for (const auto& [version, want] : cases) {
    SCOPED_TRACE(version);
    EXPECT_EQ(sanitise_version(version), want);
  }
}

TEST(EnvTest, FindOnPath) {
  // Each folder holds something named like the tool: a directory, a file without the executable
  // bit, a dangling link, a link to the file and a link to the directory. The rows show that only
  // regular files match, whether reached directly or through a link. The search follows list
  // order, and missing folders or empty entries do not stop it.
  TempHome home;
  auto root = home.path();
  fs::create_directories(root / "dir/drovik");  // a directory named like the tool
  home.write("file/drovik", "#!/bin/sh\n");    // not executable: still counts
  home.write("other/lumbo", "");
  fs::create_directories(root / "dangling");
  fs::create_symlink(root / "nowhere/drovik", root / "dangling/drovik");
  fs::create_directories(root / "linked");
  fs::create_symlink(root / "file/drovik", root / "linked/drovik");
  fs::create_directories(root / "linkdir");
  fs::create_symlink(root / "dir/drovik", root / "linkdir/drovik");

  // Turns a colon list of names relative to root into absolute folders, so in("dir:file") gives
  // root/dir, a colon, then root/file.
  auto in = [&](std::string_view dirs) {
    std::string out;
    std::size_t start = 0;
    // Using <= lets the last entry, after the final colon or as the whole text, still be added
    // even when it is empty.
    while (start <= dirs.size()) {
      auto colon = dirs.find(':', start);
      if (colon == std::string_view::npos) colon = dirs.size();
      if (!out.empty()) out += ':';
      out += (root / std::string(dirs.substr(start, colon - start))).string();
      start = colon + 1;
    }
    return out;
  };
  struct Case {
    std::string name, list;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"drovik", in("dir:file"), (root / "file/drovik").string()},
      {"drovik", in("file:dir"), (root / "file/drovik").string()},
      {"drovik", in("dangling:linkdir:linked:file"), (root / "linked/drovik").string()},
      {"drovik", in("dir:dangling:other"), std::nullopt},
      {"lumbo", in("dir:file:other"), (root / "other/lumbo").string()},
      {"drovik", in("missing") + "::" + in("file"), (root / "file/drovik").string()},
      {"drovik", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(find_on_path(c.name, c.list), c.want);
  }
}

TEST(EnvTest, FindOnPathReadsTheListAsText) {
  TempHome home;
  // A folder whose name holds the replacement character is what an invalid byte
  // in the list turns into.
  home.write("bin\xEF\xBF\xBD/drovik", "");
  // The list holds a raw invalid byte, while the only folder on disk carries the replacement
  // character, so a match shows the list was read as text before searching.
  auto found = find_on_path("drovik", (home.path() / "bin\xff").string());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, display(home.path() / "bin\xEF\xBF\xBD/drovik"));
}

TEST(EnvTest, TransientBundleRule) {
  // transient_bundle_for depends only on its arguments: with no bundle folder the answer is false
  // even with APPIMAGE set, and any bundle counts when APPIMAGE is set. Otherwise the rows accept
  // paths starting with /tmp/.mount_ (backslashes treated like slashes), paths holding an
  // AppTranslocation folder under /private/var, and paths starting with /Volumes/, matched with
  // case kept.
  struct Case {
    std::optional<fs::path> bundle;
    bool appimage;
    bool want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, false},
      {std::nullopt, false, false},
      {"/opt/drovik", false, false},
      {"/opt/drovik", true, true},
      {"/tmp/.mount_abc", false, true},
      {"/tmp/.mount_abc/usr/bin", false, true},
      {"/tmp/mount_abc/usr/bin", false, false},
      {"/var/tmp/.mount_abc", false, false},
      {"\\tmp\\.mount_abc", false, true},
      {"/tmp/.mount_\xff/usr/bin", false, true},
      {"/private/var/folders/x/T/AppTranslocation/1234/d/Drovik.app/Contents/MacOS", false, true},
      {"/private/AppTranslocationX/d", false, false},
      {"/Volumes/Drovik/Drovik.app/Contents/MacOS", false, true},
      {"/home/u/Volumes/Drovik", false, false},
      {"/volumes/Drovik", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle ? display(*c.bundle) : "(none)");
    SCOPED_TRACE(c.appimage ? "APPIMAGE set" : "APPIMAGE unset");
    EXPECT_EQ(transient_bundle_for(c.bundle, c.appimage), c.want);
  }
}

TEST(EnvTest, TransientBundleIsFixedForTheProcess) {
  // transient_bundle decides once per process: eight concurrent first calls must agree, and later
  // changes to APPIMAGE leave the answer as it was first given.
  TempHome home;
  home.set_env("APPIMAGE", "");
  std::vector<std::thread> threads;
  std::atomic<int> true_answers = 0;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { true_answers += transient_bundle() ? 1 : 0; });
  for (auto& t : threads) t.join();
  bool first = transient_bundle();
  // Either answer is accepted; only agreement among all threads is required.
  EXPECT_TRUE(true_answers == 0 || true_answers == 8);
  home.set_env("APPIMAGE", std::nullopt);
  EXPECT_EQ(transient_bundle(), first);
  home.set_env("APPIMAGE", "/x.AppImage");
  EXPECT_EQ(transient_bundle(), first);
}

TEST(EnvTest, IsAppOwnedPath) {
  // The rows show which paths count as the app's own. These are anything at or under
  // data_dir/drovik/bin after '//' and '.' are collapsed, and a MacOS folder in a Drovik.app under
  // /Applications, with case folded beyond ASCII. A /tmp/.mount_ folder whose name starts with
  // Drovik in any case also counts, as does a Drovik folder directly under Program Files or
  // Program Files (x86) with either slash. Relative paths and look-alike names do not count.
  Env env{"/home/u", "/home/u/.local/share", std::nullopt, std::nullopt, "linux"};
  // With data_dir set to /usr/local, the owned folder moves with data_dir instead of staying under
  // the home folder.
  Env usr_local{"/home/u", "/usr/local", std::nullopt, std::nullopt, "linux"};
  struct Case {
    const Env* env;
    fs::path path;
    bool want;
  };
  const std::vector<Case> cases = {
      {&env, "/home/u/.local/share/drovik/bin/2.1.5/drovik", true},
      {&env, "/home/u/.local/share/drovik/bin/drovik", true},
      {&env, "/home/u/.local/share/drovik/bin", true},
      {&env, "/home/u/.local/share//drovik/bin/./1.0/lumbo", true},
      {&env, "/home/u/.local/share/drovik/binary/drovik", false},
      {&env, "/home/u/.local/share/drovik/bi", false},
      {&env, "home/u/.local/share/drovik/bin/drovik", false},
      {&env, "/Applications/Drovik.app/Contents/MacOS/drovik", true},
      {&env, "/Applications/DROVIK.APP/contents/MACOS/lumbo", true},
      {&env, "/Applications/DROVI\xE2\x84\xAA.app/Contents/MacOS/drovik", true},  // Kelvin sign
      {&env, "/Applications/Drovik.app/Contents/Resources/drovik", false},
      {&env, "/Applications/MyDrovik.app/Contents/MacOS/drovik", false},
      {&env, "/tmp/.mount_DrovikXY12/usr/bin/drovik", true},
      {&env, "/tmp/.mount_drovik", true},
      {&env, "/tmp/.mount_OtherXY/usr/bin/drovik", false},
      {&env, "/var/tmp/.mount_Drovik/usr/bin/drovik", false},
      {&env, "C:\\Program Files\\Drovik\\drovik.exe", true},
      {&env, "C:\\Program Files (x86)\\Drovik\\lumbo.exe", true},
      {&env, "C:/PROGRAM FILES/DROVIK/drovik.exe", true},
      {&env, "C:\\Program Files\\Vendor\\Drovik\\drovik.exe", false},
      {&env, "C:\\Program Files\\DrovikBeta\\drovik.exe", false},
      {&env, "/usr/local/bin/drovik", false},
      {&usr_local, "/usr/local/drovik/bin/drovik", true},
      {&usr_local, "/usr/local/bin/drovik", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(display(c.path));
    EXPECT_EQ(is_app_owned_path(c.path, *c.env), c.want);
  }
}

// What is placed at the link path before the states are read: nothing, a regular file, a folder,
// or a symlink to the case's target.
enum class Setup { none, file, folder, link };

struct LinkCase {
  const char* name;
  std::string tool;
  Setup setup;
  std::string target;  // "{copy}", "{root}", "{bundle}" are replaced
  LinkState want;
};

// One entry is made in link_dir for the case's tool, and link_states must report both tools in
// fixed order with the other one absent. A symlink counts as ours when its stored target lies in
// the tools root or any copy in it, names a tool inside the bundle folder, or lies in a mounted
// image. Relative targets are foreign even when they would resolve into the copy, since the target
// is compared as stored.
TEST(EnvTest, LinkStates) {
  auto bundle = bundle_dir();
  // The {bundle} targets are built from bundle_dir, so it must resolve for the test binary.
  ASSERT_TRUE(bundle.has_value());
  const std::vector<LinkCase> cases = {
      {"missing", "drovik", Setup::none, "", LinkState::absent},
      {"regular file", "drovik", Setup::file, "", LinkState::foreign},
      {"folder", "lumbo", Setup::folder, "", LinkState::foreign},
      {"to the copy", "drovik", Setup::link, "{copy}/drovik", LinkState::ours},
      {"to the tools root", "lumbo", Setup::link, "{root}/lumbo", LinkState::ours},
      {"to the other tool's copy", "lumbo", Setup::link, "{copy}/drovik", LinkState::ours},
      {"to the bundle", "drovik", Setup::link, "{bundle}/drovik", LinkState::ours},
      {"to the bundle's other tool", "drovik", Setup::link, "{bundle}/lumbo", LinkState::ours},
      {"extra separators", "drovik", Setup::link, "{copy}//./drovik", LinkState::ours},
      {"older copy", "drovik", Setup::link, "{root}/1.9.0/drovik", LinkState::ours},
      {"mounted image", "drovik", Setup::link, "/tmp/.mount_DrovikAB/usr/bin/drovik", LinkState::ours},
      {"elsewhere", "drovik", Setup::link, "/usr/bin/drovik", LinkState::foreign},
      {"bundle's neighbour", "drovik", Setup::link, "{bundle}/drovik-old", LinkState::foreign},
      {"relative", "lumbo", Setup::link, "lumbo-real", LinkState::foreign},
      {"relative into our copy, compared as stored", "drovik", Setup::link,
       "../share/drovik/bin/2.1.5/drovik", LinkState::foreign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    Env env = read_env();
    fs::path link = link_dir(env) / c.tool;
    fs::create_directories(link_dir(env));
    std::string target = c.target;
    // Only a leading placeholder is swapped, so the rest of the target, such as '//./drovik',
    // stays exactly as written.
    for (auto [mark, value] : {std::pair<std::string, fs::path>{"{copy}", tools_copy_dir(env)},
                               {"{root}", tools_root(env)}, {"{bundle}", *bundle}}) {
      if (target.starts_with(mark)) target = value.string() + target.substr(mark.size());
    }
    switch (c.setup) {
      case Setup::none: break;
      case Setup::file: home.write(link, "#!/bin/sh\n"); break;
      case Setup::folder: fs::create_directories(link); break;
      case Setup::link: fs::create_symlink(target, link); break;
    }
    auto states = link_states(env);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].tool, "drovik");
    EXPECT_EQ(states[1].tool, "lumbo");
    EXPECT_EQ(states[0].link, link_dir(env) / "drovik");
    EXPECT_EQ(states[1].link, link_dir(env) / "lumbo");
    for (const auto& state : states) {
      EXPECT_EQ(state.state, state.tool == c.tool ? c.want : LinkState::absent) << state.tool;
    }
  }
}

}  // namespace
}  // namespace drovik
