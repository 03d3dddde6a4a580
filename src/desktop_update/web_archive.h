#pragma once
// Unpacking a downloaded web bundle archive (a ZIP file) and auditing the
// unpacked folder before the updater points the web content scheme at it.
//
// The archive's integrity is settled by the caller's SHA-256 checks; the rules
// here bound what an archive may do to the disk: a limited number of entries
// and declared bytes, stored and deflated entries only, no encryption, no
// names that climb out of the destination, no symbolic links, and every file
// created new, relative to an already opened folder, never through a link.
#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace norvelta::desktop_update {

// Limits of one web bundle. The defaults are the product's; the benchmark
// raises them to compare the reader with `unzip` on larger archives.
struct WebArchiveLimits {
  std::uint64_t max_entries = 10000;
  std::uint64_t max_total_bytes = 134217728;  // 128 MiB
};

// Why an extraction or an audit failed: the archive or the unpacked files
// broke one of the rules, or the system could not do the work (a full disk,
// the descriptor limit, an I/O error), which says nothing about the bundle.
enum class ArchiveFailure { broken_rule, system };

// Unpacks `archive` into `destination`, which must exist (and is expected to
// be empty). On failure the destination may hold the entries written before
// the failing one; the caller removes the folder. `why`, when given, learns
// what kind of failure it was.
[[nodiscard]] Status extract_web_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                         const WebArchiveLimits& limits = {}, ArchiveFailure* why = nullptr);

// Checks what actually lies in an unpacked folder: only folders and regular
// files, at most 10000 files and 128 MiB in all, and a regular `index.html`
// at its root. Folders may nest to any depth: the walk holds a few
// descriptors and no path. Changes nothing on disk.
[[nodiscard]] Status audit_web_root(const std::filesystem::path& root, const WebArchiveLimits& limits = {},
                                    ArchiveFailure* why = nullptr);

}  // namespace norvelta::desktop_update
