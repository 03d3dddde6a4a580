// The update check against the update stand-in over HTTPS: what each policy
// answer gives, the web bundle download with its faults, the install and the
// activation it leads to, and two checks at once. The main window is a
// recording stand-in here; web_activation_gui_test drives the real one.
#include "desktop_update/update_check.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/injecting_fs.h"
#include "support/poll.h"
#include "support/temp_dir.h"
#include "support/update_stand_in.h"

namespace norvelta::desktop_update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;
using test_support::TempDir;
using test_support::UpdateStandIn;

constexpr const char* kPolicyPath = "/v2/channels/stable/policy.json";

// The main window as the updater sees it; a load may be held until the
// test lets it go.
struct RecordingWindow {
  // Guards loads and hold while a check runs on another thread. Tests read loads without it only
  // after the check has returned.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> loads;
  MainWindowLoad outcome = MainWindowLoad::started;
  // Set before the check starts. While true, load_main_window blocks inside the activation, which
  // keeps that check unfinished.
  bool hold = false;

  // The callback captures this, so the window has to outlive every check that was given the host.
  UpdateHost host() {
    UpdateHost h;
    h.load_main_window = [this](std::string_view url) -> Result<MainWindowLoad> {
      std::unique_lock lock(mutex);
      // Recorded and announced before the wait below, so wait_for_load can return while this call
      // is still blocked.
      loads.emplace_back(url);
      changed.notify_all();
      // Waiting gives up the mutex, which lets release and wait_for_load take it. With hold false
      // the predicate is already true and the call goes straight on.
      changed.wait(lock, [&] { return !hold; });
      return outcome;
    };
    // The callback is dropped, so nothing scheduled through the host ever fires and no delayed
    // rollback can disturb the states checked below.
    h.run_after = [](std::chrono::milliseconds, std::function<void()>) {};  // no watchdog here
    return h;
  }
  // Clearing hold under the mutex keeps the wake-up from falling between the waiter's test of the
  // predicate and its sleep.
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
  // Returns at once if a load was already recorded, and false after ten seconds, so a check that
  // stops earlier fails the test instead of hanging it.
  bool wait_for_load() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return !loads.empty(); });
  }
};

class UpdateCheckStack : public ::testing::Test {
 public:
  void SetUp() override { state = start(stand_in); }

  // A failed start is recorded and gives null. ASSERT_TRUE is no choice here, since it returns
  // without a value and so works only in void functions.
  std::shared_ptr<DesktopUpdateState> start(const UpdateStandIn& space) {
    auto made = DesktopUpdateState::initialize_with(root(), protocol, versions, space.config());
    EXPECT_TRUE(made) << made.error();
    return made ? *made : nullptr;
  }

  fs::path root() const { return dir.path / "updates-v2"; }

  // Builds a new host around the same window on each call, so loads from several checks in one
  // test add up in window.loads.
  Result<UpdateStatus> run_check(const WebDownloadOptions& options = {}) {
    return startup_update(state, window.host(), options);
  }

  // An install works in folders with this prefix under the root, so a name found here after a
  // check is a leftover.
  std::vector<std::string> staging_folders() const { return test_support::names_starting_with(root(), "web-update-"); }

  // Adds one for each matching request. A check that also downloads a bundle still counts as one,
  // because the bundle has another path.
  std::size_t policy_requests() {
    std::size_t count = 0;
    for (const auto& request : stand_in.requests()) count += request.at("path") == kPolicyPath;
    return count;
  }

  UpdateStandIn stand_in = UpdateStandIn::fresh("update-check");
  TempDir dir;
  WebProtocolRoot protocol;
  base::RuntimeVersionState versions;
  RecordingWindow window;
  // Declared last and so destroyed first: this reference is let go before the window, version
  // state, protocol root and directory it was used with.
  std::shared_ptr<DesktopUpdateState> state;
};

TEST_F(UpdateCheckStack, EachPolicyAnswerEndsInItsStatus) {
  // A document of exactly the limit still reads: the signed default policy
  // padded with white space.
  std::string served = stand_in.policy().at("text").get<std::string>();
  // JSON allows white space after the document, so the padding changes the length alone. The
  // subtraction is unsigned, so the served policy must not be longer than kPolicyLimit.
  std::string at_limit = served + std::string(kPolicyLimit - served.size(), ' ');
  struct Case {
    std::string label;
    std::function<void()> prepare;
    std::string state, decision;
    // Absent means the policy was accepted. The loop derives the expected policy_verified() from
    // this as well, so a row cannot state the two differently.
    std::optional<std::string> code;
    // Left empty, it skips the separate fetch_policy call at the end of the loop.
    std::string fetch_error;  // fetch_policy's text, for the unavailable ones
  };
  // Two kinds of refusal are told apart. POLICY_UNAVAILABLE rows fail inside fetch_policy, so they
  // carry its text; POLICY_INVALID rows concern what the policy says, such as a bad signature or
  // an expired date.
  const std::vector<Case> cases = {
      {"nothing new", [] {}, "idle", "none", std::nullopt, ""},
      {"policy of exactly the limit",
       [&] {
         stand_in.set_policy({{"raw", at_limit}});
       },
       "idle", "none", std::nullopt, ""},
      {"newer optional shell", [&] { stand_in.publish_installer("0.2.4", "#!/bin/sh\n"); }, "available",
       "optional-shell", std::nullopt, ""},
      {"tampered signature",
       [&] {
         stand_in.set_policy({{"tamperSignature", true}});
       },
       "local-only", "local-only", "POLICY_INVALID", ""},
      {"expired",
       [&] {
         stand_in.set_policy({{"expiresAt", -60}});
       },
       "local-only", "local-only", "POLICY_INVALID", ""},
      {"downgraded shell",
       [&] {
         stand_in.set_policy({{"shell", {{"latestVersion", "0.2.2"}}}});
       },
       "local-only", "local-only", "POLICY_INVALID", ""},
      {"one byte over the limit",
       [&] {
         // This is kPolicyLimit + 1 bytes, the smallest size to be refused. Together with the row
         // of exactly the limit it pins the comparison from both sides.
         stand_in.set_policy({{"raw", at_limit + " "}});
       },
       "local-only", "local-only", "POLICY_UNAVAILABLE", "update policy is too large"},
      {"over the limit without Content-Length",
       [&] {
         stand_in.set_policy({{"raw", at_limit + " "}});
         // With no declared length the size shows only while the body is read, so this row covers
         // the limit on received bytes. The error text is the same either way.
         stand_in.add_fault({{"path", kPolicyPath}, {"kind", "noLength"}});
       },
       "local-only", "local-only", "POLICY_UNAVAILABLE", "update policy is too large"},
      {"not JSON",
       [&] {
         stand_in.set_policy({{"raw", "<html>"}});
       },
       "local-only", "local-only", "POLICY_UNAVAILABLE", "update policy is invalid JSON"},
      {"a member the record does not define",
       [&] {
         // The document stays well-formed JSON, yet it is reported as invalid JSON: an unknown
         // member is refused while the record is read.
         json document = stand_in.policy().at("document");
         document["extra"] = 1;
         stand_in.set_policy({{"raw", document.dump()}});
       },
       "local-only", "local-only", "POLICY_UNAVAILABLE", "update policy is invalid JSON"},
      {"moved",
       [&] {
         // The redirect is reported as an error and not followed. The same goes for 304 below,
         // which is no success even though it is no server error.
         stand_in.add_fault({{"path", kPolicyPath}, {"kind", "redirect"}, {"status", 301}, {"location", "/x"}});
       },
       "local-only", "local-only", "POLICY_UNAVAILABLE",
       "update policy request failed with HTTP 301 Moved Permanently"},
      {"not modified",
       [&] {
         stand_in.add_fault({{"path", kPolicyPath}, {"kind", "status"}, {"status", 304}});
       },
       "local-only", "local-only", "POLICY_UNAVAILABLE", "update policy request failed with HTTP 304 Not Modified"},
      {"missing",
       [&] {
         stand_in.add_fault({{"path", kPolicyPath}, {"kind", "status"}, {"status", 404}});
       },
       "local-only", "local-only", "POLICY_UNAVAILABLE", "update policy request failed with HTTP 404 Not Found"},
  };
  for (const auto& c : cases) {
    stand_in.reset();
    c.prepare();
    auto status = run_check();
    // A policy that cannot be had or trusted is not a failed command: the check succeeds and
    // reports local-only.
    ASSERT_TRUE(status) << c.label << ": " << status.error();
    EXPECT_EQ(status->state, c.state) << c.label;
    EXPECT_EQ(status->decision, c.decision) << c.label;
    EXPECT_EQ(status->error_code, c.code) << c.label;
    EXPECT_TRUE(status->last_checked_at) << c.label;
    EXPECT_EQ(versions.policy_verified(), !c.code) << c.label;
    EXPECT_TRUE(window.loads.empty()) << c.label;
    if (!c.fetch_error.empty()) {
      // Asks a second time to see the text that the status leaves out. The faults above carry no
      // times member, because they have to hit this request as well.
      auto fetched = fetch_policy(*state);
      ASSERT_FALSE(fetched) << c.label;
      EXPECT_EQ(fetched.error(), c.fetch_error) << c.label;
    }
  }
  // Every policy request asked caches to stay out of the way.
  for (const auto& request : stand_in.requests()) {
    // A missing header gives the empty default and so fails the comparison with its value shown,
    // instead of throwing.
    EXPECT_EQ(request.at("headers").value("cache-control", ""), "no-store");
  }
}

TEST_F(UpdateCheckStack, ANewerBundleIsInstalledActivatedAndKeptOnceReady) {
  json bundle = stand_in.publish_bundle(2, {{"index.html", "<!doctype html><p>two</p>"}, {"a/b.js", "b()"}});
  std::string release = bundle.at("releaseId");
  auto status = run_check();
  ASSERT_TRUE(status) << status.error();
  // The check ends here, not in idle: the page has been told to load, but the new interface has
  // not reported yet.
  EXPECT_EQ(status->state, "applying");
  EXPECT_EQ(status->decision, "optional-web");
  EXPECT_EQ(status->web_sequence, 2u);
  EXPECT_FALSE(status->progress);

  fs::path folder = root() / "web" / release;
  EXPECT_EQ(read_file(folder / "content" / "index.html"), "<!doctype html><p>two</p>");
  EXPECT_EQ(read_file(folder / "content" / "a" / "b.js"), "b()");
  EXPECT_TRUE(staging_folders().empty());
  // The protocol root already points into the new release when the window loads its page, and the
  // version state reports sequence 2 as well.
  EXPECT_EQ(protocol.get(), folder / "content");
  EXPECT_EQ(versions.web_sequence(), 2u);
  EXPECT_EQ(window.loads, std::vector<std::string>{"norvelta-web://localhost/index.html"});
  auto pointer = read_current_pointer(read_file(root() / "current.json"));
  ASSERT_TRUE(pointer);
  // Written as not ready first. Only report_web_renderer_ready, called below, turns the flag on
  // disk to true.
  EXPECT_FALSE(pointer->ready);
  EXPECT_EQ(pointer->current.sha256, bundle.at("sha256").get<std::string>());

  // The policy names this bundle: once it reports, nothing is left to do.
  auto ready = report_web_renderer_ready(*state, release);
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->state, "idle");
  EXPECT_EQ(ready->decision, "none");
  EXPECT_TRUE(read_current_pointer(read_file(root() / "current.json"))->ready);

  // A restart restores it from its verified archive.
  WebProtocolRoot next_protocol;
  // Starts with an empty protocol root and version state, so the values checked below can only
  // come from what is on disk.
  base::RuntimeVersionState next_versions;
  auto restarted = DesktopUpdateState::initialize_with(root(), next_protocol, next_versions, stand_in.config());
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_EQ(next_protocol.get(), folder / "content");
  EXPECT_EQ(next_versions.web_sequence(), 2u);
}

TEST_F(UpdateCheckStack, TheStatusShowsEachStepWhileItRuns) {
  json bundle = stand_in.publish_bundle(6, {{"index.html", "<p>6</p>"}});
  {
    // Plants an old error code that the check has to clear when it begins. The block ends the
    // runtime lock before the check and the status calls need it.
    auto runtime = state->lock_runtime();
    (*runtime)->status.error_code = "POLICY_INVALID";
  }
  // Both answers stop for a moment after their first bytes, long enough to
  // read the status in between.
  stand_in.add_fault({{"path", kPolicyPath}, {"kind", "stall"}, {"afterBytes", 1}, {"ms", 400}, {"times", 1}});
  // Polling every 5 ms, the test has about 80 chances to see "checking" in 400 ms and about 160 to
  // see "downloading" in 800 ms. The default download options have to put up with the longer
  // pause, since run_check is given none.
  stand_in.add_fault({{"path", bundle.at("path")}, {"kind", "stall"}, {"afterBytes", 1}, {"ms", 800}, {"times", 1}});
  // Runs on its own thread so that this one can poll. The future's destructor waits for the check,
  // so an early return from an ASSERT does not leave it running on a destroyed fixture.
  auto check = std::async(std::launch::async, [&] { return run_check(); });
  auto seen = [&](std::string_view wanted) {
    return test_support::poll_until([&] { return state->status()->state == wanted; }, std::chrono::seconds(5),
                                    std::chrono::milliseconds(5));
  };
  ASSERT_TRUE(seen("checking"));
  EXPECT_FALSE(state->status()->error_code);
  ASSERT_TRUE(seen("downloading"));
  auto downloading = state->status();
  EXPECT_EQ(downloading->decision, "optional-web");
  ASSERT_TRUE(downloading->progress);
  EXPECT_EQ(downloading->progress->downloaded, 0u);
  // The total is the size the policy declares, so it is known before the download has finished.
  EXPECT_EQ(downloading->progress->total, bundle.at("compressedSize").get<std::uint64_t>());
  auto done = check.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->state, "applying");
  EXPECT_FALSE(done->progress);
}

TEST_F(UpdateCheckStack, AFaultyBundleLeavesTheInterfaceAndThePointerUntouched) {
  struct Case {
    std::string label;
    // Has no path, because that is known only once the bundle is published; the loop adds it.
    json fault;       // on the bundle's path; null: none
    // Only whether it is null counts. Any other value makes the loop declare one byte more than
    // the archive has.
    json web_values;  // policy overrides; null: none
    std::string error;  // exact, or a prefix ending in ": "
    json files = nullptr;  // the archive's files; null: a good one
  };
  // The size rows cover three separate checks. A declared length is compared with the policy up
  // front, an undeclared extra byte is caught while reading, and a body that ends early is found
  // at its end: for an archive of N bytes, the policy says N + 1 and N arrive.
  const std::vector<Case> cases = {
      {"wrong digest", {{"kind", "wrongDigest"}}, nullptr, "web bundle SHA-256 does not match policy"},
      {"longer than declared",
       {{"kind", "oversize"}, {"extraBytes", 1}},
       nullptr,
       "web bundle Content-Length does not match policy"},
      {"one byte more without a length",
       {{"kind", "oversize"}, {"extraBytes", 1}, {"declare", false}},
       nullptr,
       "web bundle exceeds the policy size"},
      {"one byte fewer without a length", {{"kind", "noLength"}}, "bigger", "web bundle size does not match policy"},
      {"cut off", {{"kind", "cutoff"}}, nullptr, "failed to read Web bundle: "},
      {"stalled", {{"kind", "stall"}, {"afterBytes", 10}, {"ms", 5000}}, nullptr, "failed to read Web bundle: "},
      // A byte now and then keeps it under the low-speed limit, never stalled.
      {"trickling",
       {{"kind", "throttle"}, {"chunkBytes", 1}, {"delayMs", 200}},
       nullptr,
       "failed to read Web bundle: "},
      {"redirected",
       {{"kind", "redirect"}, {"status", 302}, {"location", "/elsewhere.zip"}},
       nullptr,
       "web bundle request failed with HTTP 302 Found"},
      {"missing", {{"kind", "status"}, {"status", 404}}, nullptr, "web bundle request failed with HTTP 404 Not Found"},
      {"unsafe archive path", nullptr, nullptr, "web bundle contains an unsafe path",
       json::array({{{"name", "index.html"}, {"text", "x"}}, {{"name", "../escape.txt"}, {"text", "x"}}})},
  };
  for (const auto& c : cases) {
    // Service, root, protocol root and versions are new for each row, so the checks for an empty
    // web folder and a missing pointer cannot be met or spoiled by another row.
    UpdateStandIn space = UpdateStandIn::fresh("bundle-fault");
    TempDir own;
    WebProtocolRoot own_protocol;
    base::RuntimeVersionState own_versions;
    auto made =
        DesktopUpdateState::initialize_with(own.path / "updates-v2", own_protocol, own_versions, space.config());
    ASSERT_TRUE(made);
    auto fresh = *made;
    json spec = {{"sequence", 3}, {"files", json::array({{{"name", "index.html"}, {"text", "<p>3</p>"}}})}};
    if (!c.files.is_null()) spec["files"] = c.files;
    json bundle = space.publish_bundle(spec);
    if (!c.fault.is_null()) {
      json fault = c.fault;
      fault["path"] = bundle.at("path");
      space.add_fault(fault);
    }
    if (!c.web_values.is_null()) {
      space.set_policy({{"web", {{"compressedSize", bundle.at("compressedSize").get<std::uint64_t>() + 1}}}});
    }
    RecordingWindow own_window;
    WebDownloadOptions options;
    // The 5000 ms stall passes this limit by far. The trickle sends a byte every 200 ms, which
    // resets the stall clock in time, but at about 5 bytes a second it falls under the 1024 of the
    // low-speed limit.
    options.stall_timeout = std::chrono::milliseconds(500);
    options.low_speed = {1024, std::chrono::seconds(1)};
    auto status = startup_update(fresh, own_window.host(), options);
    // Unlike a policy that cannot be fetched, a failed bundle makes the command itself fail. The
    // status is therefore read separately below.
    ASSERT_FALSE(status) << c.label;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(status.error().starts_with(c.error)) << c.label << ": " << status.error();
    } else {
      EXPECT_EQ(status.error(), c.error) << c.label;
    }
    auto after = fresh->status();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->state, "error") << c.label;
    // The decision outlives the failure, so the status still says which update was being
    // attempted.
    EXPECT_EQ(after->decision, "optional-web") << c.label;
    EXPECT_EQ(after->error_code, "WEB_UPDATE_FAILED") << c.label;
    EXPECT_FALSE(after->progress) << c.label;
    EXPECT_FALSE(fs::exists(own.path / "updates-v2" / "current.json")) << c.label;
    EXPECT_FALSE(own_protocol.get()) << c.label;
    EXPECT_EQ(own_versions.web_sequence(), 1u) << c.label;
    EXPECT_TRUE(own_window.loads.empty()) << c.label;
    // Lists the folder directly because staging_folders looks at the fixture's root, not at this
    // row's.
    for (const auto& entry : fs::directory_iterator(own.path / "updates-v2")) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("web-update-")) << c.label;
    }
    // is_empty throws if the folder is missing, so this also needs the web folder to exist.
    EXPECT_TRUE(fs::is_empty(own.path / "updates-v2" / "web")) << c.label;
  }
}

TEST_F(UpdateCheckStack, AnActivationThatFailsRemovesTheNewBundle) {
  json bundle = stand_in.publish_bundle(4, {{"index.html", "<p>4</p>"}}, {{"enforcement", "optional"}});
  std::string release = bundle.at("releaseId");
  // The load callback still returns a value, not an error. The check itself has to turn this
  // outcome into a failure.
  window.outcome = MainWindowLoad::no_main_window;
  auto status = run_check();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "main window is unavailable");
  // The window is asked only after the bundle is in place and active, so the failure has to undo
  // the release folder, the pointer and the protocol root together.
  EXPECT_FALSE(fs::exists(root() / "web" / release));
  EXPECT_FALSE(fs::exists(root() / "current.json"));
  EXPECT_FALSE(protocol.get());
  auto after = state->status();
  EXPECT_EQ(after->state, "error");
  EXPECT_EQ(after->decision, "required-web");
  EXPECT_EQ(after->error_code, "WEB_UPDATE_ACTIVATION_FAILED");
  // The status keeps naming the release that failed, while the web sequence is back at the 1 that
  // is running.
  EXPECT_EQ(after->target_version, release);
  EXPECT_EQ(after->web_sequence, 1u);

  // Nothing remembers the failed release: the next check installs it again.
  window.outcome = MainWindowLoad::started;
  auto again = run_check();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->state, "applying");
  EXPECT_TRUE(fs::exists(root() / "web" / release / "content" / "index.html"));
}

// current.json still names a confirmed release whose restore at start was
// put off (the built-in interface serves, the web sequence is 1), and the
// policy offers that release again. When its activation fails without
// replacing or deleting the pointer, the release's folder must stay: the
// pointer never names a release that is gone.
TEST_F(UpdateCheckStack, AFailedActivationKeepsTheReleaseThePointerNames) {
  struct Case {
    std::string label;
    std::string op;    // the operation of the Fs that fails
    std::string name;  // the start of the last component it fails on
    MainWindowLoad load;
    std::string error;  // a prefix of the command's error
    bool ready;         // the pointer left on disk
  };
  // In the first row the write of the new pointer fails, so the old one stays with ready true. In
  // the second the new pointer is written with ready false, the missing window starts a rollback,
  // and its delete fails, so that new pointer stays. Both name the same release.
  const std::vector<Case> cases = {
      {"the new pointer cannot be written", "create_new", ".tmp", MainWindowLoad::started,
       "failed to create update state file: ", true},
      {"the rollback cannot delete the new pointer", "unlink", "current.json", MainWindowLoad::no_main_window,
       "failed to remove ", false},
  };
  for (const auto& c : cases) {
    UpdateStandIn space = UpdateStandIn::fresh("pointer-kept");
    TempDir own;
    fs::path own_root = own.path / "updates-v2";
    json bundle = space.publish_bundle(3, {{"index.html", "<p>3</p>"}});
    std::string release = bundle.at("releaseId");
    {
      // Installs and confirms sequence 3 in a scope of its own, so that this first state is gone
      // before the next one starts on the same root.
      WebProtocolRoot first_protocol;
      base::RuntimeVersionState first_versions;
      auto first = DesktopUpdateState::initialize_with(own_root, first_protocol, first_versions, space.config());
      ASSERT_TRUE(first) << c.label;
      RecordingWindow first_window;
      auto installed = startup_update(*first, first_window.host());
      ASSERT_TRUE(installed) << c.label << ": " << installed.error();
      ASSERT_TRUE(report_web_renderer_ready(**first, release)) << c.label;
    }
    // A start whose restore was put off (a full disk, say) holds no pointer
    // and serves the built-in interface, while current.json stays.
    fs::path pointer_file = own_root / "current.json";
    // Hidden during the start and put back after it: the state comes up without a pointer although
    // the file is there again by the time of the check.
    fs::rename(pointer_file, own.path / "aside.json");
    // Declared before the state that is given it, so it is destroyed after that state. No hook is
    // set yet, so the start runs without injected failures.
    test_support::InjectingFs files;
    WebProtocolRoot own_protocol;
    base::RuntimeVersionState own_versions;
    auto made = DesktopUpdateState::initialize_with(own_root, own_protocol, own_versions, space.config(), files);
    ASSERT_TRUE(made) << c.label;
    fs::rename(own.path / "aside.json", pointer_file);
    // The case depends on this: with sequence 1 running, the policy's 3 counts as newer and the
    // check goes on to install it.
    ASSERT_EQ(own_versions.web_sequence(), 1u) << c.label;

    // The hook returns the errno to inject, or 0 to let the operation through. Matching the start
    // of the last component catches temporary files whose names go on after ".tmp".
    files.hook = [&](const std::string& op, const std::string& name) {
      return op == c.op && fs::path(name).filename().string().starts_with(c.name) ? EIO : 0;
    };
    RecordingWindow own_window;
    own_window.outcome = c.load;
    auto status = startup_update(*made, own_window.host());
    ASSERT_FALSE(status) << c.label;
    EXPECT_TRUE(status.error().starts_with(c.error)) << c.label << ": " << status.error();
    EXPECT_EQ((*made)->status()->error_code, "WEB_UPDATE_ACTIVATION_FAILED") << c.label;

    auto pointer = read_current_pointer(read_file(pointer_file));
    ASSERT_TRUE(pointer) << c.label;
    EXPECT_EQ(pointer->current.release_id, release) << c.label;
    EXPECT_EQ(pointer->ready, c.ready) << c.label;
    EXPECT_EQ(read_file(own_root / "web" / release / "content" / "index.html"), "<p>3</p>") << c.label;
    if (c.ready) {
      // The confirmed release is restored at the next start.
      WebProtocolRoot next_protocol;
      base::RuntimeVersionState next_versions;
      // Starts without the injecting file system, so the restore meets no failure.
      auto next = DesktopUpdateState::initialize_with(own_root, next_protocol, next_versions, space.config());
      ASSERT_TRUE(next) << c.label;
      EXPECT_EQ(next_protocol.get(), own_root / "web" / release / "content") << c.label;
      EXPECT_EQ(next_versions.web_sequence(), 3u) << c.label;
    }
  }
}

TEST_F(UpdateCheckStack, ASecondCheckWaitsForTheFirstAndThenChecksInFull) {
  stand_in.publish_bundle(5, {{"index.html", "<p>5</p>"}});
  // Set before the other thread exists, so it needs no lock.
  window.hold = true;  // the first check stops in its activation
  auto first = std::async(std::launch::async, [&] { return run_check(); });
  ASSERT_TRUE(window.wait_for_load());
  auto second = std::async(std::launch::async, [&] { return run_check(); });
  // The second check does not start while the first holds the operation.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // One request so far shows that the second check is waiting before its policy fetch, not
  // somewhere later.
  EXPECT_EQ(policy_requests(), 1u);
  // Has to come before either get(), since the first check cannot end while held and the second
  // waits for the first.
  window.release();
  auto first_status = first.get();
  auto second_status = second.get();
  ASSERT_TRUE(first_status) << first_status.error();
  ASSERT_TRUE(second_status) << second_status.error();
  EXPECT_EQ(first_status->state, "applying");
  // The second found the bundle already active.
  EXPECT_EQ(second_status->decision, "none");
  EXPECT_EQ(second_status->web_sequence, 5u);
  // The waiting check fetched a policy of its own and did not reuse the first one's answer.
  EXPECT_EQ(policy_requests(), 2u);
}

}  // namespace
}  // namespace norvelta::desktop_update
