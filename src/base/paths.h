#pragma once
// Path helpers. Paths are std::filesystem::path, whose native form on Linux
// is the raw byte string; text forms are made with lossy_utf8.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvelta::base {

namespace fs = std::filesystem;

// Components of `path`, empty and "." components dropped, ".." kept. The
// root "/" is not a component.
std::vector<std::string> path_components(const fs::path& path);

// The same components one at a time, as views into the text it was given.
class ComponentCursor {
 public:
  explicit ComponentCursor(std::string_view text) : text_(text) {}
  // The next component, or false at the end.
  bool next(std::string_view& part);

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// The component before the last one (the folder holding a file), nullopt
// when the path has fewer than two components. A view into `path`.
std::optional<std::string_view> parent_component(std::string_view path);

// The components of `path` below `base` when `path` lies under `base`,
// compared component by component (so /home/ab is not under /home/a);
// nullopt otherwise. An empty vector means `path` is `base` itself.
std::optional<std::vector<std::string>> components_below(const fs::path& base, const fs::path& path);

// Text form of a path: its bytes with invalid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& path);

// "~" for the home folder, "~/a/b" below it, the whole path as text outside.
std::string home_relative_display(const fs::path& home, const fs::path& path);

// Canonical form of `path` (absolute, every link, "." and ".." resolved), or
// the errno that stopped it (ENOENT for a missing file or a dangling link).
std::expected<fs::path, int> resolve_path(const fs::path& path);

// resolve_path for a path whose names were read from folder listings, so
// that they are spelled as stored. An absolute path without ".", ".." or
// doubled slashes in which no component is a link is its own canonical
// form; one lookup that refuses links confirms that, which costs a fraction
// of naming the file through /proc. Any other path, and any failure of that
// lookup, takes resolve_path's way.
std::expected<fs::path, int> resolve_listed_path(const fs::path& path);

// The canonical path of the file open as `fd`, as the kernel names it; the
// errno when it cannot tell (no /proc, or the file has been removed).
std::expected<fs::path, int> open_file_path(int fd);

// resolve_path without the reason: nullopt when it cannot be made.
std::optional<fs::path> canonical_path(const fs::path& path);

// Home folder: HOME when set and not empty, else the user database; nullopt
// when neither gives one (callers answer "unknown path").
std::optional<fs::path> home_folder();

// An XDG base folder: `variable` (XDG_DATA_HOME, XDG_CACHE_HOME) when it
// holds an absolute path (the base-directory rules ignore relative ones),
// else `fallback` below the home folder; nullopt without a home folder.
std::optional<fs::path> xdg_base_folder(std::string_view variable, std::string_view fallback);

}  // namespace norvelta::base
