#pragma once
// The device's sync state: its device key, its position in the cloud's
// change feed and the skills that the sync installed here. It lives in the
// application data directory as "sync-state.json"; a save writes the new
// state to "sync-state.next" (created new and flushed), moves the current
// file to "sync-state.backup", moves the next file into place, flushes the
// directory and removes the backup. A load settles whatever an interrupted
// save left behind. Every change goes through a base::Fs so that tests
// can stop a save at any single operation.
//
// Only one full sync run exists at a time in a process, but a second
// window of the same person (another session on the same home folder) may
// run one too: callers hold the installer lock around every load and save,
// and read the state again after taking it. Nothing here takes a lock.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/file_system.h"
#include "base/json.h"
#include "base/result.h"
#include "skills/install_target.h"

namespace norvelta::sync {

using skills::InstallTarget;

inline constexpr std::size_t kMaxSyncStateBytes = 1048576;
inline constexpr std::string_view kStateFileName = "sync-state.json";
inline constexpr std::string_view kNextFileName = "sync-state.next";
inline constexpr std::string_view kBackupFileName = "sync-state.backup";

struct ManagedSkill {
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t revision = 0;
  InstallTarget install_target = InstallTarget::agents;
  bool operator==(const ManagedSkill&) const = default;
};

struct LocalSyncState {
  std::uint8_t version = 1;
  std::string device_key;
  std::string cursor = "0";
  // Ordered by key bytes; a key repeated in the file keeps its later entry.
  base::json::LaterWinsMap<ManagedSkill> managed;
  bool operator==(const LocalSyncState&) const = default;
};

// The state file is one of our own files: both records are read strictly
// (exactly these keys, each once, or the array of the values in this order;
// an install target as its name or as {"name":null}).
constexpr auto json_fields(base::json::Tag<ManagedSkill>) {
  using base::json::field;
  return base::json::strict_fields(field("sha256", &ManagedSkill::sha256), field("revision", &ManagedSkill::revision),
                                   field("installTarget", &ManagedSkill::install_target));
}
constexpr auto json_fields(base::json::Tag<LocalSyncState>) {
  using base::json::field;
  return base::json::strict_fields(field("version", &LocalSyncState::version),
                                   field("deviceKey", &LocalSyncState::device_key),
                                   field("cursor", &LocalSyncState::cursor),
                                   field("managed", &LocalSyncState::managed));
}

// 1 to 20 ASCII digits whose value fits in 64 bits; "sync cursor is invalid".
[[nodiscard]] Result<std::uint64_t> parse_cursor(std::string_view text);

// True for a key the sync may use as a folder name: a portable name that is
// not a reserved device name.
bool portable_skill_key(std::string_view key);

// True for 64 lower-case hexadecimal digits (a SHA-256 digest as we store it).
bool is_sha256_hex(std::string_view text);

[[nodiscard]] Status validate_sync_state(const LocalSyncState& state);

// The strict reading of a state document (the records above; a repeated
// key inside "managed" keeps the later value). Errors are descriptions for
// tests; callers answer "sync state is invalid".
[[nodiscard]] Result<LocalSyncState> decode_sync_state(std::string_view bytes);
// Compact JSON, keys in declared order, managed entries in key order.
std::string encode_sync_state(const LocalSyncState& state);

// "device-" and the first 32 hexadecimal digits of SHA-256 over the
// directory's path text, the process id and the current time.
std::string new_device_key(const std::filesystem::path& app_data_dir);

// Removes a file, link or directory tree; a missing path is success. The
// error is the OS error text.
[[nodiscard]] Status remove_if_exists(base::Fs& fs, const std::filesystem::path& path);

[[nodiscard]] Result<LocalSyncState> read_sync_state(base::Fs& fs, const std::filesystem::path& file);
[[nodiscard]] Result<LocalSyncState> load_sync_state(base::Fs& fs, const std::filesystem::path& app_data_dir);
[[nodiscard]] Status save_sync_state(base::Fs& fs, const std::filesystem::path& app_data_dir,
                                     const LocalSyncState& state);
// The two halves of save_sync_state, so that the flush of the new file can
// be issued with other flushes: prepare writes the new state to its
// temporary name and leaves `next` open and unflushed; once the caller has
// flushed it, publish puts it in place (the commit) and flushes the folder.
[[nodiscard]] Status prepare_sync_state_save(base::Fs& fs, const std::filesystem::path& app_data_dir,
                                             const LocalSyncState& state, base::UniqueFd& next);
[[nodiscard]] Status publish_sync_state_save(base::Fs& fs, const std::filesystem::path& app_data_dir);

}  // namespace norvelta::sync
