// The shell installer update without an update service: which calls are
// refused with the status untouched, what a failed download records and
// leaves on disk (a real refused connection), and the launcher, which
// really starts a stand-in installer. The downloads themselves are tested
// against the stand-in update service in shell_update_stack_test.cpp.
#include "desktop_update/shell_update.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_update/desktop_update_state.h"
#include "support/files.h"
#include "support/policy_signing.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace norvelta::desktop_update {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// An address where nothing listens: connecting fails at once.
constexpr std::string_view kClosedOrigin = "https://127.0.0.1:9";

// Differs from an acceptable descriptor in nothing that is checked before the request: the
// refused-connection case gets past the format and size checks with it. The digest and the size of
// 4 are never compared with a body, since none arrives.
ShellArtifact linux_artifact(std::string_view origin = kClosedOrigin) {
  ShellArtifact artifact;
  artifact.version = "0.3.0";
  artifact.format = "appimage";
  artifact.file_name = "Norvelta-0.3.0.AppImage";
  artifact.download_url = std::string(origin) + "/releases/linux/v0.3.0/Norvelta-0.3.0.AppImage";
  artifact.sha256 = std::string(64, 'a');
  artifact.size = 4;
  return artifact;
}

// With nullopt the policy is still present but its artifact map stays empty, which gives the "no
// shell artifact for this platform" error instead of the "no verified update policy" one. The key
// must match the platform the tests run on, or the download cases would stop at that same error.
UpdatePolicy shell_policy(std::optional<ShellArtifact> artifact) {
  UpdatePolicy policy;
  policy.schema_version = 1;
  policy.shell.latest_version = "0.3.0";
  policy.shell.minimum_version = "0.3.0";
  policy.shell.enforcement = Enforcement::required;
  if (artifact) policy.shell.artifacts.insert_or_assign("linux-x64", *artifact);
  return policy;
}

// What the command did to the running application.
struct HostLog {
  std::vector<std::string> events;
  std::vector<fs::path> launched;
  int quits = 0;
};

class ShellUpdateTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto made = DesktopUpdateState::initialize_with(dir.path / "updates-v2", protocol, versions,
                                                    test_support::test_update_config());
    ASSERT_TRUE(made) << made.error();
    state = *made;
  }

  // Puts the state where the last check left it.
  void prepare(std::string decision, std::string status_state, std::optional<UpdatePolicy> policy) {
    // The guard is a local, so the runtime lock is free again when this returns and the command
    // under test can take it.
    auto runtime = state->lock_runtime();
    ASSERT_TRUE(runtime);
    (*runtime)->verified_policy = std::move(policy);
    UpdateStatus& status = (*runtime)->status;
    // Only the fields below are set. An error code left by an earlier attempt stays in the status,
    // so a snapshot for comparison has to be taken after this call.
    status.decision = std::move(decision);
    status.state = std::move(status_state);
    status.target_version = "0.3.0";
    status.release_notes = "Faster scans.";
    status.last_checked_at = "2026-12-17T06:00:00Z";
  }

  // The callbacks write to the fixture's log, and launch reports success without starting
  // anything. The tests here expect that log to stay empty.
  ShellUpdateHost host() {
    ShellUpdateHost h;
    h.emit = [this](std::string_view event, std::string payload) {
      log.events.push_back(std::string(event) + " " + payload);
    };
    h.launch = [this](const fs::path& installer) -> Status {
      log.launched.push_back(installer);
      return {};
    };
    h.quit = [this] { ++log.quits; };
    return h;
  }

  // The ordered form keeps the fields in a fixed order, so whole strings can be compared. The
  // status is dereferenced unchecked, so call this only while the state can be read.
  std::string status_json() { return nlohmann::ordered_json(*state->status()).dump(); }
  fs::path shell_folder() const { return dir.path / "updates-v2" / "shell"; }

  // Members are destroyed in reverse order, so the fixture lets go of the state before the folder,
  // protocol and versions it was made with.
  TempDir dir;
  WebProtocolRoot protocol;
  base::RuntimeVersionState versions;
  std::shared_ptr<DesktopUpdateState> state;
  HostLog log;
};

TEST_F(ShellUpdateTest, CallsWithoutAnInstallableShellUpdateChangeNothing) {
  struct Case {
    std::string decision;
    std::string state;
    std::optional<UpdatePolicy> policy;
    std::string error;
  };
  const std::string none = "no Shell update is available";
  const UpdatePolicy policy = shell_policy(linux_artifact());
  // The first eight cases carry a policy with an installable artifact, so only the pair of
  // decision and state can refuse them. The last two have an accepted pair, such as
  // "optional-shell" with "error", and fail on the policy instead.
  const std::vector<Case> cases = {
      {"none", "idle", policy, none},
      {"optional-web", "available", policy, none},
      {"required-web", "available", policy, none},
      {"local-only", "local-only", policy, none},
      {"required-shell", "applying", policy, none},
      {"required-shell", "downloading", policy, none},
      {"optional-shell", "checking", policy, none},
      {"optional-shell", "idle", policy, none},
      {"required-shell", "available", std::nullopt, "no verified update policy is available"},
      {"optional-shell", "error", shell_policy(std::nullopt), "update policy has no shell artifact for this platform"},
  };
  for (const Case& c : cases) {
    prepare(c.decision, c.state, c.policy);
    std::string before = status_json();
    auto result = install_shell_update(*state, host());
    ASSERT_FALSE(result) << c.decision << " " << c.state;
    EXPECT_EQ(result.error(), c.error) << c.decision << " " << c.state;
    EXPECT_EQ(status_json(), before) << c.decision << " " << c.state;
  }
  // Checked once after the loop because the cases share one fixture: a folder or log entry made by
  // any of them would still be there.
  EXPECT_FALSE(fs::exists(shell_folder()));
  EXPECT_TRUE(log.events.empty());
  EXPECT_TRUE(log.launched.empty());
  EXPECT_EQ(log.quits, 0);
}

TEST_F(ShellUpdateTest, APoisonedStateRefusesTheCall) {
  // This has to come before the poisoning, because it needs the runtime lock itself. The prepared
  // state would otherwise be installable, so the refusal comes from the broken lock alone.
  prepare("required-shell", "available", shell_policy(linux_artifact()));
  state->poison_runtime_for_test();
  auto result = install_shell_update(*state, host());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "desktop update state is poisoned");
  EXPECT_FALSE(fs::exists(shell_folder()));
}

TEST_F(ShellUpdateTest, AFailedDownloadRecordsItsCodeAndMayBeRetried) {
  struct Case {
    std::string label;
    ShellArtifact artifact;
    std::string error_prefix;
    // Whether the attempt gets as far as creating the version's folder; a wrong format or size is
    // refused before that.
    bool folder_made;
  };
  ShellArtifact dmg = linux_artifact();
  dmg.format = "dmg";
  ShellArtifact oversized = linux_artifact();
  // One byte above the largest allowed size, so the limit itself is the boundary under test.
  oversized.size = kMaxShellArtifactBytes + 1;
  const std::vector<Case> cases = {
      {"the artifact's form", dmg, "Shell artifact format does not match its platform", false},
      {"the policy's size limit", oversized, "Shell artifact size is outside the allowed range", false},
      {"a refused connection", linux_artifact(), "Shell artifact request failed: ", true},
  };
  // The order of the cases matters: they share the "0.3.0" folder, so the one that creates it must
  // come last or the earlier checks for its absence would fail.
  for (const Case& c : cases) {
    // The first attempt starts from "available", the second from the
    // "error" the first one left.
    prepare("required-shell", "available", shell_policy(c.artifact));
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto result = install_shell_update(*state, host());
      ASSERT_FALSE(result) << c.label;
      EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << c.label << ": " << result.error();
      EXPECT_EQ(status_json(),
                R"({"state":"error","decision":"required-shell","enabled":true,"shellVersion":"0.2.3","webSequence":1,)"
                R"("channel":"stable","targetVersion":"0.3.0","releaseNotes":"Faster scans.",)"
                R"("lastCheckedAt":"2026-12-17T06:00:00Z","errorCode":"SHELL_UPDATE_FAILED"})")
          << c.label;
    }
    fs::path folder = shell_folder() / "0.3.0";
    EXPECT_EQ(fs::is_directory(folder), c.folder_made) << c.label;
    // is_empty throws on a missing path, hence the guard. An empty folder shows that neither a
    // temporary file nor an installer was left.
    if (c.folder_made) {
      EXPECT_TRUE(fs::is_empty(folder)) << c.label;
    }
  }
  EXPECT_TRUE(log.events.empty());
  EXPECT_TRUE(log.launched.empty());
  EXPECT_EQ(log.quits, 0);
}

TEST(ShellInstallerLaunchTest, TheInstallerIsMadeExecutableForItsOwnerAndStarted) {
  TempDir dir;
  // A stand-in installer that records that it ran, saved the way the
  // download saves installers (readable and writable by the owner only).
  fs::path installer = dir.path / "shell" / "0.3.0" / "Norvelta-0.3.0.AppImage";
  // In the script $$ is the shell's process id and $0 the path it was started by, so the marker
  // appears beside the installer as its name plus ".ran".
  write_file(installer, "#!/bin/sh\necho \"$$\" > \"$0.ran\"\n");
  fs::permissions(installer, fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(launch_shell_installer(installer));
  struct stat st {};
  ASSERT_EQ(::stat(installer.c_str(), &st), 0);
  // The mask keeps the permission and special bits and drops the file type. Starting from 0600,
  // only the owner's execute bit may be added, giving 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  fs::path marker = installer.string() + ".ran";
  // The shell creates the marker when it opens the redirection, before echo writes to it, so
  // existence alone could be seen too early.
  ASSERT_TRUE(test_support::poll_until([&] { return fs::exists(marker) && !read_file(marker).empty(); },
                                       std::chrono::seconds(10)));
}

TEST(ShellInstallerLaunchTest, AnInstallerThatCannotStartGivesTheSystemsReason) {
  TempDir dir;
  fs::path garbage = dir.path / "Broken.AppImage";
  // The literal is split because a hex escape takes every hex digit after it, and the E would join
  // \x7f. The length is 1 + 14 = 15 bytes: an ELF signature with no valid header behind it, which
  // the kernel refuses to execute.
  write_file(garbage, std::string("\x7f"
                                  "ELF not really",
                                  15));
  const std::pair<fs::path, std::string> cases[] = {
      {dir.path / "Missing.AppImage", "No such file or directory (os error 2)"},
      {garbage, "Exec format error (os error 8)"},
  };
  for (const auto& [path, error] : cases) {
    // The failure must come back from the call itself, with the system's text and error number,
    // and not show up only in a started child.
    auto launched = launch_shell_installer(path);
    ASSERT_FALSE(launched) << path;
    EXPECT_EQ(launched.error(), error);
  }
}

}  // namespace
}  // namespace norvelta::desktop_update
