// The library's cloud side as a user works it, end to end: the real window
// with the production command bridge, the window tests' page (the product's
// frame without the sign-in screens), the cloud stand-in over real sockets
// signed in as the demo user, and a temporary home whose skills live in the
// agents' folders. Local skills are uploaded from their rows and as a batch;
// skills synced from "another computer" are downloaded one by one and all at
// once into the folder the user picks. Every step goes through DOM events on
// the page, the questions the page asks included;
// the outcome is checked at the stand-in (its request log and state) and on
// disk. Every test leaves a screenshot. The stand-in is shared with other
// tests, so this process marks its requests with its own web sequence number
// and uses skill keys of its own.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_bridge.h"
#include "app/run.h"
#include "app/state.h"
#include "base/base64.h"
#include "base/runtime.h"
#include "skills/plan.h"
#include "skills/scanner.h"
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
using test_support::read_file;
using test_support::spin_until;
using test_support::write_file;

const fs::path kHarness = fs::path(NORVELTA_TESTS_DIR) / ".." / "web" / "dist-harness";
const std::string kDemoUser = "user_2demoNorveltaUser0001";
const std::string kReplaceQuestion =
    "This replaces same-name skills in the selected agent folder with cloud versions. Continue?";

std::string js(const std::string& text) { return json(text).dump(); }

std::string skill_text(const std::string& name, const std::string& description, const std::string& body) {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\n\n" + body + "\n";
}

class LibraryCloudWindow : public test_support::ShellWindowSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(fs::exists(kHarness / "harness/index.html")) << "build the interface first (npm run build in web/)";
    use_private_folders("library-cloud-gui");
    home_ = new fs::path(*temp_ / "home");
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("CODEBUDDY_CONFIG_DIR");
    cloud_ = new std::string(devstack_info().at("cloud").get<std::string>());
    std::random_device random;
    marker_ = (std::uint64_t{random()} << 32 | random()) | 2;
    suffix_ = new std::string(std::to_string(marker_ % 1000000));

    // Three local skills to upload, in the shared agents folder.
    for (const char* part : {"a", "b", "c"}) {
      std::string key = upload_key(part);
      write_file(*home_ / ".agents/skills" / key / "SKILL.md",
                 skill_text(key, "Uploaded by the library test, part " + std::string(part), "Upload me."));
    }
    write_file(*home_ / ".agents/skills" / upload_key("a") / "notes/extra.txt", "a second file\n");

    confirms_ = new std::vector<std::string>();
    runtime_ = new base::Runtime(2, 2);
    ShellOptions options;
    options.single_instance = false;
    options.application_id = "app.norvelta.desktop.library-cloud-test";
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
    // The page asks its questions in its own dialogs; a question in the
    // browser's confirmation box instead is kept here, declined, and fails
    // the test.
    g_signal_connect(view(), "script-dialog",
                     G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer) -> gboolean {
                       if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
                       confirms_->push_back(webkit_script_dialog_get_message(dialog));
                       webkit_script_dialog_confirm_set_confirmed(dialog, false);
                       return TRUE;
                     }),
                     nullptr);
  }

  static void TearDownTestSuite() {
    close_shell();
    delete commands_;
    delete runtime_;
    delete confirms_;
    delete home_;
    delete cloud_;
    delete suffix_;
    remove_private_folders();
  }

  static std::string upload_key(const std::string& part) { return "e2e-up-" + *suffix_ + "-" + part; }
  static std::string cloud_key(const std::string& part) { return "e2e-cloud-" + *suffix_ + "-" + part; }

  // Loads the page signed in as the demo user with a fresh session token (a
  // token lives one minute) and opens the library.
  static void open_library() {
    std::string address =
        "norvelta-web://localhost/harness/index.html?token=" + devstack_session_token() + "&user=" + kDemoUser;
    webkit_web_view_load_uri(view(), address.c_str());
    ASSERT_TRUE(spin_until(
        [] { return !webkit_web_view_is_loading(view()) && uri().find("/harness/index.html") != std::string::npos; }));
    auto driver = page();
    ASSERT_TRUE(driver.wait_for("find('My skills')")) << body_text();
    driver.act("return press('My skills');");
    ASSERT_TRUE(driver.wait_for("texts('#root main .text-title').length > 0")) << body_text();
    // The cloud counts as reachable once the server check answered.
    ASSERT_TRUE(driver.wait_for("find('Rescan and check for updates').textContent.includes('Connected')"))
        << body_text();
  }

  static PageDriver page() { return PageDriver(view()); }

  // Presses a key as the keyboard does: a key event through GTK into the web
  // view, which the page receives as a trusted key press (so it activates
  // buttons and counts as keyboard use for focus rings), then waits a moment
  // for the web process to handle it.
  static void press_key(guint keyval) {
    GtkWidget* widget = GTK_WIDGET(view());
    gtk_widget_grab_focus(widget);
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkDisplay* display = gdk_window_get_display(window);
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
    guint16 code = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    g_free(keys);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->key.window = GDK_WINDOW(g_object_ref(window));
      event->key.send_event = TRUE;
      event->key.time = GDK_CURRENT_TIME;
      event->key.keyval = keyval;
      event->key.hardware_keycode = code;
      gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
      gtk_widget_event(widget, event);
      gdk_event_free(event);
    }
    spin_until([] { return false; }, 200ms);
  }
  static std::string body_text() { return page().run("return document.body.innerText;").dump(); }
  static std::string focus_state() {
    return page()
        .run(
            "const el = document.activeElement; return [el && el.outerHTML.slice(0, 160), "
            "el && el.matches(':focus-visible'), document.hasFocus()];")
        .dump();
  }

  static void screenshot(const std::string& name) {
    auto file = test_support::test_output_folder("library_cloud_gui") / (name + ".png");
    EXPECT_TRUE(test_support::save_screenshot(view(), file)) << file;
  }

  // This process's API requests at the stand-in with `method` and a path
  // that starts with `prefix`, in the order they arrived.
  // Package deliveries carry no mark (their link's token is all they send),
  // so those are looked up unmarked, by a path only this test uses.
  static std::vector<json> requests(const std::string& method, const std::string& prefix, bool marked = true) {
    std::vector<json> mine;
    for (const json& entry : json::parse(http_request(*cloud_, "GET", "/__control/requests").body)) {
      if (marked && entry.at("headers").value("x-norvelta-web-sequence", "") != std::to_string(marker_)) continue;
      if (entry.at("method") == method && entry.at("path").get<std::string>().starts_with(prefix))
        mine.push_back(entry);
    }
    return mine;
  }

  // The demo user's synced skills at the stand-in, by key.
  static json synced_at_cloud() {
    json state = json::parse(http_request(*cloud_, "GET", "/__control/state").body);
    json by_key = json::object();
    for (const json& skill : state.at("accounts").at(kDemoUser).at("synced"))
      by_key[skill.at("skillKey").get<std::string>()] = skill;
    return by_key;
  }

  // Puts a skill into the demo user's cloud as another computer of theirs
  // would: the upload body is made from a folder outside this test's home.
  static void sync_from_another_computer(const std::string& key,
                                         const std::vector<std::pair<std::string, std::string>>& files) {
    fs::path other = *temp_ / "other-computer";
    for (const auto& [name, text] : files) write_file(other / ".claude/skills" / key / name, text);
    auto scan = skills::scan_home(other);
    auto summary =
        std::find_if(scan.skills.begin(), scan.skills.end(), [&](const auto& s) { return s.skill_key == key; });
    ASSERT_NE(summary, scan.skills.end());
    auto upload = skills::local_skill_upload_from_summary(other, *summary);
    ASSERT_TRUE(upload) << upload.error();
    nlohmann::ordered_json body = upload->body;
    auto put = http_request(*cloud_, "PUT", "/api/v1/sync/skills/" + key, body.dump(), devstack_session_token());
    ASSERT_EQ(put.status, 201) << put.body;
  }

  // The local row of the skill named `name` (an expression for the page).
  static std::string local_row(const std::string& name) {
    return "all('main .border-b').find((row) => row.querySelector('.text-title')?.textContent === " + js(name) + ")";
  }

  static std::string cloud_button(const std::string& name, bool again = false) {
    return std::string(again ? "'Download " + name + " again to this computer'"
                             : "'Download " + name + " to this computer'");
  }

  static inline fs::path* home_ = nullptr;
  static inline std::string* cloud_ = nullptr;
  static inline std::string* suffix_ = nullptr;
  static inline std::uint64_t marker_ = 0;
  static inline std::vector<std::string>* confirms_ = nullptr;
  static inline base::Runtime* runtime_ = nullptr;
  static inline std::shared_ptr<CommandBridge>* commands_ = nullptr;
};

TEST_F(LibraryCloudWindow, UploadsALocalSkillFromItsRowAndTwoMoreAsABatch) {
  open_library();
  auto driver = page();
  const std::string a = upload_key("a"), b = upload_key("b"), c = upload_key("c");
  ASSERT_TRUE(driver.wait_for(local_row(a))) << body_text();

  // The row's sync button uploads the skill; once the synced list holds
  // it, the row offers to update the cloud copy instead.
  std::string sync_a = local_row(a) + ".querySelector('button[aria-label=\"Sync to cloud\"]')";
  ASSERT_TRUE(driver.wait_for(sync_a + " && !" + sync_a + ".disabled")) << body_text();
  driver.act("return press(" + sync_a + ");");
  ASSERT_TRUE(driver.wait_for(local_row(a) + ".querySelector('button[aria-label=\"Update cloud\"]')")) << body_text();

  auto puts = requests("PUT", "/api/v1/sync/skills/" + a);
  ASSERT_EQ(puts.size(), 1u);
  json sent = json::parse(puts[0].at("body").get<std::string>());
  EXPECT_EQ(sent.at("name"), a);
  EXPECT_EQ(sent.at("installTarget"), "agents");
  json files = json::object();
  for (const json& file : sent.at("files")) {
    auto bytes = base::decode_base64(file.at("dataBase64").get<std::string>());
    ASSERT_TRUE(bytes) << file.dump();
    files[file.at("path").get<std::string>()] = *bytes;
  }
  EXPECT_EQ(files, json({{"SKILL.md", read_file(*home_ / ".agents/skills" / a / "SKILL.md")},
                         {"notes/extra.txt", "a second file\n"}}));
  json cloud = synced_at_cloud();
  ASSERT_TRUE(cloud.contains(a)) << cloud.dump();
  EXPECT_EQ(cloud[a].at("syncEnabled"), true);
  EXPECT_EQ(cloud[a].at("revision"), 1);
  EXPECT_EQ(cloud[a].at("sha256"), sent.at("sha256"));

  // Manage, tick the other two, and sync the selection after agreeing.
  driver.act("return press('Manage');");
  for (const auto& key : {b, c}) {
    ASSERT_TRUE(driver.wait_for("find(" + js("Select " + key) + ", '[role=checkbox]')")) << body_text();
    driver.act("return press(" + js("Select " + key) + ", '[role=checkbox]');");
  }
  ASSERT_TRUE(driver.wait_for("find('Sync selected (2)') && !find('Sync selected (2)').disabled")) << body_text();
  driver.act("return press('Sync selected (2)');");
  ASSERT_TRUE(driver.wait_for("find('Sync selected (2)', '[role=alertdialog] button')"));
  driver.act("return press('Sync selected (2)', '[role=alertdialog] button');");
  ASSERT_TRUE(driver.wait_for("document.body.innerText.includes('2 completed, 0 failed.')")) << body_text();
  EXPECT_TRUE(driver.wait_for("find('Manage')")) << "selection mode ends after a batch without failures";
  for (const auto& key : {b, c}) {
    EXPECT_TRUE(driver.wait_for(local_row(key) + ".querySelector('button[aria-label=\"Update cloud\"]')")) << key;
  }
  cloud = synced_at_cloud();
  for (const auto& key : {b, c}) {
    ASSERT_TRUE(cloud.contains(key)) << cloud.dump();
    EXPECT_EQ(cloud[key].at("installTarget"), "agents");
    EXPECT_EQ(cloud[key].at("description"), "Uploaded by the library test, part " + key.substr(key.size() - 1));
  }
  EXPECT_FALSE(driver.run("return document.body.innerText.includes('Some skills did not finish');") == true);
  screenshot("upload-row-and-batch");
}

TEST_F(LibraryCloudWindow, DownloadsCloudSkillsIntoTheChosenAgentFolderAndShowsAFailureOnItsRow) {
  const std::string one = cloud_key("one"), two = cloud_key("two");
  const std::string one_md = skill_text(one, "Synced from another computer", "Use the helper script.");
  const std::string script = "#!/bin/sh\necho helper\n";
  sync_from_another_computer(one, {{"SKILL.md", one_md}, {"scripts/helper.sh", script}});
  sync_from_another_computer(two, {{"SKILL.md", skill_text(two, "Also from another computer", "Second.")}});
  open_library();
  auto driver = page();

  driver.act("return press('Cloud', '[role=tab]');");
  ASSERT_TRUE(driver.wait_for("find(" + cloud_button(one) + ")")) << body_text();
  // Into Claude Code's folder rather than the shared agents folder.
  driver.act("return open('Download to');");
  ASSERT_TRUE(driver.wait_for("find('Claude Code', '[role=option]')"));
  driver.act("return choose('Claude Code');");
  ASSERT_TRUE(driver.wait_for("find('Download to', '[role=combobox]').textContent.includes('Claude Code')"));

  // A skill that is not on this computer downloads without a question, and
  // its row then offers to download it again.
  confirms_->clear();
  driver.act("return press(" + cloud_button(one) + ");");
  ASSERT_TRUE(driver.wait_for("find(" + cloud_button(one, true) + ")")) << body_text();
  EXPECT_FALSE(driver.run("return !!document.querySelector('[role=alertdialog]');") == true);
  fs::path folder = *home_ / ".claude/skills" / one;
  EXPECT_EQ(read_file(folder / "SKILL.md"), one_md);
  EXPECT_EQ(read_file(folder / "scripts/helper.sh"), script);
  EXPECT_FALSE(fs::exists(*home_ / ".agents/skills" / one));
  EXPECT_EQ(requests("GET", "/api/v1/sync/skills/" + one + "/download").size(), 1u);
  EXPECT_FALSE(requests("GET", "/api/v1/delivery/packages/sync/" + one + "/", false).empty());

  // The service fails the next download of the second skill: that row says
  // so, the other row does not, and the frame shows its sync notice.
  ASSERT_EQ(http_request(*cloud_, "POST", "/__control/failures",
                         json{{"method", "GET"},
                              {"path", "/api/v1/sync/skills/" + two + "/download"},
                              {"kind", "status"},
                              {"status", 500},
                              {"times", 1}}
                             .dump())
                .status,
            201);
  driver.act("return press(" + cloud_button(two) + ");");
  const std::string row_of_two = "all('main h3').find((h) => h.textContent === " + js(two) + ").parentElement";
  ASSERT_TRUE(driver.wait_for(row_of_two + ".querySelector('[role=alert]')")) << body_text();
  EXPECT_EQ(driver.run("return " + row_of_two + ".querySelector('[role=alert]').textContent;"),
            "The skill could not be installed. Check the connection and retry.");
  EXPECT_EQ(driver.run("return all('main h3 + p + [role=alert]').length;"), 1);
  EXPECT_TRUE(driver.run("return document.body.innerText.includes('Some skills did not finish. Resolve conflicts or "
                         "connection issues, then retry.');") == true);
  EXPECT_FALSE(fs::exists(*home_ / ".claude/skills" / two));
  screenshot("download-failed-row");

  // Trying that row again works and clears its failure.
  driver.act("return press(" + cloud_button(two) + ");");
  ASSERT_TRUE(driver.wait_for("find(" + cloud_button(two, true) + ")")) << body_text();
  EXPECT_FALSE(driver.run("return !!" + row_of_two + ".querySelector('[role=alert]');") == true);
  EXPECT_TRUE(fs::exists(*home_ / ".claude/skills" / two / "SKILL.md"));

  // Download all asks first; declining downloads nothing. That shows for
  // certain once the agreed download below has ended: from the question on,
  // each skill was then downloaded exactly once.
  std::size_t before = requests("GET", "/api/v1/sync/skills/").size();
  driver.act("return press('Download all');");
  ASSERT_TRUE(driver.wait_for("find('Cancel', '[role=alertdialog] button')")) << body_text();
  EXPECT_TRUE(driver.run("return document.querySelector('[role=alertdialog]').textContent.includes(" +
                         js(kReplaceQuestion) + ");") == true);
  driver.act("return press('Cancel', '[role=alertdialog] button');");
  ASSERT_TRUE(driver.wait_for("!document.querySelector('[role=alertdialog]')"));
  EXPECT_EQ(requests("GET", "/api/v1/sync/skills/").size(), before);

  // Agreeing downloads every synced skill of the account, the ones the
  // other test uploaded and the seeded ones included, into the same folder.
  write_file(folder / "SKILL.md", "changed here\n");
  driver.act("return press('Download all');");
  ASSERT_TRUE(driver.wait_for("find('Download all', '[role=alertdialog] button')")) << body_text();
  driver.act("return press('Download all', '[role=alertdialog] button');");
  ASSERT_TRUE(spin_until([&] { return fs::exists(*home_ / ".claude/skills/meeting-notes/SKILL.md"); }, 30s))
      << body_text();
  ASSERT_TRUE(driver.wait_for("!find('Download all').disabled")) << body_text();
  EXPECT_EQ(read_file(folder / "SKILL.md"), one_md) << "the cloud version replaced the local change";
  EXPECT_TRUE(fs::exists(*home_ / ".claude/skills/release-checklist/SKILL.md"));
  json everything = synced_at_cloud();
  for (const auto& entry : everything.items()) {
    EXPECT_TRUE(fs::exists(*home_ / ".claude/skills" / entry.key() / "SKILL.md")) << entry.key();
  }
  std::map<std::string, int> downloads;
  auto since_question = requests("GET", "/api/v1/sync/skills/");
  for (std::size_t i = before; i < since_question.size(); ++i) {
    std::string path = since_question[i].at("path");
    if (path.ends_with("/download")) ++downloads[path];
  }
  EXPECT_FALSE(downloads.empty());
  for (const auto& [path, times] : downloads) EXPECT_EQ(times, 1) << path << ": the declined question downloaded too";
  EXPECT_TRUE(driver.wait_for("!document.body.innerText.includes('Some skills did not finish')")) << body_text();
  // Back on the local tab the downloaded skills are in Claude Code's folder.
  driver.act("return press('Local', '[role=tab]');");
  driver.act("return type('Search skills', " + js(*suffix_ + "-one") + ");");
  EXPECT_TRUE(driver.wait_for("texts('#root main .text-title').join() === " + js(one))) << body_text();
  EXPECT_TRUE(driver.wait_for("find('~/.claude/skills', 'main button[aria-expanded]')")) << body_text();
  screenshot("download-one-and-all");
  EXPECT_TRUE(confirms_->empty()) << "a question went to the browser's confirmation box";
}

// A batch whose skills do not all upload reports the counts and, folded
// under them, each skill that did not finish: its name, its folder and the
// reason in the interface's language, with what a portable skill needs; the
// list and the controls the keyboard reaches show their focus, in both
// languages.
TEST_F(LibraryCloudWindow, ListsEverySkillABatchCouldNotUploadWithItsReasonInBothLanguages) {
  // Two skills whose folder names may not be uploaded, beside one that may.
  const std::string good = upload_key("a");
  std::vector<std::string> bad;
  for (const char* part : {"X", "Y"}) {
    bad.push_back("E2E_Bad_" + *suffix_ + "_" + part);
    write_file(*home_ / ".agents/skills" / bad.back() / "SKILL.md",
               skill_text(bad.back(), "Not portable, part " + std::string(part), "Stay here."));
  }
  open_library();
  auto driver = page();
  // The index still holds the earlier scan: a rescan finds the new folders.
  driver.act("return press('Rescan and check for updates');");
  driver.act("return type('Search skills', " + js(*suffix_) + ");");
  ASSERT_TRUE(driver.wait_for(local_row(bad[1]))) << body_text();
  driver.act("return press('Manage');");
  for (const auto& name : {good, bad[0], bad[1]}) {
    ASSERT_TRUE(driver.wait_for("find(" + js("Select " + name) + ", '[role=checkbox]')")) << body_text();
    driver.act("return press(" + js("Select " + name) + ", '[role=checkbox]');");
  }
  ASSERT_TRUE(driver.wait_for("find('Sync selected (3)') && !find('Sync selected (3)').disabled")) << body_text();
  driver.act("return press('Sync selected (3)');");
  ASSERT_TRUE(driver.wait_for("find('Sync selected (3)', '[role=alertdialog] button')"));
  driver.act("return press('Sync selected (3)', '[role=alertdialog] button');");
  ASSERT_TRUE(driver.wait_for("document.body.innerText.includes('1 completed, 2 failed.')")) << body_text();
  EXPECT_TRUE(requests("PUT", "/api/v1/sync/skills/E2E_Bad_").empty()) << "refused before anything is sent";
  // The confirmation has closed and handed the focus back to its button.
  ASSERT_TRUE(
      driver.wait_for("!document.querySelector('[role=alertdialog]') && "
                      "document.activeElement === find('Sync selected (3)')"))
      << focus_state();

  // The list is folded until its toggle opens it; each entry names the
  // skill and its folder and says why it may not be uploaded.
  const std::string toggle = "find('Skills that did not finish (2)')";
  ASSERT_TRUE(driver.wait_for(toggle)) << body_text();
  EXPECT_EQ(driver.run("return " + toggle + ".getAttribute('aria-expanded');"), "false");
  EXPECT_EQ(driver.run("return all('[data-testid=batch-result] li').length;"), 0);
  // The window has the keyboard first, then the toggle the page's focus,
  // so the key reaches the toggle however busy the machine is.
  gtk_widget_grab_focus(GTK_WIDGET(view()));
  driver.act("return " + toggle + ".focus(), true;");
  ASSERT_TRUE(driver.wait_for("document.activeElement === " + toggle)) << focus_state();
  press_key(GDK_KEY_Return);
  ASSERT_TRUE(driver.wait_for(toggle + ".getAttribute('aria-expanded') === 'true'")) << body_text();
  json entries = driver.run(
      "return all('[data-testid=batch-result] li').map((li) => [...li.children].map((part) => part.textContent));");
  ASSERT_EQ(entries.size(), 2u) << entries.dump();
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(entries[i].size(), 4u) << entries[i].dump();
    EXPECT_EQ(entries[i][0], bad[i]);
    EXPECT_EQ(entries[i][1], "~/.agents/skills/" + bad[i]);
    EXPECT_EQ(entries[i][2], "Only portable skills can be uploaded or shared.");
    // The folder name is the requirement these skills miss.
    EXPECT_TRUE(entries[i][3].get<std::string>().find("The folder name " + bad[i]) != std::string::npos)
        << entries[i][3];
  }
  // The toggle keeps the keyboard focus and shows it.
  EXPECT_TRUE(
      driver.wait_for("document.activeElement === " + toggle + " && document.activeElement.matches(':focus-visible')"))
      << focus_state();
  screenshot("batch-failures-en");

  // In Chinese the counts, the toggle and the reasons read in that language.
  driver.act("return press('Switch to Chinese');");
  ASSERT_TRUE(driver.wait_for("document.body.innerText.includes('完成 1 个，失败 2 个。')")) << body_text();
  ASSERT_TRUE(driver.wait_for("find('未完成的 Skill（2 个）')")) << body_text();
  EXPECT_EQ(driver.run("return all('[data-testid=batch-result] li').length;"), 2);
  EXPECT_EQ(driver.run("return all('[data-testid=batch-result] li')[0].children[2].textContent;"),
            "只有可移植的 Skill 才能上传或共享。");
  driver.act("return find('未完成的 Skill（2 个）').focus(), true;");
  EXPECT_TRUE(driver.wait_for("document.activeElement.matches(':focus-visible')")) << focus_state();
  spin_until([] { return false; }, 300ms);  // the language button's ring fades out
  screenshot("batch-failures-zh-CN");

  // The keyboard walks the tab strip with the arrow keys: focus and the
  // selected tab move together, and the panel follows.
  driver.act("return find('本地', '[role=tab]').focus(), true;");
  press_key(GDK_KEY_Right);
  ASSERT_TRUE(
      driver.wait_for("document.activeElement === find('云端', '[role=tab]') && "
                      "find('云端', '[role=tab]').getAttribute('aria-selected') === 'true'"))
      << body_text();
  EXPECT_TRUE(driver.wait_for("document.activeElement.matches(':focus-visible')"));
  EXPECT_TRUE(
      driver.wait_for("document.querySelector('[role=tabpanel]').getAttribute('aria-labelledby') === "
                      "document.activeElement.id"));
  screenshot("tab-focus-zh-CN");
  press_key(GDK_KEY_Left);
  ASSERT_TRUE(driver.wait_for("find('本地', '[role=tab]').getAttribute('aria-selected') === 'true'")) << body_text();

  // Back in English, a folder row and the search field show their focus.
  driver.act("return press('切换到英文');");
  ASSERT_TRUE(driver.wait_for("find('Local', '[role=tab]')")) << body_text();
  const std::string folder_row = "find('~/.agents/skills', 'main button[aria-expanded]')";
  ASSERT_TRUE(driver.wait_for(folder_row)) << body_text();
  // Tab from the search field reaches the controls after it; the folder
  // row is focused directly, as Tab would reach it further on.
  driver.act("return " + folder_row + ".focus(), true;");
  EXPECT_TRUE(driver.wait_for("document.activeElement === " + folder_row +
                              " && getComputedStyle(document.activeElement).boxShadow !== 'none'"))
      << "a focused folder row shows its ring";
  screenshot("folder-row-focus-en");
  driver.act("return find('Search skills', 'input').focus(), true;");
  EXPECT_TRUE(driver.wait_for("getComputedStyle(document.activeElement).boxShadow !== 'none'"))
      << "the focused search field shows its ring";
  screenshot("search-focus-en");
}

}  // namespace
}  // namespace norvelta::app
