#include "platform/file_search.h"

#include <sys/stat.h>

#include <cerrno>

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

std::expected<LocateSetup, int> detect_locate() {
  // Each tool reads only its own database format, so the pair must match;
  // the database is passed explicitly so no configuration can swap it.
  struct Candidate {
    const char* program;
    const char* database;
  };
  static constexpr Candidate candidates[] = {
      {"/usr/bin/plocate", "/var/lib/plocate/plocate.db"},
      {"/usr/bin/mlocate", "/var/lib/mlocate/mlocate.db"},
      {"/usr/bin/locate", "/var/cache/locate/locatedb"},  // findutils
  };
  int error = ENOENT;
  for (const auto& candidate : candidates) {
    int missing = 0;
    if (!exists(candidate.program, missing)) continue;
    // The database is normally readable only by the tool's own group, so its
    // presence is all we can check here.
    if (exists(candidate.database, error)) return LocateSetup{candidate.program, fs::path(candidate.database)};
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
    auto detected = detect_locate();
    if (!detected) return std::unexpected(FileSearchFailure{FileSearchFailure::Kind::cannot_start,
                                                            base::os_error_text(detected.error())});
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
  if (!run) return std::unexpected(FileSearchFailure{FileSearchFailure::Kind::cannot_start, run.error()});
  if (run->exited && run->exit_code == 0) {
    // plocate reads the escaped pattern as a plain substring of the base
    // name, so "MY-SKILL.md" would come back too; keep exact names only.
    auto paths = split_zero_separated(run->out);
    std::erase_if(paths, [name](const fs::path& path) { return path.filename().native() != name; });
    return paths;
  }
  // locate answers "nothing found" with status 1 and says nothing.
  if (run->exited && run->exit_code == 1 && run->out.empty() && run->err.empty()) return std::vector<fs::path>{};
  return std::unexpected(FileSearchFailure{FileSearchFailure::Kind::failed, base::exit_status_text(*run)});
}

FileNameSearch& system_file_name_search() {
  static LocateFileNameSearch search;
  return search;
}

}  // namespace norvelta::platform
