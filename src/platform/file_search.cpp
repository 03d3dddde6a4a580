#include "platform/file_search.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "base/process.h"

namespace norvelta::platform {
namespace {

namespace fs = std::filesystem;

bool exists(const fs::path& path, int& error) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  error = errno;
  return false;
}

// A locate pattern for `name`: for mlocate and findutils a leading backslash
// turns the pattern into a glob (so it is not matched as *name*); glob
// characters inside the name are escaped. plocate unescapes it to a plain
// substring instead, so find_named still checks every name it gets back.
std::string exact_pattern(std::string_view name) {
  std::string pattern = "\\";
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

}  // namespace

std::vector<LocateSetup> known_locate_tools() {
  // Each tool reads only its own database format, so the pair must match;
  // the database is passed explicitly so no configuration can swap it.
  return {
      {"/usr/bin/plocate", fs::path("/var/lib/plocate/plocate.db")},
      {"/usr/bin/mlocate", fs::path("/var/lib/mlocate/mlocate.db")},
      {"/usr/bin/locate", fs::path("/var/cache/locate/locatedb")},  // findutils
  };
}

std::expected<LocateSetup, int> detect_locate(const std::vector<LocateSetup>& candidates) {
  int error = ENOENT;
  for (const auto& candidate : candidates) {
    int missing = 0;
    if (!exists(candidate.program, missing)) continue;
    // The database is normally readable only by the tool's own group, so its
    // presence is all we can check here.
    if (!candidate.database || exists(*candidate.database, error)) return candidate;
  }
  return std::unexpected(error);
}

std::vector<fs::path> split_zero_separated(std::string_view output) {
  std::vector<fs::path> paths;
  while (!output.empty()) {
    auto end = output.find('\0');
    auto piece = output.substr(0, end);
    if (!piece.empty()) paths.emplace_back(std::string(piece));
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return paths;
}

FileSearchResult LocateFileNameSearch::find_named(std::string_view name) {
  LocateSetup setup;
  if (setup_) {
    setup = *setup_;
  } else {
    auto detected = detect_locate(candidates_);
    if (!detected)
      return std::unexpected(
          FileSearchFailure{FileSearchFailure::Kind::unavailable, base::os_error_text(detected.error()), {}});
    setup = *detected;
  }
  std::vector<std::string> argv{setup.program.string()};
  if (setup.database) {
    argv.push_back("-d");
    argv.push_back(setup.database->string());
  }
  for (const char* option : {"-0", "-e", "-b"}) argv.push_back(option);
  argv.push_back(exact_pattern(name));

  auto run = base::run_process(argv, {.timeout = setup.time_limit, .cwd = std::nullopt});
  if (!run) {
    return std::unexpected(
        FileSearchFailure{FileSearchFailure::Kind::cannot_start, run.error(), setup.program.string()});
  }
  if (run->exited && run->exit_code == 0) {
    // plocate reads the escaped pattern as a plain substring of the base
    // name, so "MY-SKILL.md" would come back too; keep exact names only.
    auto paths = split_zero_separated(run->out);
    std::erase_if(paths, [name](const fs::path& path) { return path.filename().native() != name; });
    return paths;
  }
  // locate answers "nothing found" with status 1 and says nothing.
  if (run->exited && run->exit_code == 1 && run->out.empty() && run->err.empty()) return std::vector<fs::path>{};
  return std::unexpected(
      FileSearchFailure{FileSearchFailure::Kind::failed, base::exit_status_text(*run), setup.program.string()});
}

std::vector<std::string> parse_mount_points(std::string_view mountinfo) {
  std::vector<std::string> points;
  while (!mountinfo.empty()) {
    auto end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
    // Fields: mount id, parent id, major:minor, root, mount point, ...
    std::string_view field;
    for (int i = 0; i < 5 && !line.empty(); ++i) {
      auto space = line.find(' ');
      field = line.substr(0, space);
      line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
      if (i < 4) field = {};
    }
    if (field.empty()) continue;
    std::string point;
    for (std::size_t i = 0; i < field.size(); ++i) {
      // The kernel writes blank, tab, newline and backslash as \ooo.
      if (field[i] == '\\' && i + 3 < field.size()) {
        auto digits = field.substr(i + 1, 3);
        if (digits.find_first_not_of("01234567") == std::string_view::npos) {
          point += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
          i += 3;
          continue;
        }
      }
      point += field[i];
    }
    points.push_back(std::move(point));
  }
  return points;
}

std::vector<std::string> mount_points() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse_mount_points(text.str());
}

FileNameSearch& system_file_name_search() {
  static LocateFileNameSearch search;
  return search;
}

}  // namespace norvelta::platform
