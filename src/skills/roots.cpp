#include "skills/roots.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/env.h"
#include "base/error.h"
#include "base/paths.h"
#include "base/text.h"

namespace norvelta::skills {

namespace {

constexpr std::array<std::pair<SkillSource, std::string_view>, 7> source_names{{
    {SkillSource::agents, "agents"},
    {SkillSource::cursor, "cursor"},
    {SkillSource::claude, "claude"},
    {SkillSource::codebuddy, "codebuddy"},
    {SkillSource::workbuddy, "workbuddy"},
    {SkillSource::codex_legacy, "codexLegacy"},
    {SkillSource::other, "other"},
}};

// Appends the "skills" folder of the config directory named by `variable`
// when it holds an absolute path; a relative value becomes an issue because
// it would otherwise be resolved against whatever the working folder is.
void add_config_dir(std::string_view variable, SkillSource source, std::vector<ConfiguredRoot>& roots,
                    std::vector<ScanIssue>& issues) {
  auto value = base::env_var(variable);
  if (!value || value->empty()) return;
  if ((*value)[0] != '/') {
    issues.push_back({base::lossy_utf8(*value), std::string(variable) + " must be an absolute path"});
    return;
  }
  roots.push_back({source, fs::path(*value) / "skills"});
}

}  // namespace

std::string_view skill_source_name(SkillSource source) {
  for (const auto& [value, name] : source_names) {
    if (value == source) return name;
  }
  return "other";
}

std::optional<SkillSource> skill_source_from_name(std::string_view name) {
  for (const auto& [value, text] : source_names) {
    if (text == name) return value;
  }
  return std::nullopt;
}

std::vector<ConfiguredRoot> configured_roots(const fs::path& home, std::vector<ScanIssue>& issues) {
  std::vector<ConfiguredRoot> built;
  for (const auto& entry : configured_root_table) {
    fs::path path = home;
    for (auto component : entry.components) path /= component;
    built.push_back({entry.source, std::move(path)});
  }
  add_config_dir("CLAUDE_CONFIG_DIR", SkillSource::claude, built, issues);
  add_config_dir("CODEBUDDY_CONFIG_DIR", SkillSource::codebuddy, built, issues);

  // Duplicates are the same folder under the same source; the same folder
  // under two sources stays listed twice, since each source is its own root.
  std::vector<std::pair<SkillSource, fs::path>> seen;
  std::vector<ConfiguredRoot> roots;
  for (auto& root : built) {
    fs::path key = base::canonical_path(root.path).value_or(root.path);
    bool duplicate = false;
    for (const auto& [source, path] : seen) {
      if (source == root.source && path.native() == key.native()) {
        duplicate = true;
        break;
      }
    }
    if (duplicate) continue;
    seen.emplace_back(root.source, std::move(key));
    roots.push_back(std::move(root));
  }
  return roots;
}

std::vector<fs::path> mutable_roots(const fs::path& home) {
  std::vector<ScanIssue> ignored;
  std::vector<fs::path> paths;
  for (auto& root : configured_roots(home, ignored)) paths.push_back(std::move(root.path));
  return paths;
}

std::string display_home_path(const fs::path& home, const fs::path& path) {
  return base::home_relative_display(home, path);
}

std::expected<bool, int> path_contains_symlink(const fs::path& home, const fs::path& path) {
  fs::path base_folder;
  std::vector<std::string> components;
  if (auto below = base::components_below(home, path)) {
    base_folder = home;
    components = std::move(*below);
  } else {
    // Outside the home folder only the last two levels are tested (the
    // path's grandparent is the base): a mount point or system folder
    // higher up is not the user's doing.
    auto parts = base::path_components(path);
    std::size_t keep = parts.size() >= 2 ? parts.size() - 2 : 0;
    bool absolute = !path.native().empty() && path.native()[0] == '/';
    base_folder = absolute ? fs::path("/") : fs::path();
    for (std::size_t i = 0; i < keep; ++i) base_folder /= parts[i];
    components.assign(parts.begin() + static_cast<std::ptrdiff_t>(keep), parts.end());
  }

  fs::path current = base_folder;
  for (const auto& component : components) {
    current /= component;
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(errno);
    }
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

ScanIssue issue(const fs::path& path, int error) { return {base::path_text(path), base::os_error_text(error)}; }

ScanIssue issue(const fs::path& path, std::string message) { return {base::path_text(path), std::move(message)}; }

}  // namespace norvelta::skills
