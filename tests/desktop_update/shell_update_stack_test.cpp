// The installer download against the update stand-in over HTTPS: what a
// body of the right or wrong size, digest or address gives, what the
// progress callback sees, and that a failure leaves no temporary file.
#include <sys/stat.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "desktop_update/desktop_update_state.h"
#include "desktop_update/shell_update.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/update_stand_in.h"
#include "support/update_state.h"

namespace norvelta::desktop_update {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::UpdateStandIn;
using test_support::write_file;

class ShellDownloadStack : public ::testing::Test {
 public:
  void SetUp() override {
    auto options = update_client_options();
    options.tls_roots_pem = UpdateStandIn::ca_pem();
    client = base::http::Client::create(options).value();
    published = stand_in.publish_installer("9.1.0", body, {{"enforcement", "required"}});
    artifact = test_support::installer_artifact(published, "9.1.0");
  }

  // One download with a fault rule used once (none when `rule` is null).
  Result<fs::path> download(const ShellArtifact& what, nlohmann::json rule = nullptr,
                            std::chrono::milliseconds stall = kShellDownloadStall,
                            base::http::LowSpeedLimit low_speed = kDownloadLowSpeed) {
    if (!rule.is_null()) {
      rule["path"] = published.at("path");
      rule["times"] = 1;
      stand_in.add_fault(rule);
    }
    progress.clear();
    return download_shell_artifact_to(
        *client, folder(), what,
        [this](std::uint64_t received, std::uint64_t total) -> Status {
          progress.emplace_back(received, total);
          return {};
        },
        stall, low_speed);
  }

  fs::path folder() const { return dir.path / "shell" / "9.1.0"; }

  // 40000 bytes that run as a program: a stand-in installer.
  const std::string body = "#!/bin/sh\nexit 0\n#" + std::string(40000 - 18, 'x') + "\n";
  UpdateStandIn stand_in = UpdateStandIn::fresh("shell-download");
  TempDir dir;
  std::shared_ptr<base::http::Client> client;
  nlohmann::json published;
  ShellArtifact artifact;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

TEST_F(ShellDownloadStack, AVerifiedInstallerIsSavedForItsOwnerAndReplacesAnEarlierCopy) {
  write_file(folder() / artifact.file_name, "an installer of an earlier attempt");
  auto saved = download(artifact, {{"kind", "throttle"}, {"chunkBytes", 8192}, {"delayMs", 5}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, folder() / artifact.file_name);
  EXPECT_EQ(read_file(*saved), body);
  struct stat st {};
  ASSERT_EQ(::stat(saved->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(test_support::names_starting_with(folder(), ".tmp").empty());
  // Progress after every piece: rising, against the policy's size, ending
  // at that size. The stand-in sends five paced pieces, but how many reads
  // the client sees depends on the machine's load, so only more than one is
  // required.
  ASSERT_GE(progress.size(), 2u);
  for (std::size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i].second, artifact.size);
    if (i > 0) {
      EXPECT_GT(progress[i].first, progress[i - 1].first);
    }
  }
  EXPECT_EQ(progress.back().first, artifact.size);
  // The request asked for a fresh copy.
  auto log = stand_in.requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().at("headers").at("cache-control"), "no-store");
}

TEST_F(ShellDownloadStack, EveryFailureLeavesNoTemporaryFile) {
  ShellArtifact one_fewer = artifact;  // the body then has one byte fewer than the policy's size
  one_fewer.size += 1;
  ShellArtifact one_more = artifact;
  one_more.size -= 1;
  ShellArtifact shouted = artifact;  // valid, but not the address's normalised form
  shouted.download_url.replace(shouted.download_url.find(stand_in.space()), stand_in.space().size(),
                               [s = stand_in.space()]() mutable {
                                 for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                                 return s;
                               }());
  struct Case {
    std::string label;
    ShellArtifact what;
    nlohmann::json rule;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no length, exactly one byte more",
       artifact,
       {{"kind", "oversize"}, {"declare", false}},
       "Shell artifact exceeds the policy size"},
      {"no length, policy one byte smaller",
       one_more,
       {{"kind", "noLength"}},
       "Shell artifact exceeds the policy size"},
      {"no length, one byte fewer", one_fewer, {{"kind", "noLength"}}, "Shell artifact size does not match policy"},
      {"declared length one more",
       artifact,
       {{"kind", "oversize"}, {"extraBytes", 1}},
       "Shell artifact Content-Length does not match policy"},
      {"wrong digest", artifact, {{"kind", "wrongDigest"}}, "Shell artifact SHA-256 does not match policy"},
      {"redirect", artifact, {{"kind", "redirect"}}, "Shell artifact request failed with HTTP 302 Found"},
      {"missing",
       artifact,
       {{"kind", "status"}, {"status", 404}},
       "Shell artifact request failed with HTTP 404 Not Found"},
      {"upper-case host", shouted, nullptr, "Shell artifact response URL does not match policy"},
  };
  for (const Case& c : cases) {
    auto saved = download(c.what, c.rule);
    ASSERT_FALSE(saved) << c.label;
    EXPECT_EQ(saved.error(), c.error) << c.label;
    EXPECT_TRUE(test_support::names_starting_with(folder(), ".tmp").empty()) << c.label;
    EXPECT_FALSE(fs::exists(folder() / artifact.file_name)) << c.label;
    // The piece that passes the size is never reported.
    for (const auto& [received, total] : progress) EXPECT_LE(received, c.what.size) << c.label;
  }
  // A body that stops moving fails once the stall limit has passed, with no
  // limit on the whole download.
  auto stalled = download(artifact, {{"kind", "stall"}, {"afterBytes", 1000}}, std::chrono::milliseconds(300));
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().starts_with("failed to read Shell artifact: ")) << stalled.error();
  EXPECT_TRUE(test_support::names_starting_with(folder(), ".tmp").empty());
  EXPECT_TRUE(fs::is_directory(folder()));

  // One that keeps moving, but slower than the low-speed limit, fails too.
  auto trickled = download(artifact, {{"kind", "throttle"}, {"chunkBytes", 64}, {"delayMs", 100}}, kShellDownloadStall,
                           {1024, std::chrono::seconds(1)});
  ASSERT_FALSE(trickled);
  EXPECT_TRUE(trickled.error().starts_with("failed to read Shell artifact: ")) << trickled.error();
  EXPECT_TRUE(test_support::names_starting_with(folder(), ".tmp").empty());
  EXPECT_FALSE(fs::exists(folder() / artifact.file_name));
}

TEST_F(ShellDownloadStack, AnInstallerRenamedIntoPlaceIsSavedEvenWhenItsFolderCannotBeFlushed) {
  test_support::FailingFolderFlush failing;
  auto saved = download(artifact);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_file(*saved), body);
}

// The whole command over the state's own update client, which trusts the
// stand-in's CA in the test profile.
class ShellInstallStack : public ::testing::Test {
 public:
  void SetUp() override {
    published = stand_in.publish_installer("9.1.0", body, {{"enforcement", "required"}});
    artifact = test_support::installer_artifact(published, "9.1.0");
    auto made = DesktopUpdateState::initialize_with(dir.path / "updates-v2", WebProtocolRoot(),
                                                    base::RuntimeVersionState(), stand_in.config());
    ASSERT_TRUE(made) << made.error();
    state = *made;
    test_support::offer_required_shell(*state, artifact);
    ASSERT_FALSE(HasFatalFailure());
    auto runtime = state->lock_runtime();
    ASSERT_TRUE(runtime);
    (*runtime)->status.release_notes = "Required.";
    (*runtime)->status.last_checked_at = "2026-12-17T06:00:00Z";
  }

  ShellUpdateHost host() {
    ShellUpdateHost h;
    h.emit = [this](std::string_view event, std::string payload) {
      EXPECT_EQ(event, "norvelta://desktop-update-status");
      events.push_back(nlohmann::json::parse(payload));
    };
    h.launch = [this](const fs::path& installer) -> Status {
      launched.push_back(installer);
      return launch_error.empty() ? Status{} : fail(launch_error);
    };
    h.quit = [this] { ++quits; };
    return h;
  }

  fs::path installer() const { return dir.path / "updates-v2" / "shell" / "9.1.0" / artifact.file_name; }
  std::string status_json() { return nlohmann::ordered_json(*state->status()).dump(); }

  const std::string body = "#!/bin/sh\nexit 0\n#" + std::string(30000, 'x') + "\n";
  UpdateStandIn stand_in = UpdateStandIn::fresh("shell-install");
  TempDir dir;
  nlohmann::json published;
  ShellArtifact artifact;
  std::shared_ptr<DesktopUpdateState> state;
  std::vector<nlohmann::json> events;
  std::vector<fs::path> launched;
  std::string launch_error;
  int quits = 0;
};

TEST_F(ShellInstallStack, ASavedInstallerIsStartedAndTheApplicationAskedToEnd) {
  // Pieces far enough apart that a busy machine still reads them one by one.
  stand_in.add_fault({{"path", published.at("path")}, {"kind", "throttle"}, {"chunkBytes", 4096}, {"delayMs", 25}});
  auto result = install_shell_update(*state, host());
  ASSERT_TRUE(result) << result.error();
  const std::string applying =
      R"({"state":"applying","decision":"required-shell","enabled":true,"shellVersion":"0.2.3","webSequence":1,)"
      R"("channel":"stable","targetVersion":"9.1.0","releaseNotes":"Required.","lastCheckedAt":"2026-12-17T06:00:00Z"})";
  EXPECT_EQ(nlohmann::ordered_json(*result).dump(), applying);
  EXPECT_EQ(status_json(), applying);
  EXPECT_EQ(launched, std::vector<fs::path>{installer()});
  EXPECT_EQ(read_file(installer()), body);
  EXPECT_EQ(quits, 1);
  // One event per piece, each the whole status while downloading.
  ASSERT_GE(events.size(), 5u);
  std::uint64_t last = 0;
  for (const auto& event : events) {
    EXPECT_EQ(event.at("state"), "downloading");
    EXPECT_EQ(event.at("decision"), "required-shell");
    EXPECT_EQ(event.at("targetVersion"), "9.1.0");
    EXPECT_FALSE(event.contains("errorCode"));
    EXPECT_EQ(event.at("progress").at("total"), artifact.size);
    std::uint64_t downloaded = event.at("progress").at("downloaded");
    EXPECT_GT(downloaded, last);
    last = downloaded;
  }
  EXPECT_EQ(last, artifact.size);
}

TEST_F(ShellInstallStack, AnInstallerThatCannotStartStaysOnDiskAndTheCallMayBeRepeated) {
  launch_error = "Permission denied (os error 13)";
  auto first = install_shell_update(*state, host());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "failed to launch Shell installer: Permission denied (os error 13)");
  EXPECT_EQ(status_json(),
            R"({"state":"error","decision":"required-shell","enabled":true,"shellVersion":"0.2.3","webSequence":1,)"
            R"("channel":"stable","targetVersion":"9.1.0","releaseNotes":"Required.",)"
            R"("lastCheckedAt":"2026-12-17T06:00:00Z","errorCode":"SHELL_INSTALLER_LAUNCH_FAILED"})");
  EXPECT_EQ(read_file(installer()), body);
  EXPECT_EQ(quits, 0);
  // The next attempt downloads the installer afresh over the one on disk.
  write_file(installer(), "left from the first attempt");
  launch_error.clear();
  auto second = install_shell_update(*state, host());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(read_file(installer()), body);
  EXPECT_EQ(launched.size(), 2u);
  EXPECT_EQ(quits, 1);
}

TEST_F(ShellInstallStack, AStateThatBreaksDuringTheDownloadEndsIt) {
  // A holder of the runtime lock fails while the first event is sent; the
  // body comes in several pieces, so the next piece finds the lock broken.
  stand_in.add_fault({{"path", published.at("path")}, {"kind", "throttle"}, {"chunkBytes", 4096}, {"delayMs", 5}});
  ShellUpdateHost broken = host();
  broken.emit = [this](std::string_view, std::string) { state->poison_runtime_for_test(); };
  auto result = install_shell_update(*state, broken);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "desktop update state is poisoned");
  EXPECT_TRUE(test_support::names_starting_with(installer().parent_path(), ".tmp").empty());
  EXPECT_FALSE(fs::exists(installer()));
  EXPECT_TRUE(launched.empty());
  EXPECT_EQ(quits, 0);
}

}  // namespace
}  // namespace norvelta::desktop_update
