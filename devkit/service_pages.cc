/*
 * Builds each page of the local development service as one HTML string. Every page goes through
 * page(), which wraps a body in a shared head, inline style sheet and banner. Only the title is
 * escaped there. signin_form, signin_done and workspace_page build their bodies by concatenation,
 * passing each caller-supplied value through html_escape while fixed markup goes in unchanged.
 */
#include "devkit/service_pages.h"

namespace drovik::devkit {

// Replaces the five characters that are special in HTML text and in single- or double-quoted
// attributes, so `a<b & "c"` becomes `a&lt;b &amp; &quot;c&quot;`. Every other byte, including
// multi-byte UTF-8, is copied as is, and empty input gives an empty string.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The title is escaped before the fixed suffix is appended, but body is inserted verbatim, so any
// value a caller puts into body must already be escaped.
std::string page(std::string_view title, std::string_view body) {
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
         " · Drovik (development service)</title><style>"
         "body{font-family:system-ui,sans-serif;max-width:52rem;margin:2rem auto;padding:0 1rem;color:#1b1f24}"
         ".banner{background:#fff4d6;border:1px solid #e6c35c;padding:.4rem .7rem;border-radius:6px;font-size:.85rem}"
         "label{display:block;margin:.6rem 0}input{font:inherit;padding:.3rem;width:20rem}"
         "button{font:inherit;padding:.4rem 1rem}table{border-collapse:collapse;width:100%}"
         "td,th{border-bottom:1px solid #ddd;padding:.3rem;text-align:left;font-size:.9rem}"
         "</style></head><body><p class=\"banner\">Development stand-in of the Drovik service, for trying the "
         "desktop app locally. Not the real service.</p>" +
         std::string(body) + "</body></html>";
}

// The session value is echoed into a hidden field so it is posted back with the form. The signup
// flag picks the heading, the form action and the two extra fields.
std::string signin_form(std::string_view session, bool signup, std::string_view message) {
  std::string body = signup ? "<h1>Create your Drovik account</h1>" : "<h1>Sign in to Drovik</h1>";
  // An empty message adds nothing, so no alert paragraph appears.
  if (!message.empty()) body += "<p role=\"alert\">" + html_escape(message) + "</p>";
  body += std::string("<form method=\"post\" action=\"") + (signup ? "/signup" : "/signin") + "\">";
  body += "<input type=\"hidden\" name=\"session\" value=\"" + html_escape(session) + "\">";
  body += "<label>E-mail <input name=\"email\" type=\"email\" value=\"dev@drovik.test\" required></label>";
  if (signup) {
    body += "<label>Organization name <input name=\"organization\" value=\"Demo Lab\" required></label>";
    body += "<label>First workspace <input name=\"workspace\" value=\"First Runs\" required></label>";
  }
  body += std::string("<button type=\"submit\">") + (signup ? "Create account" : "Sign in") + "</button></form>";
  return page(signup ? "Create an account" : "Sign in", body);
}

// Org and workspace are escaped separately and joined with "/", so a slash inside either one is
// indistinguishable in the output.
std::string signin_done(std::string_view email, std::string_view org, std::string_view workspace) {
  return page("Signed in", "<h1>You are done</h1><p>Signed in as " + html_escape(email) + " to <code>" +
                               html_escape(org) + "/" + html_escape(workspace) +
                               "</code>. Return to Drovik; you can close this tab.</p>");
}

std::string workspace_page(std::string_view org, std::string_view org_name, std::string_view workspace,
                           std::string_view workspace_name, const std::vector<MachineRow>& machines,
                           const std::vector<RunRow>& runs, bool runs_only) {
  // The escaped base is used inside href attributes, where the browser decodes entities back, so
  // an org of "a&b" still links to "/a&b/...".
  std::string base = "/" + html_escape(org) + "/" + html_escape(workspace);
  // runs_only only adds " · Runs" to the heading; both tables are still rendered.
  std::string body = "<h1>" + html_escape(org_name) + " / " + html_escape(workspace_name) + (runs_only ? " · Runs" : "") +
                     "</h1><nav><a href=\"" + base + "\">Workspace</a> · <a href=\"" + base + "/runs\">Runs</a></nav>";
  body += "<h2>Machines</h2><table id=\"machines\"><tr><th>Agent key</th><th>Host</th><th>Agents</th><th>Status</th>"
          "<th>Enrolled</th></tr>";
  for (const auto& m : machines) {
    body += "<tr><td>" + html_escape(m.agent_key) + "</td><td>" + html_escape(m.hostname) + "</td><td>" +
            html_escape(m.harnesses) + "</td><td>" + html_escape(m.status) + "</td><td>" + html_escape(m.enrolled_at) +
            "</td></tr>";
  }
  body += "</table><h2>Runs</h2>";
  // With no runs, a sentence replaces the table, so there is no element with id "runs".
  if (runs.empty()) body += "<p>No runs recorded yet.</p>";
  else {
    body += "<table id=\"runs\"><tr><th>Session</th><th>Agent</th><th>Machine</th><th>Events sealed</th><th>At</th></tr>";
    // Walks the vector backwards, so its last entry becomes the table's first row.
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
      body += "<tr><td>" + html_escape(it->session_id) + "</td><td>" + html_escape(it->runtime) + "</td><td>" +
              html_escape(it->agent_key) + "</td><td>" + std::to_string(it->seq) + "</td><td>" + html_escape(it->at) +
              "</td></tr>";
    }
    body += "</table>";
  }
  return page(std::string(workspace_name), body);
}

}  // namespace drovik::devkit
