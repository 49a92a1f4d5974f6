// The sign-in group of the `drovik` stand-in: `login --browser [--signup]`
// through the local service's page, and `logout`.
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "devkit/drovik_tool.h"
#include "devkit/enrollment.h"
#include "devkit/http.h"
#include "platform/process.h"

namespace drovik::devkit::tool {

// Signs the command line in through the service's browser flow and signs it out. cmd_login starts
// a session, then either fills the service page itself when DROVIK_DEVKIT_SIGNIN is auto or opens
// the URL with xdg-open, and polls until the session reports complete; the token, addresses and
// default org and workspace are then merged into the config. cmd_logout tells the service when it
// can and always drops the token locally.
int cmd_login(const Env& env, const Command& cmd) {
  auto base = api_base(env);
  if (!base) return error(base.error());
  bool signup = cmd.has("--signup");
  auto session = call(*base, "/v1/cli/sessions", {{"signup", signup}}, "");
  if (!session) return error("cannot start a sign-in: " + session.error());
  std::string url = field(*session, "url", "");
  std::string id = field(*session, "sessionId", "");
  std::string poll_token = field(*session, "pollToken", "");
  say(std::string(signup ? "Opening the sign-up page" : "Opening the sign-in page") + " in your browser: " + url);

  if (env_value("DROVIK_DEVKIT_SIGNIN") == "auto") {
    // Fill in the page the way a person would: fetch it, then post its form.
    auto page_path = url.substr(url.find('/', url.find("://") + 3));
    auto page = http_get(*base, page_path, "");
    if (!page || page->status != 200) return error("the sign-in page did not load");
    std::string email = env_value("DROVIK_DEVKIT_SIGNIN_EMAIL").value_or("dev@drovik.test");
    std::string form = "session=" + url_encode(id) + "&email=" + url_encode(email);
    if (signup) {
      form += "&organization=" + url_encode(env_value("DROVIK_DEVKIT_SIGNUP_ORG").value_or("Demo Lab")) +
              "&workspace=" + url_encode(env_value("DROVIK_DEVKIT_SIGNUP_WORKSPACE").value_or("First Runs"));
    }
    // The form goes to /signup or /signin to match the session kind; only a 200 counts as
    // accepted.
    auto posted = http_post_form(*base, signup ? "/signup" : "/signin", form);
    if (!posted || posted->status != 200) return error("the sign-in page did not accept the form");
  } else {
    SpawnOptions opener;
    opener.program = "xdg-open";
    opener.args = {url};
    opener.pipe_stdout = false;
    opener.pipe_stderr = false;
    // A demo run in a throwaway HOME still opens the user's usual browser.
    if (auto home = env_value("DROVIK_DEVKIT_BROWSER_HOME"); home && !home->empty())
      opener.extra_env.emplace_back("HOME", *home);
    if (auto child = spawn_process(opener); !child) {
      say("Could not open a browser (" + child.error() + "). Open this address yourself: " + url);
    } else {
      // Reaped when it ends so it does not linger as a zombie while we wait.
      std::thread([pid = child->pid] { waitpid(pid, nullptr, 0); }).detach();
    }
  }
  say("Waiting for the browser to finish…");
  Json done;
  // 1200 polls 500 ms apart make the 10-minute limit; a failed poll ends the wait at once instead
  // of retrying.
  for (int i = 0; i < 1200; ++i) {
    auto poll = call(*base, "/v1/cli/sessions/poll", {{"sessionId", id}, {"pollToken", poll_token}}, "");
    if (!poll) return error("the sign-in did not finish: " + poll.error());
    if (field(*poll, "status", "") == "complete") {
      done = *poll;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (done.is_null()) return error("the sign-in was not finished within 10 minutes");

  auto config = read_config(env);
  Json c = config ? *config : Json::object();
  // Existing config keys are kept; fields missing from the answer become empty strings, and appUrl
  // falls back to the API base.
  c["token"] = field(done, "token", "");
  c["apiUrl"] = *base;
  c["appUrl"] = field(done, "appUrl", *base);
  c["orgSlug"] = field(done, "orgSlug", "");
  c["workspaceSlug"] = field(done, "workspaceSlug", "");
  c["email"] = field(done, "email", "");
  if (auto w = write_config(env, c); !w) return error(w.error());
  say("Signed in as " + field(done, "email", std::string("?")) + ". Organization " + c["orgSlug"].get<std::string>() +
      ", workspace " + c["workspaceSlug"].get<std::string>() + ".");
  return 0;
}

int cmd_logout(const Env& env) {
  auto config = read_config(env);
  if (!config) return error(config.error());
  if (!config->contains("token")) {
    say("Not signed in.");
    return 0;
  }
  // The service is told only when an API base is found and the token is a string; its answer is
  // ignored, so signing out still clears the token when the service is unreachable.
  if (auto base = api_base(env); base && (*config)["token"].is_string())
    call(*base, "/v1/cli/logout", Json::object(), (*config)["token"].get<std::string>());
  config->erase("token");
  if (auto w = write_config(env, *config); !w) return error(w.error());
  say("Signed out.");
  return 0;
}

}  // namespace drovik::devkit::tool
