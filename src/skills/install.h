#pragma once
// Install targets and the staged installation of a validated package into
// an agent's skill folder.
//
// An install writes the new copy into ".norvelta-{name}.staging" beside the
// target, moves the previous copy aside to ".norvelta-{name}.backup", puts
// the staging folder in place with one rename and removes the backup; a
// failed activation puts the backup back. Whatever a crash leaves behind is
// settled by the next install of the same skill into the same root. Callers
// hold the installer lock for the whole install.
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/file_system.h"
#include "base/result.h"
#include "skills/install_target.h"
#include "skills/installer_lock.h"
#include "skills/package.h"

namespace norvelta::skills {

// The folder named by the environment variable `variable` when it is set
// and not empty (it must be absolute: "{variable} must be an absolute
// path"), else {home}/{default_name}.
[[nodiscard]] Result<std::filesystem::path> configured_directory(const std::filesystem::path& home,
                                                                 std::string_view default_name,
                                                                 std::string_view variable);

// The skill folder of a target. Touches nothing on disk.
[[nodiscard]] Result<std::filesystem::path> install_target_root(const std::filesystem::path& home,
                                                                InstallTarget target);

// Makes sure `path` is a real directory (not a link to one), creating it
// with its missing parents when it does not exist. Texts name `label`
// ("Skill configuration directory" or "Skill root").
[[nodiscard]] Status ensure_real_directory(const std::filesystem::path& path, std::string_view label);

// Removes a directory with everything below it, or unlinks anything else
// (a link's target is never touched). The error is the OS error text.
[[nodiscard]] Status remove_path(const std::filesystem::path& path);
[[nodiscard]] Status remove_path(base::Fs& fs, const std::filesystem::path& path);

// Writes files below an existing folder: missing parent folders are
// created, each file is created new, written and flushed; at the end every
// folder written into is flushed too, so the tree is durable once this
// returns. Paths that break the package path rules are refused, so nothing
// is written outside `folder`. The first failure ends it; files already
// written stay for the caller to remove.
[[nodiscard]] Status write_staging(const std::filesystem::path& folder, const std::vector<DecodedFile>& files);
[[nodiscard]] Status write_staging(base::Fs& fs, int folder_fd, const std::vector<DecodedFile>& files);
// The same without the final flushes, for callers that stage several trees
// and flush them all at once: the descriptors of the files and sub-folders
// that still need a flush are appended to `unflushed` (the caller flushes
// them, and `folder_fd` itself, before it relies on the tree). Whenever the
// list grows past a bound it is flushed here, so a package of many files
// never holds too many descriptors open.
[[nodiscard]] Status write_staging_unflushed(base::Fs& fs, int folder_fd, const std::vector<DecodedFile>& files,
                                             std::vector<base::UniqueFd>& unflushed);

// Whether flush_all may flush a whole file system (syncfs) in place of many
// descriptors one by one. That costs one device round trip instead of
// several, but also writes out whatever else waits on that file system, so
// it suits a caller that flushes a great many small files at once.
enum class FlushScope { descriptors, file_system_allowed };

// Flushes every descriptor of `fds` to stable storage from a few threads
// at once (the kernel merges concurrent flushes) and closes them. `errors`,
// when given, receives each descriptor's own answer (0 or an errno) in the
// order of `fds` (with a whole file system flushed, its answer for each of
// its descriptors). List descriptors oldest first. Answers 0 or the first
// error met.
int flush_all(base::Fs& fs, std::vector<base::UniqueFd>& fds, std::vector<int>* errors = nullptr,
              FlushScope scope = FlushScope::descriptors);

// Removes staging when present and, when nothing is at target, renames
// backup to target. The error is the OS error text.
[[nodiscard]] Status rollback_install(const std::filesystem::path& target, const std::filesystem::path& staging,
                                      const std::filesystem::path& backup);

// Installs the package as root/{name}; answers that folder. Without
// overwrite an existing copy is refused.
[[nodiscard]] Result<std::filesystem::path> install_package_with_overwrite(const std::filesystem::path& root,
                                                                           const ValidatedPackage& package,
                                                                           bool overwrite);
// The same through a file-system seam (tests inject failures with it).
[[nodiscard]] Result<std::filesystem::path> install_package_with_overwrite(base::Fs& fs,
                                                                           const std::filesystem::path& root,
                                                                           const ValidatedPackage& package,
                                                                           bool overwrite);

// Takes the installer lock (skills/installer_lock.h). A lock left poisoned
// by a failed holder is released at once and the call fails with
// `unavailable_text` (each family of callers has its own text).
[[nodiscard]] Result<InstallerLock::Guard> take_installer_lock(InstallerLock& lock, std::string_view unavailable_text);

}  // namespace norvelta::skills
