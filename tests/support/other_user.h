#pragma once
// Runs a piece of a test in a forked child under another user id, so that file
// permissions and the user database behave as they do for an ordinary user even
// when the tests themselves run as root.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace drovik::testing {

// A user id that no user database entry names.
inline constexpr uid_t kUnlistedUid = 54321;
// The conventional unprivileged "nobody".
inline constexpr uid_t kNobodyUid = 65534;

// Whether run_as_user can switch users here (the tests run as root).
bool can_switch_user();

// Runs `body` in a child process under `uid` (and the same group id) and returns
// the text it produced; none when the child could not switch or did not finish.
std::optional<std::string> run_as_user(uid_t uid, const std::function<std::string()>& body);

// Lets every user read and pass through the folder `path` (a test's temporary
// home is private to its creator), so a child under another uid can reach it.
void open_for_others(const std::string& path);

}  // namespace drovik::testing
