// The discover view and the team workspace as a user works them, end to
// end: the real window with the production command bridge, the window tests'
// page (the product's frame without the sign-in screens), and the cloud
// stand-in over real sockets, signed in as the demo user. Every step goes
// through DOM events on the page; every test leaves a screenshot. The
// stand-in is shared with other tests, so this process marks its requests
// with its own web sequence number and works only on teams it creates.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_bridge.h"
#include "app/run.h"
#include "app/state.h"
#include "base/runtime.h"
#include "support/devstack.h"
#include "support/files.h"
#include "support/page_driver.h"
#include "support/shell_window.h"
#include "support/stand_in_bridge.h"

namespace norvelta::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::devstack_info;
using test_support::devstack_session_token;
using test_support::http_request;
using test_support::PageDriver;
using test_support::spin_until;
using test_support::write_file;

const fs::path kHarness = fs::path(NORVELTA_TESTS_DIR) / ".." / "web" / "dist-harness";
const std::string kDemoUser = "user_2demoNorveltaUser0001";
const std::string kAva = "user_2teammateAvaChen00001";

// Milliseconds since midnight of an ISO instant such as 2026-01-02T03:04:05.678Z.
double millis_of_day(const std::string& iso) {
  return std::stoi(iso.substr(11, 2)) * 3600000.0 + std::stoi(iso.substr(14, 2)) * 60000.0 +
         std::stod(iso.substr(17, iso.size() - 18)) * 1000.0;
}

// A JavaScript string literal of `text`.
std::string js(const std::string& text) { return json(text).dump(); }

// Answers once the page has drawn two more frames and run the tasks they
// queued: what a scroll before it changed is laid out, and intersection
// observers have been told.
constexpr const char* kNextFrames =
    "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done))));"
    "return true;";

class TeamsWindow : public test_support::ShellWindowSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(fs::exists(kHarness / "harness/index.html")) << "build the interface first (npm run build in web/)";
    use_private_folders("teams-gui");
    home_ = new fs::path(*temp_ / "home");
    for (const std::string name : {"release-notes", "code-review"}) {
      write_file(*home_ / ".agents/skills" / name / "SKILL.md",
                 "---\nname: " + name + "\ndescription: Helps with " + name + "\n---\n\nDo the work.\n");
    }
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("CODEBUDDY_CONFIG_DIR");
    cloud_ = new std::string(devstack_info().at("cloud").get<std::string>());
    std::random_device random;
    marker_ = (std::uint64_t{random()} << 32 | random()) | 2;

    runtime_ = new base::Runtime(2, 2);
    ShellOptions options;
    options.single_instance = false;
    options.application_id = "app.norvelta.desktop.teams-test";
    // The bridge reaches the stand-in on its test port instead of the origin
    // the build compiled in, with this process's mark on every request.
    options.hooks.on_web_view_created.push_back([](const ShellContext& context) {
      commands_ = new auto(test_support::attach_bridge_to_stand_in(context, *cloud_, marker_, *runtime_));
    });
    open_shell(std::move(options));
    ASSERT_TRUE(spin_until([] { return setup_finished_; }));
    ASSERT_FALSE(setup_failure_) << *setup_failure_;
    gtk_window_resize(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view()))), 1060, 760);
    ASSERT_TRUE(shell_->protocol_root().set(fs::canonical(kHarness)));
  }

  static void TearDownTestSuite() {
    close_shell();
    delete commands_;
    delete runtime_;
    delete home_;
    delete cloud_;
    remove_private_folders();
  }

  // Loads the page signed in with a fresh session token (a token lives one
  // minute, so a long test loads the page again between its phases).
  static void load_page() {
    std::string address =
        "norvelta-web://localhost/harness/index.html?token=" + devstack_session_token() + "&user=" + kDemoUser;
    webkit_web_view_load_uri(view(), address.c_str());
    ASSERT_TRUE(spin_until(
        [] { return !webkit_web_view_is_loading(view()) && uri().find("/harness/index.html") != std::string::npos; }));
    ASSERT_TRUE(page().wait_for("find('Discover')"));
  }

  static PageDriver page() { return PageDriver(view()); }
  static std::string body_text() { return page().run("return document.body.innerText;").dump(); }

  static void screenshot(const std::string& name) {
    auto file = test_support::test_output_folder("teams_gui") / (name + ".png");
    EXPECT_TRUE(test_support::save_screenshot(view(), file)) << file;
  }

  // This process's API requests at the stand-in with `method` and a path
  // that starts with `prefix`, in the order they arrived.
  static std::vector<json> requests(const std::string& method, const std::string& prefix) {
    std::vector<json> mine;
    for (const json& entry : json::parse(http_request(*cloud_, "GET", "/__control/requests").body)) {
      if (entry.at("headers").value("x-norvelta-web-sequence", "") != std::to_string(marker_)) continue;
      if (entry.at("method") == method && entry.at("path").get<std::string>().starts_with(prefix))
        mine.push_back(entry);
    }
    return mine;
  }

  static std::string page_of(const json& entry) {
    const json& query = entry.at("query");
    if (query.is_object()) return query.value("page", "");
    std::string text = query.is_string() ? query.get<std::string>() : query.dump();
    auto at = text.find("page=");
    if (at == std::string::npos) return "";
    auto end = text.find('&', at);
    return text.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
  }

  static std::vector<std::string> market_pages() {
    std::vector<std::string> pages;
    for (const json& entry : requests("GET", "/api/v1/market/skills")) pages.push_back(page_of(entry));
    return pages;
  }

  // The title the discover list shows for the market's last skill, as the
  // stand-in answers the list (the same pages the page asks for).
  static std::string last_market_title() {
    const std::string token = devstack_session_token();
    auto page_of_market = [&](int page) {
      auto answer = http_request(*cloud_, "GET", "/api/v1/market/skills?page=" + std::to_string(page) + "&pageSize=50",
                                 "", token);
      return answer.status == 200 ? json::parse(answer.body) : json::object();
    };
    json last_page = page_of_market(page_of_market(1).value("totalPages", 1));
    if (!last_page.contains("skills") || last_page["skills"].empty()) return "";
    const json& skill = last_page["skills"].back();
    std::string title = skill.value("displayName", "");
    return title.empty() ? skill.value("slug", "") : title;
  }

  static void add_failure(const json& rule) {
    ASSERT_EQ(http_request(*cloud_, "POST", "/__control/failures", rule.dump()).status, 201);
  }

  static void open_teams() {
    page().act("return press('Team skills');");
    ASSERT_TRUE(page().wait_for("find('Choose a team', '[role=combobox]')")) << body_text();
  }

  static void select_team(const std::string& name) {
    auto driver = page();
    driver.act("return open('Choose a team');");
    ASSERT_TRUE(driver.wait_for("all('[role=option]').some((el) => el.textContent.startsWith(" + js(name) + "))"));
    driver.act("return choose(all('[role=option]').find((el) => el.textContent.startsWith(" + js(name) + ")));");
    ASSERT_TRUE(driver.wait_for("find('Choose a team', '[role=combobox]').textContent.includes(" + js(name) + ")"))
        << body_text();
  }

  static void open_management(const std::string& tab) {
    auto driver = page();
    driver.act("return press('Manage team');");
    ASSERT_TRUE(driver.wait_for("find(" + js(tab) + ", '[role=tab]')"));
    driver.act("return press(" + js(tab) + ", '[role=tab]');");
  }

  static void close_dialogs() {
    auto driver = page();
    driver.act("return key('Escape');");
    ASSERT_TRUE(driver.wait_for("!document.querySelector('[role=dialog],[role=alertdialog]')"));
  }

  static std::string selected_team_name() {
    return page().run("return find('Choose a team', '[role=combobox]').textContent;").get<std::string>();
  }

  static inline fs::path* home_ = nullptr;
  static inline std::string* cloud_ = nullptr;
  static inline std::uint64_t marker_ = 0;
  static inline base::Runtime* runtime_ = nullptr;
  static inline std::shared_ptr<CommandBridge>* commands_ = nullptr;
};

TEST_F(TeamsWindow, MarketPagesOnceEachRetriesAFailedPageOnlyOnRequestAndInstalls) {
  load_page();
  auto driver = page();
  ASSERT_TRUE(driver.wait_for("all('[data-testid=market-entry]').length > 0")) << body_text();
  EXPECT_EQ(market_pages(), std::vector<std::string>{"1"});

  // Page 2 fails (the query's retry included), while the list is scrolled to its end.
  add_failure(
      {{"method", "GET"}, {"path", "/api/v1/market/skills"}, {"kind", "status"}, {"status", 503}, {"times", 2}});
  const std::string to_end =
      "const list = document.querySelector('[data-testid=discover-list]');"
      "list.scrollTop = list.scrollHeight; list.dispatchEvent(new Event('scroll')); return true;";
  driver.act(to_end);
  ASSERT_TRUE(driver.wait_for("document.body.innerText.includes('More skills could not be loaded.')")) << body_text();
  EXPECT_FALSE(driver.run("return document.body.innerText.includes('Smithery is unavailable');") == true);
  auto failed = market_pages();
  // Scrolling on while the error shows asks for nothing more. Each scroll
  // is laid out and its observers told before the next.
  for (int i = 0; i < 3; ++i) {
    driver.act(to_end);
    driver.act(kNextFrames);
  }
  EXPECT_EQ(market_pages(), failed);

  // Retry loads page 2; scrolling on loads each further page once. The user
  // keeps scrolling to the end until the market's last skill shows: its page
  // is the last one asked for, and no page is asked for after it.
  driver.act("return press('Retry');");
  ASSERT_TRUE(driver.wait_for("!document.body.innerText.includes('More skills could not be loaded.')"));
  const std::string last = last_market_title();
  ASSERT_FALSE(last.empty());
  const std::string last_shown =
      "all('[data-testid=market-entry] .truncate').some((t) => shown(t) && t.textContent === " + js(last) + ")";
  EXPECT_TRUE(spin_until([&] {
    driver.act(to_end);
    driver.act(kNextFrames);
    return driver.run("return " + last_shown + ";") == true;
  })) << body_text();
  auto pages = market_pages();
  std::vector<std::string> successful;
  for (std::size_t i = failed.size(); i < pages.size(); ++i) successful.push_back(pages[i]);
  EXPECT_EQ(successful, (std::vector<std::string>{"2", "3"})) << json(pages).dump();

  // Installing the first entry marks it installed once the rescan holds it.
  // The list has settled at its top once the virtual list shows its first
  // row, so the entry chosen below stays on screen for the press.
  driver.act("document.querySelector('[data-testid=discover-list]').scrollTop = 0; return true;");
  ASSERT_TRUE(
      driver.wait_for("document.querySelector('[data-testid=discover-list]').scrollTop === 0 && "
                      "all('[data-testid=market-entry]').some((e) => "
                      "e.parentElement.style.transform === 'translateY(0px)') && "
                      "all('[data-testid=market-entry] button').some((b) => b.textContent === 'Install')"));
  const std::string entry_of =
      "all('[data-testid=market-entry]').find((e) => e.querySelector('.truncate').textContent === ";
  std::string title = driver
                          .run(
                              "const entry = all('[data-testid=market-entry]').find((e) => "
                              "e.querySelector('button').textContent === 'Install');"
                              "return entry.querySelector('.truncate').textContent;")
                          .get<std::string>();
  driver.act("return press(" + entry_of + js(title) + ").querySelector('button'));");
  EXPECT_TRUE(
      driver.wait_for("(() => { const b = " + entry_of + js(title) +
                      ")?.querySelector('button'); return b && b.textContent === 'Installed' && b.disabled; })()"))
      << body_text();
  EXPECT_FALSE(requests("GET", "/api/v1/market/skills/").empty());  // the install fetched the package
  // Once the install has finished, the other entries can be installed again
  // (and have faded back in, for the screenshot).
  EXPECT_TRUE(
      driver.wait_for("all('[data-testid=market-entry] button').some((b) => b.textContent === 'Install' &&"
                      " !b.disabled && getComputedStyle(b).opacity === '1')"))
      << body_text();
  screenshot("market-paging-retry-install");
}

TEST_F(TeamsWindow, CreatesInvitesJoinsPublishesInstallsTransfersLeavesAndDeletes) {
  const std::string suffix = std::to_string(marker_ % 100000);
  const std::string mine = "E2E Crew " + suffix;
  const std::string theirs = "Ava Studio " + suffix;
  const std::string spare = "E2E Spare " + suffix;

  load_page();
  open_teams();
  auto driver = page();

  // Create a team from the management sheet's other-teams section.
  open_management("Team settings");
  driver.act("return press('Create team');");
  ASSERT_TRUE(driver.wait_for("find('Create', 'button')"));
  // The management sheet slides out first; its own "Team name" field is
  // on screen until it has gone.
  ASSERT_TRUE(driver.wait_for("!document.querySelector('[data-slot=sheet-content]')"));
  driver.act("return type('Team name', " + js(mine) + ");");
  driver.act("return press('Create', 'button');");
  ASSERT_TRUE(driver.wait_for("find('Choose a team', '[role=combobox]').textContent.includes(" + js(mine) + ")"))
      << body_text();
  ASSERT_TRUE(driver.wait_for("!document.querySelector('[role=dialog]')"));

  // Invite Ava: the code shows; she accepts it herself.
  open_management("Members");
  driver.act("return type('Invite a member', 'ava.chen@norvelta.localhost');");
  driver.act("return press('Create invite');");
  ASSERT_TRUE(driver.wait_for("document.querySelector('[data-testid=invitation-code]')")) << body_text();
  std::string code =
      driver.run("return document.querySelector('[data-testid=invitation-code]').textContent;").get<std::string>();
  EXPECT_EQ(code.size(), 43u);
  std::string ava = devstack_session_token(kAva);
  ASSERT_EQ(http_request(*cloud_, "POST", "/api/v1/team-invites/accept", json{{"code", code}}.dump(), ava).status, 200);
  close_dialogs();

  // Join Ava's team with a code pasted with surrounding white space.
  auto made = http_request(*cloud_, "POST", "/api/v1/teams", json{{"name", theirs}}.dump(), ava);
  ASSERT_EQ(made.status, 201) << made.body;
  std::string their_id = json::parse(made.body).at("id");
  auto invite = http_request(*cloud_, "POST", "/api/v1/teams/" + their_id + "/invites",
                             json{{"email", "demo@norvelta.localhost"}}.dump(), ava);
  ASSERT_EQ(invite.status, 201) << invite.body;
  std::string their_code = json::parse(invite.body).at("code");
  open_management("Team settings");
  driver.act("return press('Join another team');");
  ASSERT_TRUE(driver.wait_for("find('Invite code', 'input')"));
  driver.act(
      "const el = find('Invite code', 'input'); el.focus();"
      "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
      "set.call(el, " +
      js("  " + their_code + "\n") +
      ");"
      "el.dispatchEvent(new InputEvent('input', {bubbles: true, inputType: 'insertFromPaste'})); return true;");
  driver.act("return press('Join', 'button');");
  ASSERT_TRUE(driver.wait_for("find('Choose a team', '[role=combobox]').textContent.includes(" + js(theirs) + ")"))
      << body_text();
  auto joins = requests("POST", "/api/v1/team-invites/accept");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(json::parse(joins[0].at("body").get<std::string>()).at("code"), their_code);

  // Publish the local skills to our team (ours, and whatever an earlier
  // test installed from the market); the first publish is held back
  // a moment, and the second must not start before it has answered.
  load_page();
  open_teams();
  select_team(mine);
  add_failure({{"method", "PUT"}, {"pathPrefix", "/api/v1/teams/"}, {"kind", "stall"}, {"ms", 1500}, {"times", 1}});
  // The button stays disabled while the chosen team's skills load.
  ASSERT_TRUE(driver.wait_for("find('Publish skill') && !find('Publish skill').disabled")) << body_text();
  driver.act("return press('Publish skill');");
  ASSERT_TRUE(driver.wait_for("find('Select all skills', '[role=checkbox]')"));
  driver.act("return press('Select all skills', '[role=checkbox]');");
  driver.act("return press('Continue');");
  ASSERT_TRUE(driver.wait_for("document.body.innerText.includes('Ready to share safely')")) << body_text();
  driver.act("return press('Continue');");
  driver.act("return press('Confirm publish');");
  ASSERT_TRUE(driver.wait_for("['code-review', 'release-notes'].every((n) => find('View details for ' + n))"))
      << body_text();
  ASSERT_TRUE(driver.wait_for("!document.querySelector('[role=dialog]')")) << body_text();
  auto publishes = requests("PUT", "/api/v1/teams/");
  ASSERT_GE(publishes.size(), 2u);
  auto gap = millis_of_day(publishes[1].at("time")) - millis_of_day(publishes[0].at("time"));
  EXPECT_GE(gap, 1400) << publishes[0].at("time") << " " << publishes[1].at("time");

  // Install one of them into Claude Code's folder from its sheet.
  driver.act("return press('View details for code-review');");
  ASSERT_TRUE(driver.wait_for("find('Confirm install')"));
  driver.act("return press('Claude Code', '[role=radio]');");
  driver.act("return press('Confirm install');");
  ASSERT_TRUE(
      driver.wait_for("document.body.innerText.includes('code-review was installed in the selected Agent directory.')"))
      << body_text();
  EXPECT_TRUE(fs::exists(*home_ / ".claude/skills/code-review/SKILL.md"));
  close_dialogs();

  // Hand the team to Ava: the invitation section goes, Leave is offered.
  open_management("Members");
  driver.act("return press('Manage member ava.chen@norvelta.localhost');");
  ASSERT_TRUE(driver.wait_for("find('Transfer')"));
  driver.act("return press('Transfer');");
  ASSERT_TRUE(driver.wait_for("!find('Transfer') && !find('Invite a member', 'input')")) << body_text();
  driver.act("return press('Team settings', '[role=tab]');");
  driver.act("return press(all('button[aria-expanded]').find((b) => b.textContent.includes('Danger zone')));");
  ASSERT_TRUE(driver.wait_for("find('Leave team')")) << body_text();
  driver.act("return press('Leave team');");
  ASSERT_TRUE(driver.wait_for("document.querySelector('[role=alertdialog]')"));
  driver.act("return press('Leave team', '[role=alertdialog] button');");
  ASSERT_TRUE(driver.wait_for("!document.querySelector('[role=dialog],[role=alertdialog]')")) << body_text();
  ASSERT_TRUE(driver.wait_for("!find('Choose a team', '[role=combobox]').textContent.includes(" + js(mine) + ")"));
  EXPECT_EQ(requests("DELETE", "/api/v1/teams/").size(), 1u);

  // Create a spare team, invite to it, then delete it: the next team is
  // selected and the spare team's code is gone.
  load_page();
  open_teams();
  open_management("Team settings");
  driver.act("return press('Create team');");
  ASSERT_TRUE(driver.wait_for("find('Create', 'button')"));
  // The management sheet slides out first; its own "Team name" field is
  // on screen until it has gone.
  ASSERT_TRUE(driver.wait_for("!document.querySelector('[data-slot=sheet-content]')"));
  driver.act("return type('Team name', " + js(spare) + ");");
  driver.act("return press('Create', 'button');");
  ASSERT_TRUE(driver.wait_for("find('Choose a team', '[role=combobox]').textContent.includes(" + js(spare) + ")"));
  ASSERT_TRUE(driver.wait_for("!document.querySelector('[role=dialog]')"));
  open_management("Members");
  driver.act("return type('Invite a member', 'marco.rossi@norvelta.localhost');");
  driver.act("return press('Create invite');");
  ASSERT_TRUE(driver.wait_for("document.querySelector('[data-testid=invitation-code]')"));
  driver.act("return press('Team settings', '[role=tab]');");
  driver.act("return press(all('button[aria-expanded]').find((b) => b.textContent.includes('Danger zone')));");
  driver.act("return press('Delete team');");
  ASSERT_TRUE(driver.wait_for("document.querySelector('[role=alertdialog]')"));
  // The question as a person sees it, once it has faded in.
  ASSERT_TRUE(driver.wait_for("getComputedStyle(document.querySelector('[role=alertdialog]')).opacity === '1'"));
  screenshot("delete-team-confirmation");
  driver.act("return press('Delete team', '[role=alertdialog] button');");
  ASSERT_TRUE(driver.wait_for("!document.querySelector('[role=dialog],[role=alertdialog]')")) << body_text();
  ASSERT_TRUE(driver.wait_for("!find('Choose a team', '[role=combobox]').textContent.includes(" + js(spare) + ")"));
  std::string next = selected_team_name();
  EXPECT_FALSE(next.empty());
  open_management("Members");
  EXPECT_TRUE(driver.run("return !document.querySelector('[data-testid=invitation-code]');") == true) << body_text();
  EXPECT_FALSE(driver.run("return document.body.innerText.includes('Teams could not be loaded');") == true);
  close_dialogs();
  screenshot("teams-create-invite-join-publish-install-transfer-leave-delete");
}

}  // namespace
}  // namespace norvelta::app
