#include "base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include "base/env.h"
#include "base/text.h"

namespace norvelta::base {

std::vector<std::string> path_components(const fs::path& path) {
  std::vector<std::string> out;
  const std::string& s = path.native();
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t next = s.find('/', i);
    if (next == std::string::npos) next = s.size();
    std::string part = s.substr(i, next - i);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    i = next + 1;
  }
  return out;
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
  auto below = components_below(home, path);
  if (!below) return path_text(path);
  if (below->empty()) return "~";
  std::string out = "~";
  for (const auto& part : *below) {
    out += '/';
    out += lossy_utf8(part);
  }
  return out;
}

std::optional<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path result = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return result;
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

}  // namespace norvelta::base
