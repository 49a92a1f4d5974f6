#pragma once
// The HTML pages of the local development service.
#include <string>
#include <string_view>
#include <vector>

namespace drovik::devkit {

std::string html_escape(std::string_view text);
// A whole page: title, and body markup that is already escaped.
std::string page(std::string_view title, std::string_view body);

std::string signin_form(std::string_view session, bool signup, std::string_view message);
std::string signin_done(std::string_view email, std::string_view org, std::string_view workspace);

struct RunRow {
  std::string session_id;
  std::string runtime;
  std::string agent_key;
  int seq = 0;
  std::string at;
};
struct MachineRow {
  std::string agent_key;
  std::string hostname;
  std::string harnesses;
  std::string status;
  std::string enrolled_at;
};
std::string workspace_page(std::string_view org, std::string_view org_name, std::string_view workspace,
                           std::string_view workspace_name, const std::vector<MachineRow>& machines,
                           const std::vector<RunRow>& runs, bool runs_only);

}  // namespace drovik::devkit
