// Activation of an installed web bundle, the readiness report and the
// watchdog's rollback, over a real update root and a recording stand-in for
// the main window (the real window is driven by the GUI test).
#include "desktop_update/web_activation.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_update/policy_rules.h"
#include "support/descriptor_limit.h"
#include "support/files.h"
#include "support/injecting_fs.h"
#include "support/poll.h"
#include "support/temp_dir.h"
#include "support/update_state.h"

namespace norvelta::desktop_update {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The main window as the updater sees it: answers each load with `outcome`
// and remembers the addresses.
struct FakeWindow {
  // Guards the vectors below. With run_detached_after the watchdog calls in from another thread
  // while the test is polling load_count().
  std::mutex mutex;
  std::vector<std::string> loads;
  Result<MainWindowLoad> outcome = MainWindowLoad::started;
  // Work handed to run_after is stored and not run. A test fires a watchdog by calling
  // timers[i](), on its own thread and at a moment it chooses; delays[i] is the wait that was
  // asked for.
  std::vector<std::function<void()>> timers;
  std::vector<std::chrono::milliseconds> delays;

  // The callbacks capture this, so the window must outlive every copy of the host and any timer
  // that still holds one.
  UpdateHost host() {
    UpdateHost h;
    h.load_main_window = [this](std::string_view url) -> Result<MainWindowLoad> {
      std::lock_guard hold(mutex);
      loads.emplace_back(url);
      return outcome;
    };
    // The work is only queued here. Running it under the lock would deadlock, since a watchdog
    // that rolls back calls load_main_window, which takes the same non-recursive mutex.
    h.run_after = [this](std::chrono::milliseconds delay, std::function<void()> work) {
      std::lock_guard hold(mutex);
      delays.push_back(delay);
      timers.push_back(std::move(work));
    };
    return h;
  }
  std::size_t load_count() {
    std::lock_guard hold(mutex);
    return loads.size();
  }
};

// Gives each test a state over its own update root. The state works on the very protocol and
// versions objects held here, so tests see its effects through them; both are declared before
// state and are destroyed after the fixture lets go of it.
class WebActivationTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto made = DesktopUpdateState::initialize_with(root(), protocol, versions, std::nullopt);
    ASSERT_TRUE(made) << made.error();
    state = *made;
  }

  fs::path root() const { return dir.path / "updates-v2"; }
  fs::path release(std::string_view id) const { return root() / "web" / std::string(id); }
  fs::path pointer_file() const { return root() / "current.json"; }

  // An installed bundle as the install step leaves it.
  WebRecord installed(std::string id, std::uint64_t sequence) {
    write_file(release(id) / "bundle.zip", "zip bytes");
    write_file(release(id) / "content" / "index.html", "<!doctype html>");
    // The size 9 is the length of "zip bytes", while the digest is 64 times 'a' and does not
    // belong to that file. Activation succeeds with it all the same, so these tests say nothing
    // about digest checks.
    return WebRecord{std::move(id), sequence, std::string(64, 'a'), 9};
  }

  // Reads the pointer from disk and not from the runtime. A missing file gives an empty result; an
  // unreadable one does too, but also records a test failure, so the two cannot be confused.
  std::optional<CurrentPointer> stored_pointer() {
    if (!fs::exists(pointer_file())) return std::nullopt;
    auto pointer = read_current_pointer(read_file(pointer_file()));
    EXPECT_TRUE(pointer) << pointer.error();
    return pointer ? std::optional(*pointer) : std::nullopt;
  }

  // The ordered JSON type keeps the keys in the order they were written, which lets tests compare
  // the whole status with one literal string. The status is dereferenced unchecked, so this must
  // not be called once the runtime is poisoned.
  std::string status_json() { return nlohmann::ordered_json(*state->status()).dump(); }

  // What a rollback leaves: no pointer, no release folder, the built-in
  // interface served, and the status naming the release and the code.
  void expect_rolled_back(std::string_view id, std::string_view code, const std::string& label = "") {
    // The file, the release folder, the served root and the reported sequence are separate pieces
    // of state, and a rollback has to reset them together. Sequence 1 is what versions reports
    // while the built-in interface is served.
    EXPECT_FALSE(fs::exists(pointer_file())) << label;
    EXPECT_FALSE(fs::exists(release(id))) << label;
    EXPECT_FALSE(protocol.get()) << label;
    EXPECT_EQ(versions.web_sequence(), 1u) << label;
    auto status = state->status();
    ASSERT_TRUE(status) << label;
    EXPECT_EQ(status->state, "error") << label;
    EXPECT_EQ(status->decision, "required-web") << label;
    EXPECT_EQ(status->target_version, std::string(id)) << label;
    EXPECT_EQ(status->error_code, std::string(code)) << label;
    EXPECT_EQ(status->web_sequence, 1u) << label;
    // The pointer is also held in memory. Were it left there, the runtime would still name a
    // release whose folder is gone.
    auto runtime = state->lock_runtime();
    ASSERT_TRUE(runtime);
    EXPECT_FALSE((*runtime)->current_pointer) << label;
  }

  TempDir dir;
  WebProtocolRoot protocol;
  base::RuntimeVersionState versions;
  std::shared_ptr<DesktopUpdateState> state;
  FakeWindow window;
};

// A policy whose web part names `release` and whose shell is the running one.
UpdatePolicy policy_naming(std::uint64_t sequence) {
  // With the running version as the latest shell and low minimums, this policy offers no shell and
  // requires nothing; a test then changes one field. The sequence also forms the release id: 10
  // gives "web-10-abcdef0".
  UpdatePolicy p;
  p.schema_version = 2;
  p.shell.latest_version = std::string(running_shell_version());
  p.shell.minimum_version = "0.1.0";
  p.shell.artifacts["linux-x64"] = ShellArtifact{};
  p.web.latest_sequence = sequence;
  p.web.minimum_sequence = 1;
  p.web.release_id = "web-" + std::to_string(sequence) + "-abcdef0";
  return p;
}

TEST_F(WebActivationTest, ActivationServesTheBundleUntilAMatchingReportMakesItStay) {
  WebRecord record = installed("web-7-abcdef0", 7);
  ASSERT_TRUE(activate_web_bundle(state, window.host(), record));

  // The last field is the ready mark. Activation writes false, and the matching report further
  // down turns it into true while the other fields stay as they are.
  EXPECT_EQ(stored_pointer(), (CurrentPointer{2, "0.2.3", record, false}));
  EXPECT_EQ(protocol.get(), release(record.release_id) / "content");
  EXPECT_EQ(versions.web_sequence(), 7u);
  EXPECT_EQ(window.loads, std::vector<std::string>{"norvelta-web://localhost/index.html"});
  ASSERT_EQ(window.timers.size(), 1u);
  // ready_timeout was not set on this host, so this is the default wait before the watchdog looks.
  EXPECT_EQ(window.delays[0], std::chrono::seconds(30));
  EXPECT_EQ(
      status_json(),
      R"({"state":"applying","decision":"none","enabled":false,"shellVersion":"0.2.3","webSequence":7,"channel":"stable"})");

  // Without a stored policy the report leaves the status idle.
  auto reported = report_web_renderer_ready(*state, record.release_id);
  ASSERT_TRUE(reported) << reported.error();
  EXPECT_EQ(
      nlohmann::ordered_json(*reported).dump(),
      R"({"state":"idle","decision":"none","enabled":false,"shellVersion":"0.2.3","webSequence":7,"channel":"stable"})");
  EXPECT_EQ(stored_pointer(), (CurrentPointer{2, "0.2.3", record, true}));

  // The watchdog fires later and finds a ready bundle: nothing happens.
  window.timers[0]();
  EXPECT_EQ(stored_pointer(), (CurrentPointer{2, "0.2.3", record, true}));
  EXPECT_TRUE(fs::exists(release(record.release_id) / "content" / "index.html"));
  EXPECT_EQ(protocol.get(), release(record.release_id) / "content");
  // Still one load: a watchdog that finds its release ready must not reload the page under the
  // user.
  EXPECT_EQ(window.load_count(), 1u);
}

TEST_F(WebActivationTest, ABundleThatNeverReportsIsRolledBackByTheWatchdog) {
  WebRecord record = installed("web-8-abcdef0", 8);
  UpdateHost host = window.host();
  // The real timer of the program, shortened.
  host.run_after = run_detached_after;
  // 50 ms with no report is enough for the watchdog to act, on a thread of its own; the 5 seconds
  // below are only the upper bound for a slow machine.
  host.ready_timeout = std::chrono::milliseconds(50);
  ASSERT_TRUE(activate_web_bundle(state, host, record));
  // The second load is the signal that the rollback is over. The checks that follow do not wait
  // again, so they rely on the reload coming after the pointer, folder and status have been dealt
  // with.
  ASSERT_TRUE(test_support::poll_until([&] { return window.load_count() == 2; }, std::chrono::seconds(5)));

  expect_rolled_back(record.release_id, "WEB_UPDATE_READY_TIMEOUT");
  // Bundle and built-in interface share one address. What the window shows depends on the protocol
  // root, which is why the rollback must clear that root before it reloads.
  EXPECT_EQ(window.loads[1], "norvelta-web://localhost/index.html");
  // A report after the rollback changes nothing.
  std::string before = status_json();
  // The late report is answered and not refused, but it must not write a ready pointer for a
  // release that was already deleted.
  auto late = report_web_renderer_ready(*state, record.release_id);
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(nlohmann::ordered_json(*late).dump(), before);
  EXPECT_FALSE(fs::exists(pointer_file()));
}

TEST_F(WebActivationTest, ReadinessReports) {
  WebRecord record = installed("web-5-abcdef0", 5);
  const std::string unchanged = status_json();
  struct Case {
    std::string label;
    bool active;
    std::string release_id;
    std::string error;  // empty: the status is answered
  };
  // The order matters: the cases share one state and nothing undoes an activation, so those that
  // need the built-in interface come first. "web-5" is ill-formed for lack of its last part;
  // "../web-5-abcdef0" would lead out of the release folder if it were used as a path.
  const std::vector<Case> cases = {
      {"ill-formed id, nothing active", false, "web-5", "web release id is invalid"},
      {"well-formed id, built-in interface", false, "web-5-abcdef0", ""},
      {"ill-formed id, bundle active", true, "../web-5-abcdef0", "web release id is invalid"},
      {"another release", true, "web-6-abcdef0", "renderer release does not match the active Web bundle"},
  };
  for (const auto& c : cases) {
    if (c.active) {
      ASSERT_TRUE(activate_web_bundle(state, window.host(), record)) << c.label;
    }
    std::string before = status_json();
    auto before_pointer = stored_pointer();
    auto reported = report_web_renderer_ready(*state, c.release_id);
    if (c.error.empty()) {
      ASSERT_TRUE(reported) << c.label << ": " << reported.error();
      // With no bundle active, a well-formed id gets the status taken before the loop, whichever
      // release it names.
      EXPECT_EQ(nlohmann::ordered_json(*reported).dump(), unchanged) << c.label;
    } else {
      ASSERT_FALSE(reported) << c.label;
      EXPECT_EQ(reported.error(), c.error) << c.label;
    }
    // A refused report must leave no trace: the status stays as it was and the pointer keeps its
    // unready mark.
    EXPECT_EQ(status_json(), before) << c.label;
    EXPECT_EQ(stored_pointer(), before_pointer) << c.label;
  }
}

TEST_F(WebActivationTest, AReportEvaluatesTheStoredPolicyAgain) {
  struct Case {
    std::string label;
    std::uint64_t policy_sequence;
    std::string shell_latest;
    std::string state, decision;
    std::optional<std::string> target;
  };
  // The active bundle has sequence 9 and the running shell is 0.2.3. A policy at 9 therefore
  // offers nothing, one at 10 offers web-10-abcdef0, and shell 0.2.4 is offered with its version
  // as the target.
  const std::vector<Case> cases = {
      {"policy names this bundle", 9, "0.2.3", "idle", "none", std::nullopt},
      {"a newer shell is offered", 9, "0.2.4", "available", "optional-shell", "0.2.4"},
      {"a newer bundle is out", 10, "0.2.3", "available", "optional-web", "web-10-abcdef0"},
  };
  for (const auto& c : cases) {
    // Installing and activating the same release again puts the ready mark back to false, so each
    // case proves that its own report set it.
    WebRecord record = installed("web-9-abcdef0", 9);
    ASSERT_TRUE(activate_web_bundle(state, window.host(), record)) << c.label;
    UpdatePolicy policy = policy_naming(c.policy_sequence);
    policy.shell.latest_version = c.shell_latest;
    {
      // The lock lives in its own block because report_web_renderer_ready takes the runtime lock
      // itself; holding it across that call would block the test.
      auto runtime = state->lock_runtime();
      ASSERT_TRUE(runtime);
      (*runtime)->verified_policy = policy;
      (*runtime)->status.last_checked_at = "2026-12-17T06:00:00Z";
    }
    auto reported = report_web_renderer_ready(*state, record.release_id);
    ASSERT_TRUE(reported) << c.label << ": " << reported.error();
    EXPECT_EQ(reported->state, c.state) << c.label;
    EXPECT_EQ(reported->decision, c.decision) << c.label;
    EXPECT_EQ(reported->target_version, c.target) << c.label;
    EXPECT_EQ(reported->web_sequence, 9u) << c.label;
    EXPECT_EQ(reported->last_checked_at, "2026-12-17T06:00:00Z") << c.label;
    EXPECT_TRUE(stored_pointer()->ready) << c.label;
  }
  // A policy that now regresses the bundle fails the report, yet the bundle
  // stays marked ready.
  {
    auto runtime = state->lock_runtime();
    (*runtime)->verified_policy = policy_naming(8);
  }
  // The policy now ends at 8 while 9 is active, so evaluation fails. The ready mark concerns the
  // page that did start and does not depend on what the policy says, so the error must not undo
  // it.
  auto reported = report_web_renderer_ready(*state, "web-9-abcdef0");
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error(), "update policy regresses the installed version");
  EXPECT_TRUE(stored_pointer()->ready);
}

TEST_F(WebActivationTest, AFailedActivationRollsBackAtOnce) {
  struct Case {
    std::string label;
    Result<MainWindowLoad> outcome;
    bool poison_protocol;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no main window", MainWindowLoad::no_main_window, false, "main window is unavailable"},
      {"entry page does not parse", MainWindowLoad::invalid_url, false, "web bundle URL is invalid"},
      {"window refuses the load", fail(std::string("the window is gone")), false,
       "failed to activate web bundle: the window is gone"},
      {"scheme root poisoned", MainWindowLoad::started, true, "web update protocol lock is poisoned"},
  };
  for (const auto& c : cases) {
    // Each case gets its own root folder and protocol object, because a poisoned one would spoil
    // the cases after it. versions is shared, so a sequence left at 3 by one case would show in
    // its check.
    WebProtocolRoot own_protocol;
    auto made = DesktopUpdateState::initialize_with(dir.path / c.label, own_protocol, versions, std::nullopt);
    ASSERT_TRUE(made);
    auto fresh = *made;
    FakeWindow failing;
    failing.outcome = c.outcome;
    // Poisoned only after initialize_with has succeeded, so the failure belongs to the activation.
    if (c.poison_protocol) own_protocol.poison_for_test();
    fs::path folder = dir.path / c.label / "web" / "web-3-abcdef0";
    write_file(folder / "content" / "index.html", "<!doctype html>");
    auto activated = activate_web_bundle(fresh, failing.host(), WebRecord{"web-3-abcdef0", 3, std::string(64, 'a'), 9});
    ASSERT_FALSE(activated) << c.label;
    EXPECT_EQ(activated.error(), c.error) << c.label;
    // The rollback has already happened when activate_web_bundle returns, so no watchdog may be
    // left to roll back a second time.
    EXPECT_TRUE(failing.timers.empty()) << c.label;
    EXPECT_FALSE(fs::exists(dir.path / c.label / "current.json")) << c.label;
    EXPECT_EQ(versions.web_sequence(), 1u) << c.label;
    auto status = fresh->status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->error_code, "WEB_UPDATE_ACTIVATION_FAILED") << c.label;
    EXPECT_EQ(status->target_version, "web-3-abcdef0") << c.label;
    EXPECT_EQ(status->web_sequence, 1u) << c.label;
    // With a poisoned root, neither the folder nor the served root is checked. Pointer, sequence
    // and status are still expected to be reset, as the checks above show.
    if (!c.poison_protocol) {
      EXPECT_FALSE(fs::exists(folder)) << c.label;
      EXPECT_FALSE(own_protocol.get()) << c.label;
    }
  }
}

TEST_F(WebActivationTest, ARollbackServesTheBuiltInInterfaceBeforeItDeletesAnything) {
  WebRecord record = installed("web-9-abcdef0", 9);
  ASSERT_TRUE(activate_web_bundle(state, window.host(), record));
  // Declared outside the block so that the result survives it. The descriptor limit is lifted
  // before the assertions, which may need descriptors of their own.
  Result<bool> rolled = false;
  {
    // No descriptor is left, so the release folder cannot be opened for its
    // removal.
    test_support::DescriptorLimit limit(0);
    rolled = fail_web_activation(*state, record.release_id, "WEB_UPDATE_READY_TIMEOUT");
  }
  ASSERT_FALSE(rolled);
  EXPECT_TRUE(rolled.error().starts_with("failed to remove " + release(record.release_id).string() + ": "))
      << rolled.error();
  // What is left of the release is no longer served, and the cloud requests
  // no longer name its sequence.
  EXPECT_FALSE(protocol.get());
  EXPECT_EQ(versions.web_sequence(), 1u);
  EXPECT_EQ(state->status()->web_sequence, 1u);
  EXPECT_EQ(state->status()->error_code, "WEB_UPDATE_READY_TIMEOUT");
  // The pointer goes although the folder could not be removed, so nothing on disk names the
  // half-deleted release any more.
  EXPECT_FALSE(fs::exists(pointer_file()));
}

// The watchdog's rollback lets go of the release and serves the built-in
// interface before it deletes anything; a deletion that fails then must not
// keep the window on the page that never became ready.
TEST_F(WebActivationTest, TheWatchdogReloadsTheBuiltInInterfaceWhenADeletionFails) {
  struct Case {
    std::string label;
    std::string op;    // the operation of the Fs that fails
    std::string name;  // the last component of the entry it fails on
    std::string failed_path;
  };
  const std::vector<Case> cases = {
      {"the pointer file", "unlink", "current.json", "current.json"},
      {"the release folder", "remove_dir", "web-8-abcdef0", "web/web-8-abcdef0"},
  };
  for (const auto& c : cases) {
    // The state keeps using this object after initialize_with, as the hook set later shows, so it
    // is declared first and destroyed last.
    test_support::InjectingFs files;
    WebProtocolRoot own_protocol;
    base::RuntimeVersionState own_versions;
    fs::path own_root = dir.path / c.op / "updates-v2";
    auto made = DesktopUpdateState::initialize_with(own_root, own_protocol, own_versions, std::nullopt, files);
    ASSERT_TRUE(made) << made.error();
    auto own = *made;
    write_file(own_root / "web" / "web-8-abcdef0" / "content" / "index.html", "<!doctype html>");
    FakeWindow own_window;
    ASSERT_TRUE(activate_web_bundle(own, own_window.host(), WebRecord{"web-8-abcdef0", 8, std::string(64, 'a'), 9}))
        << c.label;
    // Set only after the activation, so that the deletions fail in the rollback and nowhere
    // earlier. The hook returns an errno value, and 0 lets the operation through. Comparing the
    // last component makes it match whether a bare name or a longer path is passed.
    files.hook = [&](const std::string& op, const std::string& name) {
      return op == c.op && fs::path(name).filename() == c.name ? EACCES : 0;
    };
    ASSERT_EQ(own_window.timers.size(), 1u) << c.label;
    // Runs the watchdog on this thread, so its work is finished when the call returns and no
    // polling is needed.
    own_window.timers[0]();

    EXPECT_EQ(own_window.loads,
              (std::vector<std::string>{"norvelta-web://localhost/index.html", "norvelta-web://localhost/index.html"}))
        << c.label;
    // The entry is still there, which proves that the injected failure was really hit and the
    // reload did not simply follow a clean rollback.
    EXPECT_TRUE(fs::exists(own_root / c.failed_path)) << c.label;
    EXPECT_FALSE(own_protocol.get()) << c.label;
    EXPECT_EQ(own_versions.web_sequence(), 1u) << c.label;
    auto status = own->status();
    ASSERT_TRUE(status) << c.label;
    EXPECT_EQ(status->error_code, "WEB_UPDATE_READY_TIMEOUT") << c.label;
    EXPECT_EQ(status->web_sequence, 1u) << c.label;
  }
}

TEST_F(WebActivationTest, AFolderFlushThatFailsNeverCostsTheBundleThePointerNames) {
  WebRecord first = installed("web-4-abcdef0", 4);
  ASSERT_TRUE(activate_web_bundle(state, window.host(), first));
  ASSERT_TRUE(report_web_renderer_ready(*state, first.release_id));
  // In force from here to the end of the test, so it covers the second activation and its report
  // but not the first release's.
  test_support::FailingFolderFlush failing;
  WebRecord second = installed("web-5-abcdef0", 5);
  auto activated = activate_web_bundle(state, window.host(), second);
  // By the time the flush fails, the pointer on disk may already name the new release. Treating
  // that as a failed activation would delete the very folder it points to, so the activation must
  // succeed.
  ASSERT_TRUE(activated) << activated.error();
  EXPECT_EQ(stored_pointer(), (CurrentPointer{2, "0.2.3", second, false}));
  EXPECT_TRUE(fs::exists(release(second.release_id) / "content" / "index.html"));
  EXPECT_EQ(protocol.get(), release(second.release_id) / "content");
  auto reported = report_web_renderer_ready(*state, second.release_id);
  ASSERT_TRUE(reported) << reported.error();
  EXPECT_EQ(stored_pointer(), (CurrentPointer{2, "0.2.3", second, true}));
}

TEST_F(WebActivationTest, ANewReleaseReplacesTheReadyOneAndItsFolder) {
  WebRecord first = installed("web-4-abcdef0", 4);
  ASSERT_TRUE(activate_web_bundle(state, window.host(), first));
  ASSERT_TRUE(report_web_renderer_ready(*state, first.release_id));
  WebRecord second = installed("web-5-abcdef0", 5);
  ASSERT_TRUE(activate_web_bundle(state, window.host(), second));
  // The old folder goes as soon as the second release is activated, before that release has
  // reported ready. This is why a later rollback can only reach the built-in interface.
  EXPECT_FALSE(fs::exists(release(first.release_id)));
  EXPECT_EQ(protocol.get(), release(second.release_id) / "content");
  EXPECT_EQ(stored_pointer(), (CurrentPointer{2, "0.2.3", second, false}));

  // The first activation's watchdog guards a release that is no longer
  // active; the second one's rolls back to the built-in interface (the
  // replaced bundle is not brought back).
  window.timers[0]();
  EXPECT_EQ(protocol.get(), release(second.release_id) / "content");
  // The second watchdog's release is the active one, and its pointer still says unready, so this
  // one does roll back. Firing them in this order shows that a watchdog compares its own release
  // id first.
  window.timers[1]();
  expect_rolled_back(second.release_id, "WEB_UPDATE_READY_TIMEOUT");
  EXPECT_FALSE(fs::exists(release(first.release_id)));
}

TEST_F(WebActivationTest, APoisonedRuntimeLockStopsEveryStep) {
  WebRecord record = installed("web-6-abcdef0", 6);
  state->poison_runtime_for_test();
  auto activated = activate_web_bundle(state, window.host(), record);
  ASSERT_FALSE(activated);
  EXPECT_EQ(activated.error(), "desktop update state is poisoned");
  // The pointer was written before the lock was taken; the next start
  // discards an unready pointer. Nothing else changed.
  EXPECT_EQ(stored_pointer(), (CurrentPointer{2, "0.2.3", record, false}));
  EXPECT_FALSE(protocol.get());
  EXPECT_TRUE(window.loads.empty());
  EXPECT_TRUE(window.timers.empty());

  // The report and the rollback fail at the lock with the same error. The rollback must stop there
  // before it deletes anything, so the release folder is still present at the end.
  auto reported = report_web_renderer_ready(*state, record.release_id);
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error(), "desktop update state is poisoned");
  auto rolled = fail_web_activation(*state, record.release_id, "WEB_UPDATE_READY_TIMEOUT");
  ASSERT_FALSE(rolled);
  EXPECT_EQ(rolled.error(), "desktop update state is poisoned");
  EXPECT_TRUE(fs::exists(release(record.release_id)));
}

}  // namespace
}  // namespace norvelta::desktop_update
