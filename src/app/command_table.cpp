#include "app/command_table.h"

#include <string>

#include "app/cloud_commands.h"
#include "app/local_commands.h"
#include "app/run.h"
#include "app/shell_update_command.h"
#include "app/sync_commands.h"
#include "app/update_commands.h"
#include "desktop_auth/desktop_auth_state.h"
#include "norvelta/build_config.h"
#include "platform/credential_store.h"
#include "platform/opener.h"
#include "server/server_state.h"
#include "skills/skill_index.h"

namespace norvelta::app {

const std::array<std::string_view, 44> kCommandNames = {
    "scan_skills",
    "detect_agents",
    "plan_skill_open_with_agent",
    "open_skill_with_agent",
    "open_agent_install_page",
    "create_local_skill",
    "read_local_skill",
    "update_local_skill",
    "trash_local_skill",
    "trash_local_skills",
    "open_local_folder",
    "server_status",
    "list_catalog",
    "current_user",
    "list_market_skills",
    "install_market_skill",
    "list_synced_skills",
    "install_catalog_skill",
    "set_skill_sync",
    "sync_now",
    "upload_local_skills",
    "download_cloud_skills",
    "download_cloud_skill",
    "list_teams",
    "create_team",
    "update_team_name",
    "list_team_members",
    "invite_team_member",
    "accept_team_invite",
    "remove_team_member",
    "transfer_team",
    "leave_team",
    "delete_team",
    "list_team_skills",
    "publish_team_skill",
    "install_team_skill",
    "delete_team_skill",
    "start_desktop_auth_runtime",
    "start_desktop_browser_sign_in",
    "take_desktop_auth_ticket",
    "desktop_update_status",
    "check_desktop_updates",
    "install_shell_update",
    "report_web_renderer_ready",
};

const std::array<std::string_view, 5> kSyncCommandNames = {
    "open_agent_install_page", "start_desktop_browser_sign_in", "take_desktop_auth_ticket",
    "desktop_update_status",   "report_web_renderer_ready",
};

namespace {

// A desktop sign-in command: the managed sign-in state first, then the body.
using SignInBody = void (*)(const CommandContext&, Reply&, desktop_auth::DesktopAuthState&);
CommandSpec sign_in_command(std::string_view name, Runs runs, SignInBody body) {
  return CommandSpec{std::string(name), runs, [body](const CommandContext& c, Reply& reply) {
                       auto state = c.state<desktop_auth::DesktopAuthState>("DesktopAuthState");
                       if (!state) return reply.error(state.error());
                       body(c, reply, **state);
                     }};
}

// What the sign-in service takes from the running application: its event
// channel, the credential store of the session cookies (the Secret Service,
// else a private folder of the application data directory), and whether
// this build's interface comes from the development server.
desktop_auth::RuntimeServices sign_in_services(const AppServices& app) {
  desktop_auth::RuntimeServices services;
  services.emit = app.emit;
  services.open_credentials = []() -> Result<std::unique_ptr<platform::CredentialItem>> {
    std::optional<std::filesystem::path> folder;
    if (auto data = application_data_dir()) folder = *data / "credentials";
    return platform::open_credential_item(desktop_auth::kCredentialService, desktop_auth::kCredentialAccount,
                                          std::move(folder));
  };
  services.relay.extra_ca_pem = desktop_auth::build_relay_ca_pem();
  services.development_server = build_config::kDevServer;
  if (app.sign_in_port) services.server.port = *app.sign_in_port;
  return services;
}

}  // namespace

std::vector<CommandSpec> command_table() { return command_table(production_local_jobs()); }

std::vector<CommandSpec> command_table(LocalJobs local_jobs) {
  std::vector<CommandSpec> t = local_command_specs(std::move(local_jobs));
  const Runs task = Runs::task;
  const Runs sync = Runs::sync;
  // The cloud service client.
  t.push_back(server_status_command());
  t.push_back(list_catalog_command());
  t.push_back(current_user_command());
  t.push_back(list_market_skills_command());
  t.push_back(install_market_skill_command());
  t.push_back(list_synced_skills_command());
  t.push_back(install_catalog_skill_command());
  // The skill sync.
  t.push_back(set_skill_sync_command());
  t.push_back(sync_now_command());
  t.push_back(upload_local_skills_command());
  t.push_back(download_cloud_skills_command());
  t.push_back(download_cloud_skill_command());
  // Teams.
  t.push_back(list_teams_command());
  t.push_back(create_team_command());
  t.push_back(update_team_name_command());
  t.push_back(list_team_members_command());
  t.push_back(invite_team_member_command());
  t.push_back(accept_team_invite_command());
  t.push_back(remove_team_member_command());
  t.push_back(transfer_team_command());
  t.push_back(leave_team_command());
  t.push_back(delete_team_command());
  t.push_back(list_team_skills_command());
  t.push_back(publish_team_skill_command());
  t.push_back(install_team_skill_command());
  t.push_back(delete_team_skill_command());
  // The desktop sign-in.
  t.push_back(sign_in_command("start_desktop_auth_runtime", task,
                              [](const CommandContext& c, Reply& reply, desktop_auth::DesktopAuthState& state) {
                                auto url = c.args.text("frontendApiUrl");
                                if (!url) return reply.error(url.error());
                                auto config =
                                    desktop_auth::start_desktop_auth_runtime(state, *url,
                                                                             desktop_auth::build_sign_in_hosts(),
                                                                             [&c] { return sign_in_services(c.app); });
                                if (!config) return reply.error(config.error());
                                reply.value(nlohmann::ordered_json{{"proxyUrl", config->proxy_url}});
                              }));
  t.push_back(sign_in_command("start_desktop_browser_sign_in", sync,
                              [](const CommandContext& c, Reply& reply, desktop_auth::DesktopAuthState& state) {
                                auto url = c.args.text("authenticationUrl");
                                if (!url) return reply.error(url.error());
                                platform::Opener& opener = c.app.opener ? *c.app.opener : platform::system_opener();
                                auto started =
                                    desktop_auth::start_desktop_browser_sign_in(state, *url,
                                                                                desktop_auth::build_sign_in_hosts(),
                                                                                opener);
                                if (!started) return reply.error(started.error());
                                reply.null();
                              }));
  t.push_back(sign_in_command("take_desktop_auth_ticket", sync,
                              [](const CommandContext&, Reply& reply, desktop_auth::DesktopAuthState& state) {
                                auto ticket = desktop_auth::take_desktop_auth_ticket(state);
                                if (!ticket) return reply.error(ticket.error());
                                if (!*ticket) return reply.null();
                                reply.value(nlohmann::ordered_json(**ticket));
                              }));
  // The updater (desktop_update_status is answered in local_commands).
  t.push_back(check_desktop_updates_command());
  t.push_back(install_shell_update_command());
  t.push_back(report_web_renderer_ready_command());
  return t;
}

}  // namespace norvelta::app
