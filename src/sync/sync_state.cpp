/*
 * Keeps the sync state as one JSON file in the app data directory and replaces it so that an
 * interrupted save can be settled afterwards. A save writes and flushes a next file, renames the
 * current file to a backup, renames the next file into its place, then drops the backup. Loading
 * works out from which of the three files exist how far a save got, and finishes it, undoes it or
 * clears its leftovers. Both directions go through the same validation. No lock is taken here, so
 * callers must keep loads and saves from overlapping; the sync run holds the installer lock for
 * that.
 */
#include "sync/sync_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "base/error.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "skills/front_matter.h"
#include "skills/install.h"
#include "skills/package.h"

namespace norvelta::sync {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

constexpr std::string_view kInvalid = "sync state is invalid";

Status make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("failed to create app data directory: " + base::os_error_text(ec.value()));
  return {};
}

// A failed flush of the directory is not reported: the renames it would make
// durable have already happened, and a load after a power loss settles the
// files that the flush did not keep.
void flush_dir(base::Fs& fsys, const fs::path& dir) { (void)base::sync_dir(fsys, AT_FDCWD, dir.c_str()); }

std::string with_os(std::string_view prefix, const std::string& text) { return std::string(prefix) + text; }

// Accepts 1 to 128 ASCII characters, the first a letter or digit. The ranges are spelled out so
// that the locale has no say.
bool valid_device_key(std::string_view key) {
  if (key.empty() || key.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(key.front())) return false;
  for (char c : key)
    if (!alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  return true;
}

}  // namespace

// Reads an unsigned decimal without sign or spaces. Leading zeros pass, so "007" and "7" are the
// same position; 20 characters is the length of the largest 64-bit value.
Result<std::uint64_t> parse_cursor(std::string_view text) {
  constexpr std::string_view invalid = "sync cursor is invalid";
  if (text.empty() || text.size() > 20) return fail(std::string(invalid));
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail(std::string(invalid));
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. With value
    // 1844674407370955161, digit 5 gives a limit of 1844674407370955161 and passes, while digit 6
    // lowers the limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return fail(std::string(invalid));
    value = value * 10 + digit;
  }
  return value;
}

bool portable_skill_key(std::string_view key) {
  return skills::valid_portable_name(key) && !skills::windows_reserved_name(key);
}

// Lowercase only: a digest in uppercase hex is refused, so equal digests are also equal strings.
bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Runs after each read and before each save, so a state that could not be loaded again is refused
// before any file is touched. An empty skill map is valid; a managed skill needs a revision of at
// least 1.
Status validate_sync_state(const LocalSyncState& state) {
  if (state.version != 1 || !valid_device_key(state.device_key) || !parse_cursor(state.cursor))
    return fail(std::string(kInvalid));
  for (const auto& [key, skill] : state.managed) {
    if (!portable_skill_key(key)) return fail("Skill name is not portable");
    if (!is_sha256_hex(skill.sha256) || skill.revision == 0)
      return fail("sync state contains invalid managed Skill metadata");
  }
  return {};
}

// Checks only that the JSON fits the type; read_sync_state applies the value rules afterwards.
Result<LocalSyncState> decode_sync_state(std::string_view bytes) { return json::read<LocalSyncState>(bytes); }

std::string encode_sync_state(const LocalSyncState& state) { return json::write(state); }

// Hashes the directory path, the process id and the current time, so a second call gives another
// key. A device keeps its key only because load_sync_state saves it at once.
std::string new_device_key(const fs::path& app_data_dir) {
  base::Sha256 sha;
  sha.update(base::lossy_utf8(app_data_dir.native()));
  auto pid = static_cast<std::uint32_t>(::getpid());
  unsigned char pid_bytes[4];
  for (int i = 0; i < 4; ++i) pid_bytes[i] = static_cast<unsigned char>(pid >> (8 * i));
  sha.update(std::string_view(reinterpret_cast<const char*>(pid_bytes), 4));
  auto since = std::chrono::system_clock::now().time_since_epoch();
  unsigned __int128 nanos = 0;
  // A clock set before 1970 leaves the count at zero instead of converting a negative number to a
  // huge unsigned one.
  if (since.count() > 0)
    nanos = static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  unsigned char time_bytes[16];
  for (int i = 0; i < 16; ++i) time_bytes[i] = static_cast<unsigned char>(nanos >> (8 * i));
  sha.update(std::string_view(reinterpret_cast<const char*>(time_bytes), 16));
  // The prefix has 7 characters, so cutting at 39 keeps 32 hex digits, which valid_device_key
  // accepts.
  return ("device-" + sha.finish_hex()).substr(0, 39);
}

// An entry that is already gone counts as success, so cleanup can be repeated after an
// interruption. Errors carry no context; callers put their own prefix before them.
Status remove_if_exists(base::Fs& fsys, const fs::path& path) {
  struct stat st {};
  if (int err = fsys.stat_at(AT_FDCWD, path.c_str(), st)) {
    if (err == ENOENT) return {};
    return fail(base::os_error_text(err));
  }
  return skills::remove_path(fsys, path);
}

// A missing file is an error here; load_sync_state decides beforehand whether there is something
// to read.
Result<LocalSyncState> read_sync_state(base::Fs& fsys, const fs::path& file) {
  struct stat st {};
  if (int err = fsys.stat_at(AT_FDCWD, file.c_str(), st))
    return fail(base::os_error_with("failed to inspect sync state: ", err));
  if (!S_ISREG(st.st_mode)) return fail("sync state must be a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSyncStateBytes) return fail("sync state is too large");
  auto bytes = base::read_regular_file(file, kMaxSyncStateBytes, base::Follow::no_final_link);
  if (!bytes) return fail("failed to read sync state: " + bytes.error());
  // The size is checked again on the bytes read, because the file may have changed since the stat.
  if (bytes->size() > kMaxSyncStateBytes) return fail("sync state is too large");
  auto state = decode_sync_state(*bytes);
  if (!state) return fail(std::string(kInvalid));
  if (auto valid = validate_sync_state(*state); !valid) return fail(valid.error());
  return state;
}

Result<LocalSyncState> load_sync_state(base::Fs& fsys, const fs::path& dir) {
  if (auto made = make_dirs(dir); !made) return fail(made.error());
  const fs::path state_path = dir / kStateFileName;
  const fs::path next_path = dir / kNextFileName;
  const fs::path backup_path = dir / kBackupFileName;

  // No current file beside a backup means a save stopped between its two renames. The backup goes
  // back and the next file is dropped, which undoes that save.
  if (!base::entry_exists(fsys, state_path)) {
    if (base::entry_exists(fsys, backup_path)) {
      if (int err = fsys.rename(AT_FDCWD, backup_path.c_str(), AT_FDCWD, state_path.c_str()))
        return fail(base::os_error_with("failed to restore sync state: ", err));
      flush_dir(fsys, dir);
      if (auto removed = remove_if_exists(fsys, next_path); !removed)
        return fail(with_os("failed to clean sync state: ", removed.error()));
    } else if (base::entry_exists(fsys, next_path)) {
      // A next file without a current file or a backup can only come from
      // the very first save of this device. It is promoted only when it
      // reads as a valid state: a save that died while writing it leaves a
      // partial file, and promoting that would stop every later sync on an
      // unreadable state. Discarding it loses nothing, since no state was
      // ever committed.
      if (read_sync_state(fsys, next_path)) {
        if (int err = fsys.rename(AT_FDCWD, next_path.c_str(), AT_FDCWD, state_path.c_str()))
          return fail(base::os_error_with("failed to activate sync state: ", err));
        flush_dir(fsys, dir);
      } else if (auto removed = remove_if_exists(fsys, next_path); !removed) {
        return fail(with_os("failed to clean sync state: ", removed.error()));
      }
    }
  }

  if (!base::entry_exists(fsys, state_path)) {
    LocalSyncState fresh;
    fresh.device_key = new_device_key(dir);
    // Saved before it is returned, so that later loads find the same device key.
    if (auto saved = save_sync_state(fsys, dir, fresh); !saved) return fail(saved.error());
    return fresh;
  }

  auto first = read_sync_state(fsys, state_path);
  if (first) {
    // With a valid current file, both leftovers are obsolete. The backup has to go, since
    // prepare_sync_state_save refuses to start while one exists.
    if (auto removed = remove_if_exists(fsys, next_path); !removed)
      return fail(with_os("failed to clean sync state: ", removed.error()));
    if (auto removed = remove_if_exists(fsys, backup_path); !removed)
      return fail(with_os("failed to clean sync state backup: ", removed.error()));
    return first;
  }
  // Without a backup the unreadable file stays where it is and its error is returned; no fresh
  // state replaces it.
  if (!base::entry_exists(fsys, backup_path)) return fail(first.error());
  // If the process dies after this removal, the next load finds only the backup and restores it
  // through the branch for a missing current file.
  if (auto removed = skills::remove_path(fsys, state_path); !removed)
    return fail(with_os("failed to replace corrupt sync state: ", removed.error()));
  if (int err = fsys.rename(AT_FDCWD, backup_path.c_str(), AT_FDCWD, state_path.c_str()))
    return fail(base::os_error_with("failed to restore sync state: ", err));
  flush_dir(fsys, dir);
  if (auto removed = remove_if_exists(fsys, next_path); !removed)
    return fail(with_os("failed to clean sync state: ", removed.error()));
  auto second = read_sync_state(fsys, state_path);
  if (second) return second;
  return fail("sync state and its backup are invalid: " + first.error() + "; " + second.error());
}

// Writes the next file but does not flush it: `next` hands the open descriptor to the caller, who
// must sync it before publishing. A failed write may leave a partial file, which the next save or
// load removes.
Status prepare_sync_state_save(base::Fs& fsys, const fs::path& dir, const LocalSyncState& state, base::UniqueFd& next) {
  if (auto valid = validate_sync_state(state); !valid) return valid;
  if (auto made = make_dirs(dir); !made) return made;
  const fs::path next_path = dir / kNextFileName;
  const fs::path backup_path = dir / kBackupFileName;

  if (auto removed = remove_if_exists(fsys, next_path); !removed)
    return fail(with_os("failed to prepare sync state: ", removed.error()));
  // An existing backup may be the only good copy, and publishing would rename the current file
  // over it.
  if (base::entry_exists(fsys, backup_path)) return fail("sync state backup already exists; restart to recover it");
  std::string bytes = encode_sync_state(state);
  if (bytes.size() > kMaxSyncStateBytes) return fail("sync state is too large");

  if (int err = fsys.create_new(AT_FDCWD, next_path.c_str(), 0666, next))
    return fail(base::os_error_with("failed to create next sync state: ", err));
  if (int err = fsys.write_all(next.get(), bytes))
    return fail(base::os_error_with("failed to write sync state: ", err));
  return {};
}

// Expects a complete, flushed next file. On a first save there is no current file, so no backup is
// made.
Status publish_sync_state_save(base::Fs& fsys, const fs::path& dir) {
  const fs::path state_path = dir / kStateFileName;
  const fs::path next_path = dir / kNextFileName;
  const fs::path backup_path = dir / kBackupFileName;
  bool moved = false;
  struct stat st {};
  if (fsys.stat_at(AT_FDCWD, state_path.c_str(), st) == 0) {
    if (int err = fsys.stat_at(AT_FDCWD, state_path.c_str(), st))
      return fail(base::os_error_with("failed to inspect sync state: ", err));
    if (!S_ISREG(st.st_mode)) {
      (void)remove_if_exists(fsys, next_path);
      return fail("sync state must be a regular file");
    }
    if (int err = fsys.rename(AT_FDCWD, state_path.c_str(), AT_FDCWD, backup_path.c_str()))
      return fail(base::os_error_with("failed to back up sync state: ", err));
    moved = true;
  }
  if (int err = fsys.rename(AT_FDCWD, next_path.c_str(), AT_FDCWD, state_path.c_str())) {
    // Tries to put the old state back. Should that fail too, the backup remains and the next load
    // restores it.
    if (moved) (void)fsys.rename(AT_FDCWD, backup_path.c_str(), AT_FDCWD, state_path.c_str());
    return fail(base::os_error_with("failed to activate sync state: ", err));
  }
  // The new state must be durable before the backup goes: otherwise a power
  // loss could keep the removal of the backup but not the rename.
  flush_dir(fsys, dir);
  if (moved) {
    // A backup that cannot be removed is not a failure of the save: the new
    // state is in place, and the next load removes the backup. For the same
    // reason its removal needs no flush of its own: a backup that a power
    // loss brings back beside a valid state is removed by the next load.
    if (auto removed = skills::remove_path(fsys, backup_path); !removed)
      base::log_warning("sync state saved but its backup could not be removed: " + removed.error());
  }
  return {};
}

Status save_sync_state(base::Fs& fsys, const fs::path& dir, const LocalSyncState& state) {
  {
    // The inner scope closes the descriptor before the renames begin.
    base::UniqueFd next;
    if (auto prepared = prepare_sync_state_save(fsys, dir, state, next); !prepared) return prepared;
    // The content must reach the disk before the rename does, or a power loss could leave the
    // current name on an incomplete file.
    if (int err = fsys.sync(next.get())) return fail(base::os_error_with("failed to write sync state: ", err));
  }
  return publish_sync_state_save(fsys, dir);
}

}  // namespace norvelta::sync
