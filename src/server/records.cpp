/*
 * Converts the cloud records to and from JSON through the json_fields lists declared beside the
 * structs, so a key is added or renamed there and not here.
 */
#include "server/records.h"

#include <utility>

namespace norvelta::server {

// The digest kept is the download record's; the one in the delivered document is dropped here, so
// a caller that compares the two must do it before this call.
DeliveredPackage delivered_package(PackageDownload download, StoredDownload stored) {
  return DeliveredPackage{std::move(download.name), std::move(download.description), std::move(download.sha256),
                          std::move(stored.files), download.install_target};
}

Result<RemotePackage> read_remote_package(std::string_view bytes) { return base::json::read<RemotePackage>(bytes); }
Result<PackageDownload> read_package_download(std::string_view bytes) {
  return base::json::read<PackageDownload>(bytes);
}
Result<StoredDownload> read_stored_download(std::string_view bytes) { return base::json::read<StoredDownload>(bytes); }
Result<ServerStatus> read_server_status(std::string_view bytes) { return base::json::read<ServerStatus>(bytes); }
Result<UserProfile> read_user_profile(std::string_view bytes) { return base::json::read<UserProfile>(bytes); }

std::string write_upload_skill(const UploadSkill& upload) { return base::json::write(upload); }
std::string write_server_status(const ServerStatus& status) { return base::json::write(status); }
std::string write_user_profile(const UserProfile& profile) { return base::json::write(profile); }

}  // namespace norvelta::server
