#pragma once
// The machine-wide search for files by name. On this platform it is the
// locate database (plocate, or mlocate), which indexes the whole machine the
// way the desktop search service does elsewhere. The skill scan holds a
// FileNameSearch& so tests can replace the real tool.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvelta::platform {

// A search that takes longer than this is killed (with its process group)
// and counted as failed: a stuck tool must not hold a scan for ever.
inline constexpr std::chrono::milliseconds kFileSearchTimeLimit{30'000};

struct FileSearchFailure {
  enum class Kind {
    // No search tool with its database is installed: the ordinary state of
    // many Linux machines, not a fault.
    unavailable,
    cannot_start,  // the tool is there but could not be started
    failed,        // the tool ended unsuccessfully (a timeout counts as killed by SIGKILL)
  };
  Kind kind = Kind::cannot_start;
  // unavailable and cannot_start: the OS error text ("No such file or
  // directory (os error 2)"); failed: the exit status text ("exit status: 1",
  // "signal: 9 (SIGKILL)").
  std::string text;
  // The tool that was tried (empty when none is installed).
  std::string program;
  bool operator==(const FileSearchFailure&) const = default;
};

using FileSearchResult = std::expected<std::vector<std::filesystem::path>, FileSearchFailure>;

class FileNameSearch {
 public:
  virtual ~FileNameSearch() = default;
  // Every file whose last component is exactly `name`, in the tool's order.
  // Paths keep their raw bytes, so names that are not UTF-8 survive.
  virtual FileSearchResult find_named(std::string_view name) = 0;
};

// One way of running locate: the program and, when known, the database it
// must read (passed with -d so the tool and the database always match).
struct LocateSetup {
  std::filesystem::path program;
  std::optional<std::filesystem::path> database;
  std::chrono::milliseconds time_limit = kFileSearchTimeLimit;
};

// The locate tools this platform knows, in order of preference, each with
// the database it reads: /usr/bin/plocate with /var/lib/plocate/plocate.db,
// /usr/bin/mlocate with /var/lib/mlocate/mlocate.db, and the findutils
// /usr/bin/locate with /var/cache/locate/locatedb.
std::vector<LocateSetup> known_locate_tools();

// Picks the first of `candidates` whose program and database both exist.
// Fixed absolute paths, never PATH, so a program earlier on PATH cannot
// stand in for the system tool. The error is the errno of the missing tool
// or database (ENOENT).
std::expected<LocateSetup, int> detect_locate(const std::vector<LocateSetup>& candidates = known_locate_tools());

// Runs locate for an exact file name: `-0 -e -b '\name'` (zero-separated
// output, existing files only, whole-basename match). An exit with status 1
// and no output at all is "no match", not a failure. When no tool is
// installed the search is `unavailable`.
class LocateFileNameSearch final : public FileNameSearch {
 public:
  // Detects the tool among the known ones on every search (so installing it
  // later works).
  LocateFileNameSearch() : candidates_(known_locate_tools()) {}
  // Uses exactly this tool.
  explicit LocateFileNameSearch(LocateSetup setup) : setup_(std::move(setup)) {}
  // Detects the tool among `candidates` on every search.
  explicit LocateFileNameSearch(std::vector<LocateSetup> candidates) : candidates_(std::move(candidates)) {}
  FileSearchResult find_named(std::string_view name) override;

 private:
  std::optional<LocateSetup> setup_;
  std::vector<LocateSetup> candidates_;
};

// Splits zero-separated tool output into paths, dropping empty pieces.
std::vector<std::filesystem::path> split_zero_separated(std::string_view output);

// The mount points listed in a /proc/<pid>/mountinfo text (the fifth field
// of each line, its octal escapes such as \040 for a blank decoded).
std::vector<std::string> parse_mount_points(std::string_view mountinfo);

// The mount points of this process's view of the machine; empty when
// /proc/self/mountinfo cannot be read.
std::vector<std::string> mount_points();

// The process-wide production search.
FileNameSearch& system_file_name_search();

}  // namespace norvelta::platform
