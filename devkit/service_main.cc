// drovik-devkit-service: a development stand-in for the Drovik service on one
// loopback port. It serves the API routes the desktop app and the stand-in
// tools call, the browser sign-in and sign-up pages, the web-app pages the app
// opens, run ingest for the collector, and a signed update feed.
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <thread>
#include <mutex>

#include "devkit/common.h"
#include "devkit/service_pages.h"
#include "records/env.h"
#include "records/text.h"

namespace drovik::devkit {
namespace {

constexpr const char* kHelp = R"(drovik-devkit-service - DEVELOPMENT STAND-IN for the Drovik service (not the real service)

Usage: drovik-devkit-service [--port N] [--token T] [--update-version V]
                             [--update-artifact FILE] [--key-dir DIR]

Listens on 127.0.0.1 (port 0 or no --port: a free one) and prints the
addresses to use, one NAME=value line each, then serves until SIGINT/SIGTERM:
  DROVIK_API_URL, DROVIK_APP_URL, DROVIK_UPDATE_MANIFEST, DROVIK_UPDATE_PUBKEY,
  DROVIK_DEVKIT_TOKEN (a signed-in token for dev@drovik.test, or --token's value)

--update-version V     the version the update feed offers (default 2.1.6;
                       "none" offers the running 2.1.5, so no update)
--update-artifact FILE the file the feed offers (default: a small placeholder)
--key-dir DIR          the minisign key pair that signs it (default: devkit/keys)
--update-mode MODE     what the feed serves (also POST /updater/mode with the
                       mode as the body, or DROVIK_DEVKIT_UPDATE_MODE):
                         good          the signed file (default)
                         tampered      the file with one byte changed
                         other-key     a signature by another key
                         old-signature an older release (2.1.4) with its own
                                       valid signature, offered as the new version
                         no-platform   a manifest without a linux-x86_64 entry
                         bad-date      a manifest whose pub_date does not parse
)";

// The update modes accepted from --update-mode, from DROVIK_DEVKIT_UPDATE_MODE and from POST
// /updater/mode.
const std::set<std::string> kUpdateModes = {"good", "tampered", "other-key", "old-signature", "no-platform", "bad-date"};

struct Workspace {
  std::string id, slug, name;
};
// Membership decides which organizations a user sees, lists workspaces of and may enroll machines
// into.
struct Org {
  std::string id, slug, name;
  std::vector<Workspace> workspaces;
  std::set<std::string> members;  // e-mails
};
// One browser sign-in started by the tool: pending until the form is posted, then holding the new
// token and the chosen organization and workspace until the tool's poll collects them.
struct SignIn {
  std::string poll_token;
  bool signup = false;
  bool complete = false;
  std::string token, email, org, workspace;
  std::chrono::steady_clock::time_point created;
};
// A machine's enrollment. The collector presents device_token to ingest and to revoke; once
// revoked is set, nothing shown here clears it.
struct HostEnrollment {
  std::string id, agent_key, device_token, org, workspace, hostname, enrolled_at;
  std::vector<std::string> harnesses;
  bool revoked = false;
};
// One ingested run, kept for the workspace's Runs page; seq holds the number of events the post
// carried.
struct Run {
  std::string org, workspace, session_id, session_uuid, runtime, agent_key, at;
  int seq = 0;
};

// All service state. Handlers take mutex before reading or changing any of it, because httplib
// serves requests on several threads.
struct State {
  std::mutex mutex;
  std::map<std::string, Org> orgs;                 // by slug
  std::map<std::string, std::string> tokens;       // token -> e-mail
  std::map<std::string, SignIn> signins;           // by session id
  std::map<std::string, HostEnrollment> hosts;     // by id
  std::vector<Run> runs;
  // The service's own address, used to build every URL it hands out.
  std::string base;
  int counter = 0;

  // Each call raises counter, so ids made by one service process differ, and then appends a random
  // hex suffix.
  std::string next_id(const char* prefix) { return std::string(prefix) + std::to_string(++counter) + random_hex(3); }

  // Both organizations start with no members; join_seeds adds them.
  void seed() {
    orgs["acme"] = {"org_acme", "acme", "Acme Robotics",
                    {{"ws_platform", "platform", "Platform"}, {"ws_research", "research", "Research"}}, {}};
    orgs["side-lab"] = {"org_sidelab", "side-lab", "Side Lab", {{"ws_sandbox", "sandbox", "Sandbox"}}, {}};
  }

  // Any e-mail may sign in; it joins the two seeded organizations.
  void join_seeds(const std::string& email) {
    orgs["acme"].members.insert(email);
    orgs["side-lab"].members.insert(email);
  }

  // Lowercases ASCII letters and digits and turns each run of other characters into one '-',
  // dropping leading and trailing ones, so "Acme Robotics!" gives "acme-robotics"; a name with no
  // ASCII letter or digit gives "org". The result is then cut to 48 characters.
  std::string slug_for(const std::string& name) {
    std::string slug;
    for (char c : name) {
      if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 128)
        slug += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      else if (!slug.empty() && slug.back() != '-')
        slug += '-';
    }
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    if (slug.empty()) slug = "org";
    slug = slug.substr(0, 48);
    return slug;
  }
};

// Every JSON reply goes through here with its status.
void reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}
// Errors share one shape: {"error": {"code": ..., "message": ...}}.
void reply_error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  reply(res, status, {{"error", {{"code", code}, {"message", message}}}});
}

// Only an exact, case-sensitive "Bearer " prefix counts; anything else yields an empty token,
// which user_of and host_of both reject.
std::string bearer(const httplib::Request& req) {
  auto h = req.get_header_value("Authorization");
  return h.starts_with("Bearer ") ? h.substr(7) : std::string();
}

// For a body that is not a JSON object it has already answered 400, so callers just return.
std::optional<Json> json_body(const httplib::Request& req, httplib::Response& res) {
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    reply_error(res, 400, "bad_request", "expected a JSON object");
    return std::nullopt;
  }
  return body;
}

std::string base64(std::string_view bytes) {
  // The encoded length counts the terminating NUL, which the resize below removes.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

struct UpdateFeed {
  std::string version;
  fs::path artifact;
  std::string signature;        // base64 of the whole .minisig file
  std::string pubkey;           // base64 of the whole .pub file
  std::string other_signature;  // the same file signed by a key the app does not know
  fs::path old_artifact;        // an older release with its own valid signature
  std::string old_signature;
};

Result<std::string> sign_file(const fs::path& file, const fs::path& key, const std::string& version,
                              const fs::path& work_dir, const std::string& tag) {
  // The tag keeps the signatures made with different keys from writing to the same .minisig file.
  fs::path sig = work_dir / (file.filename().string() + "." + tag + ".minisig");
  // The version in the trusted comment ties the signature to one release.
  auto signed_ = run_bounded("minisign", {"-S", "-s", key.string(), "-m", file.string(), "-x", sig.string(), "-t",
                                          "file:" + file.filename().string() + "\tversion:" + version},
                             120000);
  // A non-zero exit from minisign fails the signing and carries its error output.
  if (signed_.code != 0) return fail("minisign could not sign the update: " + signed_.err);
  auto sig_text = read_text(sig);
  if (!sig_text) return fail(sig_text.error());
  // The whole .minisig file, comment lines included, is returned as base64.
  return base64(*sig_text);
}

// Makes everything the feed can serve, in this order: the artifact (the given file or a generated
// placeholder), its signature with the devkit key, the devkit public key, a new key pair and its
// signature of the same artifact, and an older 2.1.4 artifact signed with the devkit key. Any
// failing step fails the whole feed.
Result<UpdateFeed> prepare_update(const std::string& version, const std::optional<fs::path>& artifact_arg,
                                  const fs::path& key_dir, const fs::path& work_dir) {
  UpdateFeed feed;
  feed.version = version;
  if (artifact_arg) {
    feed.artifact = *artifact_arg;
  } else {
    feed.artifact = work_dir / ("drovik-desktop_" + version + "_amd64.AppImage");
    // The placeholder is a short shell script that names the offered version, written with owner
    // permissions only.
    std::string content = "#!/bin/sh\necho 'Drovik desktop " + version + " (development stand-in update)'\n";
    if (auto w = write_text_atomic(feed.artifact, content, fs::perms::owner_all); !w) return fail(w.error());
  }
  auto signature = sign_file(feed.artifact, key_dir / "devkit-update.key", version, work_dir, "devkit");
  if (!signature) return fail(signature.error());
  feed.signature = *signature;
  auto pub = read_text(key_dir / "devkit-update.pub");
  if (!pub) return fail(pub.error());
  feed.pubkey = base64(*pub);

  // A key made now, which no app trusts.
  fs::path other_key = work_dir / "other.key";
  // -W makes the key without a password so no prompt blocks, and -f overwrites a pair already in
  // the folder.
  auto made = run_bounded("minisign", {"-G", "-W", "-f", "-p", (work_dir / "other.pub").string(), "-s",
                                       other_key.string()},
                          15000);
  if (made.code != 0) return fail("minisign could not make a key: " + made.err);
  auto other = sign_file(feed.artifact, other_key, version, work_dir, "other");
  if (!other) return fail(other.error());
  feed.other_signature = *other;

  feed.old_artifact = work_dir / "drovik-desktop_2.1.4_amd64.AppImage";
  if (auto w = write_text_atomic(feed.old_artifact, "#!/bin/sh\necho 'Drovik desktop 2.1.4'\n", fs::perms::owner_all); !w) {
    return fail(w.error());
  }
  // Signed with the devkit key, so the signature verifies, while its trusted comment names 2.1.4
  // rather than the offered version.
  auto old = sign_file(feed.old_artifact, key_dir / "devkit-update.key", "2.1.4", work_dir, "devkit");
  if (!old) return fail(old.error());
  feed.old_signature = *old;
  return feed;
}

// Reads the options, binds the port, prepares the feed and the dev token, registers every route,
// prints the NAME=value lines, and then serves until SIGINT or SIGTERM arrives.
int serve(int argc, char** argv) {
  int port = 0;
  std::string extra_token;
  std::string update_version = "2.1.6";
  std::optional<fs::path> artifact;
  fs::path key_dir = DROVIK_DEVKIT_KEY_DIR;
  // The environment's mode is only the default; --update-mode overrides it.
  std::string update_mode = std::getenv("DROVIK_DEVKIT_UPDATE_MODE") ? std::getenv("DROVIK_DEVKIT_UPDATE_MODE") : "good";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option given without a value ends the process with status 2 at once.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kHelp;
      return 0;
    } else if (a == "--port") port = std::atoi(next().c_str());
    else if (a == "--token") extra_token = next();
    else if (a == "--update-version") update_version = next();
    else if (a == "--update-artifact") artifact = next();
    else if (a == "--key-dir") key_dir = next();
    else if (a == "--update-mode") update_mode = next();
    else {
      std::cerr << "unknown option " << a << "\n" << kHelp;
      return 2;
    }
  }
  // "none" offers the running app version, so the feed has nothing newer.
  if (update_version == "none") update_version = std::string(kAppVersion);
  // Checked after all options are read, so an unknown mode from the environment is refused as
  // well.
  if (!kUpdateModes.contains(update_mode)) {
    std::cerr << "unknown update mode " << update_mode << "\n" << kHelp;
    return 2;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Blocked before any thread starts, so the server's threads inherit the mask and both signals
  // stay pending for the sigwait below instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  State state;
  state.seed();
  httplib::Server server;
  // With a port, a failed bind_to_port maps to -1; without one, bind_to_any_port returns the
  // chosen port or -1, so bound <= 0 covers both failures.
  int bound = port > 0 ? (server.bind_to_port("127.0.0.1", port) ? port : -1) : server.bind_to_any_port("127.0.0.1");
  if (bound <= 0) {
    std::cerr << "drovik-devkit-service: cannot listen on 127.0.0.1:" << port << std::endl;
    return 1;
  }
  state.base = "http://127.0.0.1:" + std::to_string(bound);

  // mkdtemp replaces the XXXXXX in place, hence the writable buffer of the string.
  std::string work_template = (fs::temp_directory_path() / "drovik-devkit-service-XXXXXX").string();
  if (!mkdtemp(work_template.data())) {
    std::cerr << "drovik-devkit-service: cannot make a temporary folder" << std::endl;
    return 1;
  }
  fs::path work_dir = work_template;
  auto feed = prepare_update(update_version, artifact, key_dir, work_dir);
  // A failed feed does not stop the service: feed stays an error, and the feed routes answer 503
  // or 404.
  if (!feed) std::cerr << "drovik-devkit-service: " << feed.error() << "; the update feed answers 503" << std::endl;

  std::string dev_token = extra_token.empty() ? "dvk_" + random_hex(24) : extra_token;
  state.tokens[dev_token] = "dev@drovik.test";
  state.join_seeds("dev@drovik.test");

  // Maps the request's bearer to an e-mail, and an empty bearer never matches. It takes no lock,
  // so callers must already hold state.mutex.
  auto user_of = [&](const httplib::Request& req) -> std::optional<std::string> {
    auto it = state.tokens.find(bearer(req));
    if (it == state.tokens.end() || bearer(req).empty()) return std::nullopt;
    return it->second;
  };

  // ---- update feed (registered first: its paths would match the page routes)
  auto current_mode = [&] {
    // Read under the lock because POST /updater/mode can change update_mode from another thread.
    std::lock_guard lock(state.mutex);
    return update_mode;
  };
  server.Post("/updater/mode", [&](const httplib::Request& req, httplib::Response& res) {
    // The body must be exactly a mode name, such as "tampered", with no trailing newline.
    if (!kUpdateModes.contains(req.body)) return reply_error(res, 400, "bad_mode", "unknown update mode");
    std::lock_guard lock(state.mutex);
    update_mode = req.body;
    res.set_content(update_mode, "text/plain");
  });
  server.Get("/updater/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    if (!feed) return reply_error(res, 503, "unavailable", "the update feed could not be signed");
    std::string mode = current_mode();
    // old-signature offers the 2.1.4 file; every other mode offers the artifact.
    std::string file = (mode == "old-signature" ? feed->old_artifact : feed->artifact).filename().string();
    // other-key takes the throwaway key's signature and old-signature the old release's; every
    // other mode, tampered included, takes the devkit signature, and tampered changes the file's
    // bytes as it is served.
    std::string signature = mode == "other-key"       ? feed->other_signature
                            : mode == "old-signature" ? feed->old_signature
                                                      : feed->signature;
    Json entry = {{"url", state.base + "/updater/files/" + file}, {"signature", signature}};
    // The version is always feed->version, old-signature mode included; bad-date and no-platform
    // change only pub_date and the platform key.
    reply(res, 200,
          {{"version", feed->version},
           {"notes", "Development stand-in release " + feed->version + "."},
           {"pub_date", mode == "bad-date" ? std::string("last Tuesday") : now_iso()},
           {"platforms", {{mode == "no-platform" ? "darwin-aarch64" : "linux-x86_64", entry}}}});
  });
  server.Get(R"(/updater/files/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    if (!feed) return reply_error(res, 404, "not_found", "no such file");
    fs::path file;
    // Only the feed's two files are served, matched by exact file name.
    if (req.matches[1] == feed->artifact.filename().string()) file = feed->artifact;
    else if (req.matches[1] == feed->old_artifact.filename().string()) file = feed->old_artifact;
    else return reply_error(res, 404, "not_found", "no such file");
    std::error_code error;
    auto size = fs::file_size(file, error);
    if (error) return reply_error(res, 500, "io", error.message());
    // The mode is read once per request, so changing it during a download leaves a transfer
    // already under way as it began.
    bool tamper = current_mode() == "tampered";
    // Streamed from the file, so a large artifact is never held whole.
    auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
    // The stream is shared so it lives as long as the content provider, which httplib keeps and
    // calls after this handler has returned.
    res.set_content_provider(
        size, "application/octet-stream",
        [stream, size, tamper](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          // At most 256 KiB (1 << 18 bytes) are read per call, whatever length is asked for.
          std::vector<char> buffer(std::min<std::size_t>(length, 1 << 18));
          // Seeks on every call so each chunk starts at the offset httplib asks for.
          stream->seekg(static_cast<std::streamoff>(offset));
          stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
          std::size_t got = static_cast<std::size_t>(stream->gcount());
          // Reading nothing ends the transfer.
          if (got == 0) return false;
          // One byte in the middle of the file changes.
          std::size_t middle = size / 2;
          // The byte at size / 2 has its lowest bit flipped, and only in the chunk that contains
          // it: for a 1000-byte file read as one chunk from offset 0, buffer[500] changes.
          if (tamper && middle >= offset && middle < offset + got) buffer[middle - offset] ^= 0x01;
          return sink.write(buffer.data(), got);
        });
  });

  // ---- sign-in sessions of the command-line tool
  server.Post("/v1/cli/sessions", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = json_body(req, res);
    if (!body) return;
    std::lock_guard lock(state.mutex);
    // The session id goes into the page URL, while the poll token is returned only to the caller.
    std::string id = random_hex(12);
    SignIn s;
    s.poll_token = random_hex(24);
    s.signup = field(*body, "signup", false);
    s.created = std::chrono::steady_clock::now();
    state.signins[id] = s;
    // expiresIn 600 seconds matches the ten-minute limit the poll route enforces.
    reply(res, 200,
          {{"sessionId", id},
           {"pollToken", s.poll_token},
           {"url", state.base + (s.signup ? "/signup" : "/signin") + "?session=" + id},
           {"expiresIn", 600}});
  });
  server.Post("/v1/cli/sessions/poll", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = json_body(req, res);
    if (!body) return;
    std::lock_guard lock(state.mutex);
    auto it = state.signins.find(field(*body, "sessionId", ""));
    // Only the tool that started the session holds the poll token, so the
    // page's address alone never yields the credential.
    if (it == state.signins.end() || it->second.poll_token != field(*body, "pollToken", ""))
      return reply_error(res, 404, "not_found", "no such sign-in session");
    // Expiry is checked only when polling; an expired session is removed and answers 410.
    if (std::chrono::steady_clock::now() - it->second.created > std::chrono::minutes(10)) {
      state.signins.erase(it);
      return reply_error(res, 410, "expired", "the sign-in session expired");
    }
    // Until the form is posted, each poll answers pending.
    if (!it->second.complete) return reply(res, 200, {{"status", "pending"}});
    Json done = {{"status", "complete"},     {"token", it->second.token},
                 {"email", it->second.email}, {"orgSlug", it->second.org},
                 {"workspaceSlug", it->second.workspace}, {"apiUrl", state.base},
                 {"appUrl", state.base}};
    // Removed once delivered, so the token is handed out once and a later poll answers 404.
    state.signins.erase(it);
    reply(res, 200, done);
  });
  server.Post("/v1/cli/logout", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state.mutex);
    // Erases whatever token was sent, and answers 200 even for an unknown or missing one.
    state.tokens.erase(bearer(req));
    reply(res, 200, {{"signedOut", true}});
  });

  // ---- browser pages of the sign-in
  auto form_page = [&](bool signup) {
    // signup is captured by value because the handler outlives this call; state is captured by
    // reference and lives until serve ends.
    return [&, signup](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(state.mutex);
      auto id = req.get_param_value("session");
      auto it = state.signins.find(id);
      // An unknown session still renders the form, with a message.
      std::string message = it == state.signins.end() ? "This sign-in link is not valid any more. Start again from Drovik." : "";
      res.set_content(signin_form(id, signup, message), "text/html; charset=utf-8");
    };
  };
  server.Get("/signin", form_page(false));
  server.Get("/signup", form_page(true));
  auto form_post = [&](bool signup) {
    return [&, signup](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(state.mutex);
      auto it = state.signins.find(req.get_param_value("session"));
      std::string email = req.get_param_value("email");
      // The session must exist and not yet be complete, and an e-mail must be given; otherwise the
      // form comes back with 400.
      if (it == state.signins.end() || it->second.complete || email.empty()) {
        res.status = 400;
        res.set_content(signin_form(req.get_param_value("session"), signup, "This sign-in cannot be completed."),
                        "text/html; charset=utf-8");
        return;
      }
      // A plain sign-in lands in acme/platform and joins both seeded organizations.
      std::string org_slug = "acme", ws_slug = "platform";
      if (signup) {
        std::string org_name = req.get_param_value("organization");
        std::string ws_name = req.get_param_value("workspace");
        if (org_name.empty() || ws_name.empty()) {
          res.status = 400;
          res.set_content(signin_form(req.get_param_value("session"), true, "Name your organization and workspace."),
                          "text/html; charset=utf-8");
          return;
        }
        org_slug = state.slug_for(org_name);
        // A taken slug gets a number: if "acme" exists, a new "Acme" becomes "acme-2", then
        // "acme-3".
        for (int n = 2; state.orgs.contains(org_slug); ++n) org_slug = state.slug_for(org_name) + "-" + std::to_string(n);
        ws_slug = state.slug_for(ws_name);
        // The new organization has one workspace, and the signer is its only member.
        state.orgs[org_slug] = {state.next_id("org_"), org_slug, org_name, {{state.next_id("ws_"), ws_slug, ws_name}}, {email}};
      } else {
        state.join_seeds(email);
      }
      // The new token belongs to the e-mail from now on; the poll route hands it to the tool.
      std::string token = "dvk_" + random_hex(24);
      state.tokens[token] = email;
      it->second.complete = true;
      it->second.token = token;
      it->second.email = email;
      it->second.org = org_slug;
      it->second.workspace = ws_slug;
      res.set_content(signin_done(email, org_slug, ws_slug), "text/html; charset=utf-8");
    };
  };
  server.Post("/signin", form_post(false));
  server.Post("/signup", form_post(true));

  // ---- user-scoped API
  server.Post("/v1/user/organizations", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state.mutex);
    auto user = user_of(req);
    if (!user) return reply_error(res, 401, "unauthorized", "The sign-in has expired. Sign in again.");
    Json list = Json::array();
    // Only organizations that list the user as a member are returned.
    for (const auto& [slug, org] : state.orgs)
      if (org.members.contains(*user)) list.push_back({{"id", org.id}, {"slug", org.slug}, {"name", org.name}});
    reply(res, 200, {{"organizations", list}});
  });
  server.Post("/v1/user/workspaces", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state.mutex);
    auto user = user_of(req);
    if (!user) return reply_error(res, 401, "unauthorized", "The sign-in has expired. Sign in again.");
    Json body = Json::parse(req.body, nullptr, false);
    // A body that is not a JSON object leaves the slug empty, which matches no organization and
    // answers 404.
    std::string slug = body.is_object() ? field(body, "orgSlug", "") : "";
    auto it = state.orgs.find(slug);
    if (it == state.orgs.end() || !it->second.members.contains(*user))
      return reply_error(res, 404, "not_found", "No organization " + slug + " for this account.");
    Json list = Json::array();
    for (const auto& ws : it->second.workspaces) list.push_back({{"slug", ws.slug}, {"name", ws.name}});
    reply(res, 200, {{"workspaces", list}});
  });

  // ---- host enrollments (called by the stand-in drovik)
  auto find_target = [&](const std::string& user, const Json& body, httplib::Response& res)
      -> std::optional<std::pair<const Org*, const Workspace*>> {
    // Replies itself on failure: 403 when the organization is unknown or the user is not a member,
    // and 404 when it has no workspace with that slug. The returned pointers point into state.orgs
    // and are used while the lock is held.
    auto org = state.orgs.find(field(body, "orgSlug", ""));
    if (org == state.orgs.end() || !org->second.members.contains(user)) {
      reply_error(res, 403, "forbidden", "You are not a member of " + field(body, "orgSlug", std::string("?")) + ".");
      return std::nullopt;
    }
    for (const auto& ws : org->second.workspaces)
      if (ws.slug == field(body, "workspaceSlug", "")) return std::make_pair(&org->second, &ws);
    reply_error(res, 404, "not_found", "No workspace " + field(body, "workspaceSlug", std::string("?")) + " in " + org->first + ".");
    return std::nullopt;
  };
  server.Post("/v1/agent/enrollments", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = json_body(req, res);
    if (!body) return;
    std::lock_guard lock(state.mutex);
    auto user = user_of(req);
    if (!user) return reply_error(res, 401, "unauthorized", "The sign-in has expired. Sign in again.");
    auto target = find_target(*user, *body, res);
    if (!target) return;
    HostEnrollment h;
    h.id = "hen_" + random_hex(8);
    // A missing hostname becomes "host"; the agent key is its slug plus a random suffix.
    h.hostname = field(*body, "hostname", "host");
    h.agent_key = state.slug_for(h.hostname) + "-" + random_hex(2);
    h.device_token = "dev_" + random_hex(24);
    h.org = target->first->slug;
    h.workspace = target->second->slug;
    h.enrolled_at = now_iso();
    // Only the string entries of harnesses are kept.
    if ((*body)["harnesses"].is_array())
      for (const auto& v : (*body)["harnesses"])
        if (v.is_string()) h.harnesses.push_back(v);
    state.hosts[h.id] = h;
    // The device credential and its bundle expire 90 days from now.
    auto expires = iso_time(std::chrono::system_clock::now() + std::chrono::hours(24 * 90));
    reply(res, 200,
          {{"host_enrollment_id", h.id},
           {"agent_key", h.agent_key},
           {"organization_id", target->first->id},
           {"workspace_id", target->second->id},
           {"device_token", h.device_token},
           {"expires_at", expires},
           {"bundle", {{"version", "devkit-1"}, {"mode", "observe"}, {"expires_at", expires}}}});
  });
  server.Post("/v1/agent/enrollments/update", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = json_body(req, res);
    if (!body) return;
    std::lock_guard lock(state.mutex);
    auto user = user_of(req);
    if (!user) return reply_error(res, 401, "unauthorized", "The sign-in has expired. Sign in again.");
    auto host = state.hosts.find(field(*body, "host_enrollment_id", ""));
    // Unknown or revoked ids answer 404; otherwise the enrollment can move to any organization and
    // workspace the user belongs to.
    if (host == state.hosts.end() || host->second.revoked)
      return reply_error(res, 404, "not_found", "No active enrollment with that id.");
    auto target = find_target(*user, *body, res);
    if (!target) return;
    host->second.org = target->first->slug;
    host->second.workspace = target->second->slug;
    // The harness list is replaced, not merged.
    host->second.harnesses.clear();
    if ((*body)["harnesses"].is_array())
      for (const auto& v : (*body)["harnesses"])
        if (v.is_string()) host->second.harnesses.push_back(v);
    reply(res, 200, {{"organization_id", target->first->id}, {"workspace_id", target->second->id}});
  });
  // Finds the enrollment whose device_token equals the bearer by a linear scan, revoked ones
  // included. The pointer points into state.hosts, so callers must hold the lock.
  auto host_of = [&](const httplib::Request& req) -> HostEnrollment* {
    std::string token = bearer(req);
    if (token.empty()) return nullptr;
    for (auto& [id, h] : state.hosts)
      if (h.device_token == token) return &h;
    return nullptr;
  };
  server.Post("/v1/agent/enrollments/revoke", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state.mutex);
    auto* host = host_of(req);
    if (!host) return reply_error(res, 401, "unauthorized", "Unknown device credential.");
    // Revoking again still answers 200, with a new time.
    host->revoked = true;
    reply(res, 200, {{"revoked_at", now_iso()}});
  });

  // ---- run ingest (called by the collector)
  server.Post("/v1/ingest/runs", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = json_body(req, res);
    if (!body) return;
    std::lock_guard lock(state.mutex);
    auto* host = host_of(req);
    if (!host) return reply_error(res, 401, "unauthorized", "Unknown device credential.");
    // A known but revoked credential answers 403, while an unknown one has already answered 401
    // above.
    if (host->revoked) return reply_error(res, 403, "revoked", "This machine's enrollment was revoked.");
    Run run;
    run.org = host->org;
    run.workspace = host->workspace;
    // Every post becomes its own run with a new session id, even when sessionUuid repeats.
    run.session_id = state.next_id("ses_");
    run.session_uuid = field(*body, "sessionUuid", "");
    run.runtime = field(*body, "runtime", "");
    run.agent_key = host->agent_key;
    // seq is the number of events, or 0 when events is not an array.
    run.seq = (*body)["events"].is_array() ? static_cast<int>((*body)["events"].size()) : 0;
    run.at = now_iso();
    state.runs.push_back(run);
    reply(res, 200, {{"sessionId", run.session_id}, {"seq", run.seq}, {"sealed", true}});
  });

  server.Get("/healthz", [&](const httplib::Request&, httplib::Response& res) { reply(res, 200, {{"ok", true}}); });
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(state.mutex);
    std::string body = "<h1>Drovik (development service)</h1><ul>";
    // Names and slugs are HTML-escaped before they go into the links.
    for (const auto& [slug, org] : state.orgs)
      for (const auto& ws : org.workspaces)
        body += "<li><a href=\"/" + html_escape(slug) + "/" + html_escape(ws.slug) + "\">" + html_escape(org.name) +
                " / " + html_escape(ws.name) + "</a></li>";
    res.set_content(page("Workspaces", body + "</ul>"), "text/html; charset=utf-8");
  });
  // The web-app pages the desktop app opens: a workspace and its Runs page.
  server.Get(R"(/([A-Za-z0-9][A-Za-z0-9._-]*)/([A-Za-z0-9][A-Za-z0-9._-]*)(/runs)?)",
             [&](const httplib::Request& req, httplib::Response& res) {
               // Both path parts start with a letter or digit and go on with letters, digits, '.',
               // '_' or '-'; a trailing /runs selects the runs view.
               std::lock_guard lock(state.mutex);
               auto org = state.orgs.find(req.matches[1]);
               const Workspace* ws = nullptr;
               if (org != state.orgs.end())
                 for (const auto& w : org->second.workspaces)
                   if (w.slug == req.matches[2]) ws = &w;
               // An unknown organization or workspace gives a 404 page.
               if (!ws) {
                 res.status = 404;
                 res.set_content(page("Not found", "<h1>No such workspace</h1>"), "text/html; charset=utf-8");
                 return;
               }
               std::vector<MachineRow> machines;
               for (const auto& [id, h] : state.hosts) {
                 if (h.org != org->first || h.workspace != ws->slug) continue;
                 std::string agents;
                 // Harness names are joined with ", " for the machines table.
                 for (const auto& a : h.harnesses) agents += (agents.empty() ? "" : ", ") + a;
                 machines.push_back({h.agent_key, h.hostname, agents, h.revoked ? "revoked" : "active", h.enrolled_at});
               }
               std::vector<RunRow> runs;
               for (const auto& r : state.runs)
                 if (r.org == org->first && r.workspace == ws->slug)
                   runs.push_back({r.session_id, r.runtime, r.agent_key, r.seq, r.at});
               res.set_content(workspace_page(org->first, org->second.name, ws->slug, ws->name, machines, runs,
                                              req.matches[3].length() > 0),
                               "text/html; charset=utf-8");
             });

  // One NAME=value line each so a script can read the addresses; the pubkey line is empty when the
  // feed could not be prepared.
  std::cout << "drovik-devkit-service: development stand-in of the Drovik service, listening on " << state.base << "\n"
            << "DROVIK_API_URL=" << state.base << "\n"
            << "DROVIK_APP_URL=" << state.base << "\n"
            << "DROVIK_UPDATE_MANIFEST=" << state.base << "/updater/latest.json\n"
            << "DROVIK_UPDATE_PUBKEY=" << (feed ? feed->pubkey : std::string()) << "\n"
            << "DROVIK_DEVKIT_TOKEN=" << dev_token << std::endl;

  // The listener runs on its own thread so this one can wait for the signal.
  std::thread listener([&] { server.listen_after_bind(); });
  int sig = 0;
  sigwait(&signals, &sig);
  std::error_code ec;
  // The temporary folder with the artifacts and keys is removed before leaving.
  fs::remove_all(work_dir, ec);
  // The library's stop() does not always wake a thread blocked in accept(),
  // and nothing here needs an orderly shutdown: leave at once.
  server.stop();
  listener.detach();
  // std::_Exit runs no destructors or atexit handlers and does not flush stdio, so all streams are
  // flushed here first.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace
}  // namespace drovik::devkit

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // libsodium must be initialised before its functions are used; if that fails the service exits
  // with status 1.
  if (sodium_init() < 0) return 1;
  return drovik::devkit::serve(argc, argv);
}
