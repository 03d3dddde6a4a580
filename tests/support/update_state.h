#pragma once
// Updater state as a finished check leaves it, for tests of what comes
// after the check (the shell installer update), and a disk that refuses
// folder flushes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop_update/desktop_update_state.h"
#include "desktop_update/policy.h"

namespace norvelta::test_support {

// While it lives, every folder flush after a file was renamed into place
// fails, as on a disk that reports an I/O error for it.
struct FailingFolderFlush {
  FailingFolderFlush() {
    desktop_update::set_folder_flush_for_test(
        [](const std::filesystem::path&) -> Status { return fail(std::string("Input/output error (os error 5)")); });
  }
  ~FailingFolderFlush() { desktop_update::set_folder_flush_for_test(nullptr); }
  FailingFolderFlush(const FailingFolderFlush&) = delete;
  FailingFolderFlush& operator=(const FailingFolderFlush&) = delete;
};

// The artifact the update stand-in's policy names for an installer it
// published (UpdateStandIn::publish_installer).
inline desktop_update::ShellArtifact installer_artifact(const nlohmann::json& published, std::string_view version) {
  desktop_update::ShellArtifact artifact;
  artifact.version = std::string(version);
  artifact.format = "appimage";
  artifact.file_name = published.at("fileName").get<std::string>();
  artifact.download_url = published.at("url").get<std::string>();
  artifact.sha256 = published.at("sha256").get<std::string>();
  artifact.size = published.at("size").get<std::uint64_t>();
  return artifact;
}

// Where a check that found a required shell leaves the state: the verified
// policy requires `artifact`'s version and names it for linux-x64.
inline void offer_required_shell(desktop_update::DesktopUpdateState& state,
                                 const desktop_update::ShellArtifact& artifact) {
  desktop_update::UpdatePolicy policy;
  policy.schema_version = 1;
  policy.shell.latest_version = artifact.version;
  policy.shell.minimum_version = artifact.version;
  policy.shell.enforcement = desktop_update::Enforcement::required;
  policy.shell.artifacts.insert_or_assign("linux-x64", artifact);
  auto runtime = state.lock_runtime();
  ASSERT_TRUE(runtime);
  (*runtime)->verified_policy = policy;
  (*runtime)->status.state = "available";
  (*runtime)->status.decision = "required-shell";
  (*runtime)->status.target_version = artifact.version;
}

}  // namespace norvelta::test_support
