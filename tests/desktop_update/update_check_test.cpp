// The parts of the update check that need no update service: a build
// without updates, the guards of the automatic web install, the install of
// verified archive bytes into the update root (real archives made by the
// `zip` tool) and a download that cannot connect. The service side is
// covered by update_check_stack_test.cpp.
#include "desktop_update/update_check.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/process.h"
#include "support/files.h"
#include "support/injecting_fs.h"
#include "support/policy_signing.h"
#include "support/temp_dir.h"

namespace norvelta::desktop_update {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Drives the update check's parts one by one, with addresses that refuse connections wherever a
// request could be made. The fixture zips real files, and web_for derives digest and size from
// those bytes, so a test starts from a matching policy and spoils one thing. Tests of the
// automatic install plant a decision and a policy in the runtime under its lock and let go of the
// lock before calling in. The archive tests need no state at all and judge what
// install_web_archive leaves on disk.
constexpr std::string_view kRelease = "web-12-abcdef0";

class UpdateCheckTest : public ::testing::Test {
 public:
  fs::path root() const { return dir.path / "updates-v2"; }
  fs::path target() const { return root() / "web" / std::string(kRelease); }

  std::shared_ptr<DesktopUpdateState> start(std::optional<UpdateConfig> config) {
    auto state = DesktopUpdateState::initialize_with(root(), protocol, versions, std::move(config));
    EXPECT_TRUE(state) << state.error();
    return *state;
  }

  // A real archive of `files`.
  std::string archive(const std::vector<std::pair<std::string, std::string>>& files) {
    fs::path source = dir.path / ("source-" + std::to_string(archives));
    // The counter moves on here and not in the line above, so both paths share a number: the first
    // call uses source-0 and archive-0.zip, the second source-1 and archive-1.zip.
    fs::path zip = dir.path / ("archive-" + std::to_string(archives++) + ".zip");
    for (const auto& [name, bytes] : files) write_file(source / name, bytes);
    base::ProcessOptions options;
    // Zipping "." from inside the source folder puts index.html at the top of the archive and not
    // below a source folder. The zip file lies outside that folder, so it cannot take itself in.
    options.cwd = source;
    auto zipped = base::run_process({"zip", "-q", "-r", zip.string(), "."}, options);
    EXPECT_TRUE(zipped && zipped->exit_code == 0);
    return read_file(zip);
  }

  WebPolicy web_for(std::string_view bytes) const {
    WebPolicy web;
    web.latest_sequence = 12;
    web.minimum_sequence = 1;
    web.release_id = std::string(kRelease);
    web.download_url = "https://127.0.0.1:1/releases/web/" + std::string(kRelease) + "/bundle.zip";
    // Digest and size come from whatever bytes are passed, even ones that are no archive, so a
    // later refusal is not owed to a mismatch with the policy.
    web.sha256 = base::sha256_hex(bytes);
    web.compressed_size = bytes.size();
    return web;
  }

  std::vector<std::string> staging_folders() const { return test_support::names_starting_with(root(), "web-update-"); }

  TempDir dir;
  WebProtocolRoot protocol;
  base::RuntimeVersionState versions;
  int archives = 0;
};

TEST_F(UpdateCheckTest, WithoutAConfigurationACheckChangesNothing) {
  auto state = start(std::nullopt);
  // Comparing whole dumps catches a change in any member of the status, not only in the ones a
  // test thinks of.
  auto before = nlohmann::ordered_json(*state->status()).dump();
  // No callbacks are set: a check without a configuration has to end before it needs the window or
  // a timer.
  UpdateHost host;
  auto status = startup_update(state, host);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(nlohmann::ordered_json(*status).dump(), before);
  EXPECT_EQ(nlohmann::ordered_json(*state->status()).dump(), before);
  EXPECT_FALSE(versions.policy_verified());
}

TEST_F(UpdateCheckTest, AnUnreachableServiceMeansLocalOnly) {
  // Port 1 of the loopback refuses the connection at once.
  auto state = start(test_support::test_update_config("https://127.0.0.1:1/"));
  // Starts from true, so that the false expected at the end shows that the failed check withdrew
  // it.
  versions.set_policy_verified(true);
  auto fetched = fetch_policy(*state);
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().starts_with("update policy request failed: ")) << fetched.error();
  UpdateHost host;
  auto status = startup_update(state, host);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->state, "local-only");
  EXPECT_EQ(status->decision, "local-only");
  EXPECT_EQ(status->error_code, "POLICY_UNAVAILABLE");
  EXPECT_TRUE(status->last_checked_at);
  EXPECT_FALSE(versions.policy_verified());
}

TEST_F(UpdateCheckTest, APoisonedStateFailsTheCheck) {
  auto state = start(test_support::test_update_config());
  state->poison_runtime_for_test();
  UpdateHost host;
  auto status = startup_update(state, host);
  // A poisoned state fails the command and is not reported as local-only, as an unreachable
  // service is.
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "desktop update state is poisoned");
}

TEST_F(UpdateCheckTest, TheAutomaticInstallNeedsAWebDecisionAndAVerifiedPolicy) {
  auto state = start(test_support::test_update_config());
  UpdateHost host;
  struct Case {
    std::string label;
    std::string decision;
    bool policy;
    std::string error;
  };
  // Each row breaks one condition and meets the other, so its error shows which guard refused. A
  // shell decision counts as no Web update even with a policy at hand.
  const std::vector<Case> cases = {
      {"no update", "none", true, "no Web update is available"},
      {"shell update", "required-shell", true, "no Web update is available"},
      {"web decision without policy", "optional-web", false, "no verified update policy is available"},
  };
  for (const auto& c : cases) {
    std::string before;
    {
      // The lock is held in this block only, because the install and the status call after it need
      // the runtime too.
      auto runtime = state->lock_runtime();
      ASSERT_TRUE(runtime);
      (*runtime)->status.decision = c.decision;
      if (c.policy) {
        (*runtime)->verified_policy = UpdatePolicy{};
      } else {
        (*runtime)->verified_policy.reset();
      }
      before = nlohmann::ordered_json((*runtime)->status).dump();
    }
    auto status = install_and_activate_web(state, host);
    ASSERT_FALSE(status) << c.label;
    EXPECT_EQ(status.error(), c.error) << c.label;
    // A refusal by these guards leaves the status as it was, while a download that was begun and
    // failed records an error in it.
    EXPECT_EQ(nlohmann::ordered_json(*state->status()).dump(), before) << c.label;
  }
}

TEST_F(UpdateCheckTest, AFailedDownloadRecordsTheFailureAndKeepsTheDecision) {
  auto state = start(test_support::test_update_config());
  std::string bytes = archive({{"index.html", "<!doctype html>"}});
  UpdatePolicy policy;
  policy.web = web_for(bytes);
  {
    // Fills in a target, a check time and an old error code, to show below that the first two
    // survive the failure and the last is replaced.
    auto runtime = state->lock_runtime();
    (*runtime)->verified_policy = policy;
    (*runtime)->status.decision = "required-web";
    (*runtime)->status.target_version = std::string(kRelease);
    (*runtime)->status.last_checked_at = "2026-12-17T06:00:00Z";
    (*runtime)->status.error_code = "POLICY_INVALID";
  }
  UpdateHost host;
  // Port 1 of the loopback refuses the connection at once.
  auto status = install_and_activate_web(state, host);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().starts_with("web bundle request failed: ")) << status.error();
  // ordered_json keeps the order in which members are added, so this fixes the order as well as
  // the values. It also shows that no progress is left behind.
  EXPECT_EQ(nlohmann::ordered_json(*state->status()).dump(),
            R"({"state":"error","decision":"required-web","enabled":true,"shellVersion":"0.2.3","webSequence":1,)"
            R"("channel":"stable","targetVersion":"web-12-abcdef0","lastCheckedAt":"2026-12-17T06:00:00Z",)"
            R"("errorCode":"WEB_UPDATE_FAILED"})");
  EXPECT_TRUE(staging_folders().empty());
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(UpdateCheckTest, PolicyValuesAreCheckedBeforeAnyRequest) {
  auto state = start(test_support::test_update_config());
  std::string bytes = archive({{"index.html", "<!doctype html>"}});
  struct Case {
    std::string label;
    std::function<void(WebPolicy&)> edit;
    std::string error;
  };
  // 67108865 is 64 * 1024 * 1024 + 1, one byte over the limit. The plain http row replaces the
  // five letters of "https" with four, which leaves the rest of the URL as it was. The last row
  // names web-13 in a policy for web-12.
  const std::vector<Case> cases = {
      {"empty archive", [](WebPolicy& w) { w.compressed_size = 0; }, "web bundle size is outside the allowed range"},
      {"over 64 MiB", [](WebPolicy& w) { w.compressed_size = 67108865; },
       "web bundle size is outside the allowed range"},
      {"plain http", [](WebPolicy& w) { w.download_url.replace(0, 5, "http"); },
       "update URL must be HTTPS without credentials or fragments"},
      {"foreign release path",
       [](WebPolicy& w) { w.download_url = "https://127.0.0.1:1/releases/web/web-13-abcdef0/bundle.zip"; },
       "web bundle URL does not match its release"},
  };
  for (const auto& c : cases) {
    WebPolicy web = web_for(bytes);
    c.edit(web);
    auto record = install_web_bundle(*state, web);
    ASSERT_FALSE(record) << c.label;
    // Nothing listens at the address, so a request would have ended in a connection error. These
    // texts show that the values were refused before that.
    EXPECT_EQ(record.error(), c.error) << c.label;
  }
}

TEST_F(UpdateCheckTest, VerifiedBytesBecomeTheReleaseFolderAndReplaceAnEarlierCopy) {
  std::string bytes = archive({{"index.html", "<!doctype html><title>new</title>"}, {"assets/app.js", "run()"}});
  WebPolicy web = web_for(bytes);
  // A copy left by an earlier run is replaced, not reused.
  write_file(target() / "content" / "index.html", "old");
  // A file the new archive does not contain: its absence afterwards proves that the folder was
  // replaced as a whole and not merely written over.
  write_file(target() / "stale.txt", "old");
  fs::create_directories(root());
  auto record = install_web_archive(root(), web, bytes);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(*record, (WebRecord{std::string(kRelease), 12, web.sha256, bytes.size()}));
  // The archive is kept beside the unpacked content, byte for byte as it was passed in.
  EXPECT_EQ(read_file(target() / "bundle.zip"), bytes);
  EXPECT_EQ(read_file(target() / "content" / "index.html"), "<!doctype html><title>new</title>");
  EXPECT_EQ(read_file(target() / "content" / "assets" / "app.js"), "run()");
  EXPECT_FALSE(fs::exists(target() / "stale.txt"));
  EXPECT_TRUE(staging_folders().empty());
}

TEST_F(UpdateCheckTest, AFailedInstallLeavesNoStagingFolder) {
  fs::create_directories(root() / "web");
  std::string good = archive({{"index.html", "<!doctype html>"}});
  struct Case {
    std::string label;
    std::string bytes;
    std::function<void()> prepare;
    std::string error;
  };
  // The order matters: the last row leaves a plain file where the release folder belongs, and it
  // would block any row after it. The rows' archives are built with the table, before any prepare
  // step runs.
  const std::vector<Case> cases = {
      {"no entry page", archive({{"main.html", "x"}}), [] {}, "web bundle index.html is missing"},
      {"not an archive", "not a zip", [] {}, ""},
      {"a plain file holds the release's place", good, [&] { write_file(target(), "file"); },
       "failed to replace Web bundle: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    c.prepare();
    auto record = install_web_archive(root(), web_for(c.bytes), c.bytes);
    ASSERT_FALSE(record) << c.label;
    // An empty text means that only the failure itself is checked, not its wording.
    if (!c.error.empty()) {
      EXPECT_EQ(record.error(), c.error) << c.label;
    }
    EXPECT_TRUE(staging_folders().empty()) << c.label;
  }
  // The failed replacement left the file it could not replace in place.
  EXPECT_EQ(read_file(target()), "file");
}

TEST_F(UpdateCheckTest, ACrashAtAnyOperationLeavesThePointerNamingAWholeRelease) {
  // The running release, then a new release installed and pointed to. A
  // second round installs the running release again over its own folder.
  fs::create_directories(root());
  std::string running_bytes = archive({{"index.html", "<!doctype html><title>running</title>"}});
  WebPolicy running = web_for(running_bytes);
  // Changed before record_from_policy reads it below, so that the previous pointer names web-11
  // with sequence 11.
  running.release_id = "web-11-abcdef0";
  running.latest_sequence = 11;
  std::string next_bytes = archive({{"index.html", "<!doctype html><title>next</title>"}});
  const CurrentPointer previous{2, "0.2.3", record_from_policy(running), true};
  fs::path pointer_file = root() / std::string(kCurrentPointerFile);

  // A release counts as whole only with both its entry page and an archive of the recorded digest,
  // so a half-moved folder or one holding another release's archive fails.
  auto whole = [&](const WebRecord& record) {
    fs::path release = root() / "web" / record.release_id;
    return fs::exists(release / "content" / "index.html") &&
           base::sha256_hex(read_file(release / "bundle.zip")) == record.sha256;
  };
  // The second round is the harder one: the pointer already names the folder being replaced, so
  // the release must be whole at that path after every possible stop.
  for (bool same_release : {false, true}) {
    std::string bytes = same_release ? running_bytes : next_bytes;
    WebPolicy web = same_release ? running : web_for(next_bytes);
    const CurrentPointer next{2, "0.2.3", record_from_policy(web), false};
    // Has no upper bound. The crash moves one operation further on each turn until a run finishes
    // without reaching it: with 20 operations, turns 1 to 20 crash and turn 21 checks the full
    // result and leaves the loop.
    for (std::size_t crash_at = 1;; ++crash_at) {
      fs::remove_all(root());
      fs::create_directories(root() / "web");
      // Set up with the real file system, so these operations are not counted towards crash_at.
      ASSERT_TRUE(install_web_archive(root(), running, running_bytes));
      ASSERT_TRUE(write_json_atomic(pointer_file, previous));

      test_support::InjectingFs fsys;
      fsys.real_flush = false;
      fsys.crash_at = crash_at;
      auto installed = install_web_archive(fsys, root(), web, bytes);
      // The pointer is written only after the install succeeded; the other order could leave it
      // naming a release that is not there yet. The result is ignored because the write may be
      // where the crash falls, and the disk is judged instead.
      if (installed) (void)write_json_atomic(fsys, pointer_file, next);

      auto pointer = read_current_pointer(read_file(pointer_file));
      ASSERT_TRUE(pointer) << crash_at << ": " << pointer.error();
      // Either pointer is acceptable after a crash, but it must be one of them in full, not a mix
      // or a torn file.
      EXPECT_TRUE(*pointer == previous || *pointer == next) << crash_at;
      EXPECT_TRUE(whole(pointer->current)) << crash_at << " names " << pointer->current.release_id;
      if (!fsys.crashed()) {
        EXPECT_EQ(*pointer, next);
        EXPECT_TRUE(staging_folders().empty());
        break;
      }
    }
  }
}

}  // namespace
}  // namespace norvelta::desktop_update
