#include "base/paths.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/env.h"
#include "base/text.h"

namespace norvelta::base {

bool ComponentCursor::next(std::string_view& part) {
  while (at_ <= text_.size()) {
    std::size_t slash = text_.find('/', at_);
    if (slash == std::string_view::npos) slash = text_.size();
    std::string_view piece = text_.substr(at_, slash - at_);
    at_ = slash + 1;
    if (!piece.empty() && piece != ".") {
      part = piece;
      return true;
    }
  }
  return false;
}

std::vector<std::string> path_components(const fs::path& path) {
  std::vector<std::string> out;
  ComponentCursor cursor(path.native());
  std::string_view part;
  while (cursor.next(part)) out.emplace_back(part);
  return out;
}

std::optional<std::string_view> parent_component(std::string_view path) {
  ComponentCursor cursor(path);
  std::string_view part;
  std::optional<std::string_view> previous;
  std::optional<std::string_view> last;
  while (cursor.next(part)) {
    previous = last;
    last = part;
  }
  return previous;
}

std::optional<std::vector<std::string>> components_below(const fs::path& base, const fs::path& path) {
  // An absolute path never lies under a relative one, nor the reverse.
  bool base_absolute = !base.native().empty() && base.native()[0] == '/';
  bool path_absolute = !path.native().empty() && path.native()[0] == '/';
  if (base_absolute != path_absolute) return std::nullopt;
  auto base_parts = path_components(base);
  auto parts = path_components(path);
  if (parts.size() < base_parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < base_parts.size(); ++i) {
    if (parts[i] != base_parts[i]) return std::nullopt;
  }
  return std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(base_parts.size()), parts.end());
}

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

std::string home_relative_display(const fs::path& home, const fs::path& path) {
  // components_below without building its lists: the scan makes one of
  // these for every skill it finds.
  bool home_absolute = !home.native().empty() && home.native()[0] == '/';
  bool path_absolute = !path.native().empty() && path.native()[0] == '/';
  if (home_absolute != path_absolute) return path_text(path);
  ComponentCursor home_parts(home.native());
  ComponentCursor parts(path.native());
  std::string_view home_part;
  std::string_view part;
  while (home_parts.next(home_part)) {
    if (!parts.next(part) || part != home_part) return path_text(path);
  }
  std::string out = "~";
  while (parts.next(part)) {
    out += '/';
    out += lossy_utf8(part);
  }
  return out;
}

std::expected<fs::path, int> open_file_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // Read on the stack and copied at its real size: a path built from a
  // PATH_MAX string would keep that whole capacity for as long as it lives,
  // and scans keep one of these per skill.
  char buffer[PATH_MAX];
  ssize_t size = ::readlink(link, buffer, sizeof buffer);
  if (size < 0) return std::unexpected(errno);
  // A removed file is named "... (deleted)", and one outside this process's
  // root does not start with '/'; neither is a path, and a name that fills
  // the buffer may be cut short. (A real name ending in " (deleted)" is
  // refused too; callers then resolve the path by other means.)
  if (size == 0 || static_cast<std::size_t>(size) >= sizeof buffer || buffer[0] != '/') return std::unexpected(ENOENT);
  std::string_view name(buffer, static_cast<std::size_t>(size));
  if (name.ends_with(" (deleted)")) return std::unexpected(ENOENT);
  return fs::path(std::string(name));
}

std::expected<fs::path, int> resolve_path(const fs::path& path) {
  // The kernel resolves the whole path in one lookup when it opens it, and
  // the descriptor's /proc entry then names the canonical path. That is a
  // few system calls where a component-by-component walk (the C library's
  // realpath, std::filesystem::canonical) costs one or more per component,
  // which matters to a scan that resolves every skill it meets. O_PATH opens
  // nothing for reading, so FIFOs and devices are safe to name.
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd >= 0) {
    auto named = open_file_path(fd);
    ::close(fd);
    if (named) return named;
    // Without /proc, for a file removed meanwhile or a name the kernel
    // cannot give, realpath answers below.
  } else if (errno != EMFILE && errno != ENFILE) {
    // Out of descriptors is no answer about the path; realpath needs none.
    return std::unexpected(errno);
  }
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::unexpected(errno);
  fs::path result(resolved);
  std::free(resolved);
  return result;
}

namespace {

// Absolute, and no empty, "." or ".." component (a trailing slash counts
// as an empty one).
bool plain_absolute(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace

std::expected<fs::path, int> resolve_listed_path(const fs::path& path) {
  if (plain_absolute(path.native())) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      return path;
    }
    // ELOOP: a link on the way; ENOSYS: no openat2. Errors are answered
    // by the full resolution too, so that their errno stays its own.
  }
  return resolve_path(path);
}

std::optional<fs::path> canonical_path(const fs::path& path) {
  auto resolved = resolve_path(path);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

std::optional<fs::path> home_folder() {
  if (auto home = env_var("HOME"); home && !home->empty()) return fs::path(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> xdg_base_folder(std::string_view variable, std::string_view fallback) {
  if (auto value = env_var(variable); value && !value->empty() && value->front() == '/') return fs::path(*value);
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace norvelta::base
