/*
 * Tests the step that puts the link dir on PATH for new terminals by writing a marked block into
 * the user's shell profile. remove_path_blocks removes only blocks of the exact shape it writes,
 * and profile_with_block strips old blocks before adding a fresh one at the end. profile_step
 * picks the file from the shell's name and, when the link dir is not on the login PATH, records a
 * journal entry through a hook before writing. Missing folders are made through a second hook, and
 * the new ones are reported in the created list. The tests also cover refusals, symlinked
 * profiles, the files to clean and a randomized round trip.
 */
#include "cli_install/profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "records/text.h"
#include "tests/support/temp_home.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempHome;

// The block the writer emits for /h/.local/bin; its lines always end in a bare line feed.
const std::string kLF = "# >>> drovik >>>\nexport PATH=\"$PATH:/h/.local/bin\"\n# <<< drovik <<<\n";
// The same block with CRLF endings, as an editor might leave it; removal must accept it.
const std::string kCRLF = "# >>> drovik >>>\r\nexport PATH=\"$PATH:/h/.local/bin\"\r\n# <<< drovik <<<\r\n";

// What the installer around the step would do, observed.
struct Recorder {
  // Each journal call as a kind and file pair, in call order.
  std::vector<std::pair<std::string, fs::path>> journal;
  // When set, the journal hook fails with this text, so the test can check that nothing is written
  // after it.
  std::optional<std::string> journal_error;

  // The first hook records journal calls; the second creates a folder and appends every folder it
  // had to make, outermost first.
  ProfileStepHooks hooks() {
    return {
        [this](std::string_view kind, const fs::path& file) -> Status {
          if (journal_error) return fail(*journal_error);
          journal.emplace_back(std::string(kind), file);
          return {};
        },
        [](const fs::path& folder, std::vector<fs::path>& created) -> Status {
          std::vector<fs::path> missing;
          std::error_code error;
          // Walks up from the target while nothing exists there, using symlink_status so a
          // dangling link counts as present. It stops at the root, whose parent is itself. For
          // /H/.config/fish/conf.d with only /H present, missing becomes /H/.config,
          // /H/.config/fish, /H/.config/fish/conf.d.
          for (fs::path p = folder; !p.empty() && !fs::exists(fs::symlink_status(p, error)); p = p.parent_path()) {
            missing.insert(missing.begin(), p);
            if (p == p.parent_path()) break;
          }
          fs::create_directories(folder, error);
          if (error) return fail("cannot create " + display(folder) + ": " + error.message());
          // Reported only after creation succeeds, so a failed hook adds nothing to created.
          created.insert(created.end(), missing.begin(), missing.end());
          return {};
        },
    };
  }
};

Env env_for(const TempHome& home, std::optional<std::string> shell) {
  Env env;
  env.home_dir = home.path();
  env.data_dir = home.path() / ".local/share";
  env.shell = std::move(shell);
  return env;
}

struct FileId {
  ino_t inode;
  timespec mtime;
};
// Inode and modification time together reveal a rewrite by rename or in place.
FileId file_id(const fs::path& path) {
  struct stat st {};
  // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mtim};
}

// ---- block removal ----

struct RemovalCase {
  const char* name;
  std::string text;
  std::string expected;
};

// A block is the exact begin marker line, one export line in the appended or the front form, and
// the exact end marker line. Removing it also takes one line break before it, so "a\n\n" plus a
// block gives "a\n". A block that becomes whole once an inner one is cut is removed too.
TEST(RemovePathBlocksTest, Table) {
  const std::string b = "# >>> drovik >>>\n";
  const std::string e = "# <<< drovik <<<\n";
  const RemovalCase cases[] = {
      {"empty", "", ""},
      {"only the block", kLF, ""},
      {"only the block, CRLF", kCRLF, ""},
      {"block without final newline", b + "export PATH=\"$PATH:/x\"\n# <<< drovik <<<", ""},
      {"after text without newline", "a\n" + kLF, "a"},
      {"after text with newline", "a\n\n" + kLF, "a\n"},
      {"after CRLF text", "a\r\nb\r\n" + kCRLF, "a\r\nb"},
      {"in the middle keeps lines apart", "a\n" + kLF + "b\n", "a\nb\n"},
      {"in the middle, CRLF", "a\r\n" + kCRLF + "b", "a\r\nb"},
      {"at the start with more text", kLF + "a\n", "a\n"},
      {"two blocks", "a\n" + kLF + "b\n" + kLF, "a\nb"},
      {"folder in front", "a\n" + b + "export PATH=\"/x:$PATH\"\n" + e, "a"},
      {"shortest front form", b + "export PATH=\":$PATH\"\n" + e, ""},
      {"shortest appended form", b + "export PATH=\"$PATH:\"\n" + e, ""},
      {"joined by a cut", b + kLF + "export PATH=\"$PATH:/y\"\n" + e, ""},
      // Look-alikes stay, byte for byte.
      {"marker with trailing space", "# >>> drovik >>> \nexport PATH=\"$PATH:/x\"\n" + e,
       "# >>> drovik >>> \nexport PATH=\"$PATH:/x\"\n" + e},
      {"other middle line", b + "echo hi\n" + e, b + "echo hi\n" + e},
      {"middle line without quote", b + "export PATH=$PATH:/x\n" + e, b + "export PATH=$PATH:/x\n" + e},
      {"missing end marker", b + "export PATH=\"$PATH:/x\"\n", b + "export PATH=\"$PATH:/x\"\n"},
      {"extra line inside", b + "export PATH=\"$PATH:/x\"\n\n" + e, b + "export PATH=\"$PATH:/x\"\n\n" + e},
      {"indented marker", "  " + b + "export PATH=\"$PATH:/x\"\n" + e, "  " + b + "export PATH=\"$PATH:/x\"\n" + e},
      {"lone end marker", e + "a", e + "a"},
  };
  // The case name is printed because the texts alone are hard to tell apart.
  for (const auto& c : cases) {
    EXPECT_EQ(remove_path_blocks(c.text), c.expected) << c.name;
  }
}

// ---- the writer ----

struct WriterCase {
  const char* name;
  std::optional<std::string> before;  // none: no file
  std::string after;
};

// The writer strips old blocks, then adds one line break in the file's own style (or two if the
// text already ends with one) and appends the block. For "a\r" the lone \r does not end the line,
// so \r\n is added. The journal gets one profile entry, and created names .bashrc only when the
// file was new.
TEST(ProfileStepTest, WriterTable) {
  const std::string b = "# >>> drovik >>>\n";
  const std::string e = "# <<< drovik <<<\n";
  const WriterCase cases[] = {
      {"no file", std::nullopt, kLF},
      {"empty file", "", kLF},
      {"no final newline", "alias ll='ls -l'", "alias ll='ls -l'\n" + kLF},
      {"final newline", "alias ll='ls -l'\n", "alias ll='ls -l'\n\n" + kLF},
      // The separator follows the file; the block's own lines end in "\n" so that no
      // "\r" reaches PATH.
      {"CRLF", "a\r\nb\r\n", "a\r\nb\r\n\r\n" + kLF},
      {"CRLF without final newline", "a\r\nb", "a\r\nb\r\n" + kLF},
      {"CRLF block replaced", "a\r\nb\r\n" + kCRLF, "a\r\nb\r\n" + kLF},
      {"lone CR at the end", "a\r", "a\r\r\n" + kLF},
      {"block in the middle moves to the end", "a\n" + kLF + "b\n", "a\nb\n\n" + kLF},
      {"block already at the end", "a\n" + kLF, "a\n" + kLF},
      {"front form replaced", "a\n" + b + "export PATH=\"/old:$PATH\"\n" + e, "a\n" + kLF},
      {"look-alike kept", "# >>> drovik >>> \n", "# >>> drovik >>> \n\n" + kLF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    Env env = env_for(home, "/bin/bash");
    fs::path bashrc = home.path() / ".bashrc";
    if (c.before) home.write(".bashrc", *c.before);
    Recorder recorder;
    std::vector<fs::path> created;
    // The login PATH lacks /h/.local/bin, so every case must write.
    auto result = profile_step(env, "/h/.local/bin", "/usr/bin:/bin", created, recorder.hooks());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, std::optional<std::string>(bashrc.string()));
    EXPECT_EQ(read_file(bashrc), c.after);
    ASSERT_EQ(recorder.journal.size(), 1u);
    EXPECT_EQ(recorder.journal[0].first, "profile");
    EXPECT_EQ(recorder.journal[0].second, bashrc);
    EXPECT_EQ(created, c.before ? std::vector<fs::path>{} : std::vector<fs::path>{bashrc});
    // The writer's inverse gives back the text without blocks.
    EXPECT_EQ(remove_path_blocks(c.after), remove_path_blocks(c.before.value_or("")));
  }
}

// Shells are told apart by base name, so "zsh" and "/usr/bin/zsh" pick the same file, while zsh5,
// sh, tcsh, empty and unset fail with the same manual-setup message. Fish uses its own conf.d file
// and kind.
TEST(ProfileStepTest, FileAndKindPerShell) {
  struct Case {
    std::optional<std::string> shell;
    std::string file;  // relative to home; empty: the step fails
    std::string kind;
  };
  const Case cases[] = {
      {"/usr/bin/zsh", ".zshenv", "profile"},
      {"zsh", ".zshenv", "profile"},
      {"/bin/bash", ".bashrc", "profile"},
      {"/usr/local/bin/fish", ".config/fish/conf.d/drovik.fish", "fish"},
      {"/bin/sh", "", ""},
      {"/usr/bin/tcsh", "", ""},
      {"/usr/bin/zsh5", "", ""},
      {"", "", ""},
      {std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell.value_or("(unset)"));
    TempHome home;
    Recorder recorder;
    std::vector<fs::path> created;
    fs::path link_dir = home.path() / ".local/bin";
    auto result = profile_step(env_for(home, c.shell), link_dir, "/usr/bin:/bin", created, recorder.hooks());
    if (c.file.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(),
                link_dir.string() + ": not on PATH for new terminals; add it to your shell's profile manually");
      EXPECT_TRUE(recorder.journal.empty());
      EXPECT_TRUE(created.empty());
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    fs::path file = home.path() / c.file;
    // result holds an optional path, so it is dereferenced twice.
    EXPECT_EQ(**result, file.string());
    ASSERT_EQ(recorder.journal.size(), 1u);
    EXPECT_EQ(recorder.journal[0].first, c.kind);
  }
}

// The fish file quotes the folder in single quotes, escaping ' and \. For instance, /h/it's\bin
// becomes '/h/it\'s\\bin'. Every missing folder is listed outermost first, then the file itself.
TEST(ProfileStepTest, FishFileCreatedWithItsFolders) {
  TempHome home;
  Recorder recorder;
  std::vector<fs::path> created;
  auto result = profile_step(env_for(home, "/usr/bin/fish"), "/h/it's\\bin", std::nullopt, created, recorder.hooks());
  ASSERT_TRUE(result.has_value()) << result.error();
  fs::path file = home.path() / ".config/fish/conf.d/drovik.fish";
  EXPECT_EQ(read_file(file),
            "# >>> drovik >>>\nfish_add_path --global --path --append '/h/it\\'s\\\\bin'\n# <<< drovik <<<\n");
  EXPECT_EQ(created, (std::vector<fs::path>{home.path() / ".config", home.path() / ".config/fish",
                                            home.path() / ".config/fish/conf.d", file}));
}

// A fish file that begins with the begin marker is taken as the step's own and replaced whole. Any
// other content is refused without a journal entry, and since the file already existed, created
// stays empty.
TEST(ProfileStepTest, FishFileOfOursIsReplacedTheUsersIsLeftAlone) {
  TempHome home;
  Recorder recorder;
  std::vector<fs::path> created;
  fs::path file = home.write(".config/fish/conf.d/drovik.fish", "# >>> drovik >>>\nold stuff\n");
  auto ours = profile_step(env_for(home, "fish"), "/h/bin", std::nullopt, created, recorder.hooks());
  ASSERT_TRUE(ours.has_value()) << ours.error();
  EXPECT_EQ(read_file(file), fish_file("/h/bin"));
  EXPECT_TRUE(created.empty());

  home.write(".config/fish/conf.d/drovik.fish", "set -x PATH $PATH /mine\n");
  recorder.journal.clear();
  auto users = profile_step(env_for(home, "fish"), "/h/bin", std::nullopt, created, recorder.hooks());
  ASSERT_FALSE(users.has_value());
  EXPECT_EQ(users.error(), file.string() + ": not written by Drovik, left alone");
  EXPECT_EQ(read_file(file), "set -x PATH $PATH /mine\n");
  EXPECT_TRUE(recorder.journal.empty());
}

TEST(ProfileStepTest, EscapesTheFolderInTheExportLine) {
  TempHome home;
  Recorder recorder;
  std::vector<fs::path> created;
  ASSERT_TRUE(profile_step(env_for(home, "bash"), "/h/a\"b$c\\d`e f", std::nullopt, created, recorder.hooks()));
  EXPECT_EQ(read_file(home.path() / ".bashrc"),
            "# >>> drovik >>>\nexport PATH=\"$PATH:/h/a\\\"b\\$c\\\\d\\`e f\"\n# <<< drovik <<<\n");
  // And the block comes off again.
  EXPECT_EQ(remove_path_blocks(read_file(home.path() / ".bashrc")), "");
}

// When the login PATH already holds the link dir, with or without a trailing slash, the step
// returns no file and touches neither disk, journal nor created.
TEST(ProfileStepTest, LinkDirOnTheLoginPathChangesNothing) {
  TempHome home;
  Recorder recorder;
  std::vector<fs::path> created;
  for (std::string login : {"/usr/bin:/h/.local/bin", "/h/.local/bin/:/bin"}) {
    auto result = profile_step(env_for(home, "/bin/bash"), "/h/.local/bin", login, created, recorder.hooks());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, std::nullopt);
  }
  EXPECT_FALSE(fs::exists(home.path() / ".bashrc"));
  EXPECT_TRUE(recorder.journal.empty());
  EXPECT_TRUE(created.empty());
}

// The second run finds the block already in place and skips the write, so the inode and
// modification time stay the same.
TEST(ProfileStepTest, SecondRunWritesNothing) {
  TempHome home;
  fs::path bashrc = home.write(".bashrc", "a\r\nb");
  Recorder recorder;
  std::vector<fs::path> created;
  ASSERT_TRUE(profile_step(env_for(home, "bash"), "/h/bin", std::nullopt, created, recorder.hooks()));
  FileId first = file_id(bashrc);
  ASSERT_TRUE(profile_step(env_for(home, "bash"), "/h/bin", std::nullopt, created, recorder.hooks()));
  FileId second = file_id(bashrc);
  EXPECT_EQ(first.inode, second.inode);
  EXPECT_EQ(first.mtime.tv_sec, second.mtime.tv_sec);
  EXPECT_EQ(first.mtime.tv_nsec, second.mtime.tv_nsec);
  EXPECT_EQ(recorder.journal.size(), 2u);  // recorded each time; the write is what is skipped
}

// The journal entry comes before the write, so when it fails its error is returned and the profile
// keeps its text.
TEST(ProfileStepTest, JournalFailureLeavesTheFileAlone) {
  TempHome home;
  fs::path bashrc = home.write(".bashrc", "mine\n");
  Recorder recorder;
  recorder.journal_error = "cannot write /h/.config/drovik/desktop.json: Permission denied";
  std::vector<fs::path> created;
  auto result = profile_step(env_for(home, "bash"), "/h/bin", std::nullopt, created, recorder.hooks());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), *recorder.journal_error);
  EXPECT_EQ(read_file(bashrc), "mine\n");
}

// A lone 0xe9 byte is not valid UTF-8, so the file is refused unread and unchanged. An unreadable
// file is refused with the system error. The shared recorder's empty journal shows that neither
// call recorded anything.
TEST(ProfileStepTest, UnreadableAndNonUtf8ProfilesAreLeftAlone) {
  TempHome home;
  Recorder recorder;
  std::vector<fs::path> created;
  fs::path bashrc = home.write(".bashrc", "caf\xe9\n");
  auto not_text = profile_step(env_for(home, "bash"), "/h/bin", std::nullopt, created, recorder.hooks());
  ASSERT_FALSE(not_text.has_value());
  EXPECT_EQ(not_text.error(), bashrc.string() + " is not UTF-8 text, left alone");
  EXPECT_EQ(read_file(bashrc), "caf\xe9\n");

  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  home.write(".bashrc", "mine\n");
  ASSERT_EQ(::chmod(bashrc.c_str(), 0), 0);
  auto unreadable = profile_step(env_for(home, "bash"), "/h/bin", std::nullopt, created, recorder.hooks());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), "cannot read " + bashrc.string() + ": Permission denied");
  EXPECT_TRUE(recorder.journal.empty());
}

// Writing goes through the link: the link and its relative target text stay, the target gets the
// block, and its 0640 mode is kept.
TEST(ProfileStepTest, SymlinkedProfileKeepsItsLinkAndTheTargetsMode) {
  TempHome home;
  fs::path target = home.write("dotfiles/bashrc", "mine\n");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  fs::path bashrc = home.path() / ".bashrc";
  fs::create_symlink("dotfiles/bashrc", bashrc);
  Recorder recorder;
  std::vector<fs::path> created;
  ASSERT_TRUE(profile_step(env_for(home, "bash"), "/h/.local/bin", std::nullopt, created, recorder.hooks()));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(bashrc)));
  EXPECT_EQ(fs::read_symlink(bashrc), "dotfiles/bashrc");
  EXPECT_EQ(read_file(target), "mine\n\n" + kLF);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(created.empty());
}

// Even for a bash shell, the files to clean include the zsh ones, in this fixed order.
TEST(ProfileStepTest, FilesToClean) {
  TempHome home;
  Env env = env_for(home, "bash");
  std::vector<fs::path> expected;
  for (const char* name : {".zshenv", ".zprofile", ".bash_profile", ".bash_login", ".profile", ".bashrc"}) {
    expected.push_back(home.path() / name);
  }
  EXPECT_EQ(profile_files_to_clean(env), expected);
}

// ---- the round trip over generated profiles ----

// A profile text built from lines that look like a user's, lines that look like
// ours but are not, and whole blocks, with either line ending.
std::string generated_profile(std::mt19937& random) {
  // Mixes user lines, look-alikes that must survive (a trailing space, a leading space, an
  // unquoted export, another tool's marker), a non-ASCII line and stray carriage returns.
  static const std::vector<std::string> lines = {
      "",
      "alias ll='ls -l'",
      "export PATH=\"$PATH:/opt/x\"",
      "export PATH=\"/opt/y:$PATH\"",
      "# >>> drovik >>>",
      "# <<< drovik <<<",
      "# >>> drovik >>> ",
      " # <<< drovik <<<",
      "# >>> conda initialize >>>",
      "export PATH=$PATH:/z",
      "export PATH=\"",
      "caf\xc3\xa9 \"$HOME\"",
      "\r",
      "x\r",
  };
  // Up to 12 pieces; about one in five is a whole block in one of the two export forms.
  std::uniform_int_distribution<int> count(0, 12);
  std::uniform_int_distribution<std::size_t> pick(0, lines.size() - 1);
  std::bernoulli_distribution coin(0.5);
  std::bernoulli_distribution sometimes(0.2);
  const bool crlf = coin(random);
  const std::string nl = crlf ? "\r\n" : "\n";
  std::string text;
  int n = count(random);
  for (int i = 0; i < n; ++i) {
    if (sometimes(random)) {
      text += "# >>> drovik >>>" + nl + (coin(random) ? "export PATH=\"$PATH:/old/bin\"" : "export PATH=\"/p:$PATH\"") +
              nl + "# <<< drovik <<<";
    } else {
      text += lines[pick(random)];
    }
    // Pieces are joined by the file's line ending, but one time in five by the other style, so
    // endings mix. The last piece sometimes gets no line break at all.
    if (i + 1 < n || coin(random)) text += sometimes(random) ? (crlf ? "\n" : "\r\n") : nl;
  }
  return text;
}

TEST(ProfileRoundTripTest, GeneratedProfiles) {
  // A fixed seed makes every run generate the same 20000 texts.
  std::mt19937 random(20261215);
  const fs::path dir = "/home/u/.local/bin";
  int with_blocks = 0, with_look_alikes_only = 0, crlf = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string original = generated_profile(random);
    SCOPED_TRACE(::testing::PrintToString(original));
    std::string once = remove_path_blocks(original);
    // Removal is idempotent: a second pass finds no block left.
    ASSERT_EQ(remove_path_blocks(once), once);

    std::string written = profile_with_block(original, dir);
    // The block ends the file, and writing again changes nothing.
    ASSERT_TRUE(written.ends_with(sh_block(dir)));
    ASSERT_EQ(profile_with_block(written, dir), written);
    // Writing then removing gives back the text without its old blocks, byte for
    // byte (so a text that had none comes back exactly).
    ASSERT_EQ(remove_path_blocks(written), once);

    // Counts texts that had blocks, texts that only contained look-alikes, and texts with any
    // CRLF.
    with_blocks += once != original;
    with_look_alikes_only += once == original && original.find("drovik") != std::string::npos;
    crlf += original.find("\r\n") != std::string::npos;
  }
  // The generator reaches every kind of text.
  EXPECT_GT(with_blocks, 1000);
  EXPECT_GT(with_look_alikes_only, 1000);
  EXPECT_GT(crlf, 1000);
}

}  // namespace
}  // namespace drovik
