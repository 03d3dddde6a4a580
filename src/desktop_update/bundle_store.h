#pragma once
// The update root (`updates-v2` in the application data folder) and what the
// updater keeps in it:
//
//   current.json                      the active bundle pointer (absent: the
//                                     built-in interface is served)
//   .tmpXXXXXX                        the next pointer, until renamed over it
//   web/{releaseId}/bundle.zip        a verified bundle archive, kept so it
//                                     can be verified and unpacked again
//   web/{releaseId}/content/          the unpacked files the scheme serves
//   web/{releaseId}/web-restore-XXXXXX  start-up unpack target
//   web-update-XXXXXX/                staging folder of a download
//   shell/{version}/{fileName}        downloaded shell installers
//
// Release ids in these paths have always passed validate_release_id, so a
// release folder never lies outside `web`.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "desktop_update/policy.h"

namespace norvelta::base {
class Fs;
}

namespace norvelta::desktop_update {

inline constexpr std::string_view kCurrentPointerFile = "current.json";
// current.json is read up to this many bytes; a longer file is no pointer.
inline constexpr std::size_t kCurrentPointerLimit = 262144;

// One installed bundle, as recorded from a verified policy.
struct WebRecord {
  std::string release_id;
  std::uint64_t sequence = 0;
  std::string sha256;  // of bundle.zip, 64 lower-case hexadecimal digits
  std::uint64_t compressed_size = 0;
  bool operator==(const WebRecord&) const = default;
};

// The content of current.json.
struct CurrentPointer {
  std::uint8_t schema_version = 2;
  std::string shell_version;  // the shell that activated the bundle
  WebRecord current;
  bool ready = false;  // true once the bundle's interface reported it loaded
  bool operator==(const CurrentPointer&) const = default;
};

constexpr auto json_fields(base::json::Tag<WebRecord>) {
  using base::json::field;
  return base::json::strict_fields(field("releaseId", &WebRecord::release_id), field("sequence", &WebRecord::sequence),
                                   field("sha256", &WebRecord::sha256),
                                   field("compressedSize", &WebRecord::compressed_size));
}

constexpr auto json_fields(base::json::Tag<CurrentPointer>) {
  using base::json::field;
  return base::json::strict_fields(field("schemaVersion", &CurrentPointer::schema_version),
                                   field("shellVersion", &CurrentPointer::shell_version),
                                   field("current", &CurrentPointer::current), field("ready", &CurrentPointer::ready));
}

// Reads pointer bytes strictly (form only: unknown, repeated or missing
// members, other types and non-integer numbers fail; the array form of both
// records reads). The error is a detail for tests, never shown.
[[nodiscard]] Result<CurrentPointer> read_current_pointer(std::string_view bytes);

// Writes `pointer` to `target` durably: a new ".tmpXXXXXX" file (0600) in
// the target's folder (created when missing), the compact JSON and a line
// feed, fsync, a rename over the target, then a flush of the folder
// (flush_published). On failure the temporary file is removed and the
// previous target stays as it was; once the rename is done the pointer is
// written, so that a caller never deletes the release the file on disk
// names. Errors: "update state
// path has no parent", "failed to create update state directory: {e}",
// "failed to create update state file: {e}", "failed to serialize update
// state: {e}", "failed to write update state: {e}", "failed to sync update
// state: {e}", "failed to publish update state: {e}".
[[nodiscard]] Status write_json_atomic(const std::filesystem::path& target, const CurrentPointer& pointer);
// The same through `fs` (tests stop it at any operation).
[[nodiscard]] Status write_json_atomic(base::Fs& fs, const std::filesystem::path& target,
                                       const CurrentPointer& pointer);

// Flushes `folder` after a file was renamed into it, so that the rename
// survives a power loss. The rename cannot be taken back by then: the file
// is in place and counts as written, and a failed flush is only a warning
// (on standard error, naming `what`).
void flush_published(const std::filesystem::path& folder, std::string_view what);
void flush_published(base::Fs& fs, const std::filesystem::path& folder, std::string_view what);

// Test hook: the folder flush that flush_published runs (none: the
// system's again).
void set_folder_flush_for_test(std::function<Status(const std::filesystem::path&)> flush);

// web/{releaseId} and web/{releaseId}/content below the update root; the
// release id rule's text for an invalid id, without building any path.
[[nodiscard]] Result<std::filesystem::path> bundle_root(const std::filesystem::path& update_root,
                                                        std::string_view release_id);
[[nodiscard]] Result<std::filesystem::path> bundle_content_root(const std::filesystem::path& update_root,
                                                                std::string_view release_id);

// Remove a file, or a folder with everything in it, never following a
// symbolic link (a link is removed itself). A missing path is success;
// other failures give "failed to remove {path}: {e}".
[[nodiscard]] Status remove_file_if_exists(const std::filesystem::path& path);
[[nodiscard]] Status remove_directory_if_exists(const std::filesystem::path& path);
// The same through `fs` (tests fail single removals).
[[nodiscard]] Status remove_file_if_exists(base::Fs& fs, const std::filesystem::path& path);
[[nodiscard]] Status remove_directory_if_exists(base::Fs& fs, const std::filesystem::path& path);

// Whether current.json in `update_root` may name the release `release_id`:
// it does, or it could not be read for the system's reasons (so nothing
// shows that it does not). A missing file, or one that is no pointer, names
// nothing. The folder of a release the pointer names must never be deleted.
[[nodiscard]] bool pointer_may_name(const std::filesystem::path& update_root, std::string_view release_id);

// The record of the bundle a verified policy names (its latest sequence).
WebRecord record_from_policy(const WebPolicy& web);

}  // namespace norvelta::desktop_update
