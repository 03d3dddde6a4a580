#pragma once
// The records the cloud client reads from and writes to the cloud service:
// package downloads and delivered documents, the upload body of a local
// skill, the service status and the user's profile. Each reader takes the
// body bytes and fails with the strict JSON layer's own description of the
// fault; the cloud client answers every such failure with
// "server returned invalid JSON".
//
// Reading rules (every record here): one JSON object; unknown keys are
// skipped whatever their value; a listed key that occurs twice is an error;
// every listed key is required and refuses null, except the optional ones
// marked below, which accept absent and null alike.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "skills/install_target.h"
#include "skills/package.h"

namespace norvelta::server {

using skills::InstallTarget;
using skills::PackageFile;
using skills::RemotePackage;

// Where and what to fetch for a synced skill or a team skill.
struct PackageDownload {
  std::string name;
  std::string description;
  InstallTarget install_target = InstallTarget::agents;  // "installTarget"
  std::string sha256;
  std::uint64_t revision = 0;  // only from an unsigned integer; 0 is refused when fetching
  std::string url;             // absolute, or relative to the API origin
  std::string expires_at;      // "expiresAt"; must not be blank when fetching
};

constexpr auto json_fields(base::json::Tag<PackageDownload>) {
  using base::json::field;
  return base::json::fields(field("name", &PackageDownload::name), field("description", &PackageDownload::description),
                            field("installTarget", &PackageDownload::install_target),
                            field("sha256", &PackageDownload::sha256), field("revision", &PackageDownload::revision),
                            field("url", &PackageDownload::url), field("expiresAt", &PackageDownload::expires_at));
}

// The document served at a delivery URL.
struct StoredDownload {
  std::string sha256;
  std::vector<PackageFile> files;
};

constexpr auto json_fields(base::json::Tag<StoredDownload>) {
  using base::json::field;
  return base::json::fields(field("sha256", &StoredDownload::sha256), field("files", &StoredDownload::files));
}

// The request body that uploads a local skill (written only).
struct UploadSkill {
  std::string name;  // the skill's key (its folder name), not the front-matter name
  std::string description;
  InstallTarget install_target = InstallTarget::agents;  // "installTarget"
  std::vector<PackageFile> files;
  std::string sha256;  // lower-case hexadecimal package digest of the files
};

constexpr auto json_fields(base::json::Tag<UploadSkill>) {
  using base::json::field;
  return base::json::fields(field("name", &UploadSkill::name), field("description", &UploadSkill::description),
                            field("installTarget", &UploadSkill::install_target), field("files", &UploadSkill::files),
                            field("sha256", &UploadSkill::sha256));
}

// One downloaded package of a synced or team skill: the download record's
// metadata with the delivered files. Never written to JSON.
struct DeliveredPackage {
  std::string name;
  std::string description;
  std::string sha256;
  std::vector<PackageFile> files;
  InstallTarget install_target = InstallTarget::agents;
};

// The download record and the document delivered for it, combined.
DeliveredPackage delivered_package(PackageDownload download, StoredDownload stored);

// The answer of the health endpoint, passed to the interface unchanged.
struct ServerStatus {
  std::string status;
  std::string service;
};

constexpr auto json_fields(base::json::Tag<ServerStatus>) {
  using base::json::field;
  return base::json::fields(field("status", &ServerStatus::status), field("service", &ServerStatus::service));
}

// The signed-in user's profile, passed to the interface unchanged.
struct UserProfile {
  std::string user_id;                      // "userId"
  std::string email;
  std::optional<std::string> display_name;  // "displayName": optional, absent and null both mean none
};

constexpr auto json_fields(base::json::Tag<UserProfile>) {
  using base::json::field;
  return base::json::fields(field("userId", &UserProfile::user_id), field("email", &UserProfile::email),
                            field("displayName", &UserProfile::display_name));
}

// Readers of response bodies (bytes as received).
[[nodiscard]] Result<RemotePackage> read_remote_package(std::string_view bytes);
[[nodiscard]] Result<PackageDownload> read_package_download(std::string_view bytes);
[[nodiscard]] Result<StoredDownload> read_stored_download(std::string_view bytes);
[[nodiscard]] Result<ServerStatus> read_server_status(std::string_view bytes);
[[nodiscard]] Result<UserProfile> read_user_profile(std::string_view bytes);

// Compact JSON, keys in declared order (`displayName` always present, null
// when there is none). For the request body and the command results.
std::string write_upload_skill(const UploadSkill& upload);
std::string write_server_status(const ServerStatus& status);
std::string write_user_profile(const UserProfile& profile);

}  // namespace norvelta::server
