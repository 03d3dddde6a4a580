#include "skills/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>

#include "base/env.h"
#include "base/parallel.h"
#include "base/paths.h"
#include "base/text.h"

namespace norvelta::skills {
namespace {

// A SKILL.md the walk met, to be parsed later (possibly on another thread).
struct Candidate {
  std::string path;
  SkillSource source;
  bool symlinked;
  std::optional<std::string> canonical;  // known for a file reached without a link
};

// What one walk met, in order: issues and SKILL.md files to parse. Replaying
// the log after the parallel parse gives exactly the order of a sequential
// walk that parsed as it went.
struct WalkLog {
  struct Event {
    std::optional<ScanIssue> issue;  // set: an issue; unset: candidates[candidate]
    std::size_t candidate = 0;
  };
  std::vector<Event> events;
  std::vector<Candidate> candidates;

  void add_issue(ScanIssue issue) { events.push_back({std::move(issue), 0}); }
  void add_candidate(std::string path, SkillSource source, bool symlinked,
                     std::optional<std::string> canonical = std::nullopt) {
    events.push_back({std::nullopt, candidates.size()});
    candidates.push_back({std::move(path), source, symlinked, std::move(canonical)});
  }
};

// The threads a scan may use: as configured, or one per core (at most 16).
unsigned configured_threads(const ScanOptions& options) {
  return options.threads != 0 ? options.threads : std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
}

unsigned thread_count(const ScanOptions& options, std::size_t jobs) {
  // Small batches are not worth a thread start.
  std::size_t useful = (jobs + 31) / 32;
  return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(configured_threads(options), useful)));
}

bool skipped_folder(std::string_view name) {
  return name.starts_with(norvelta_folder_prefix) && base::is_valid_utf8(name);
}

struct Entry {
  std::string name;
  unsigned char type;  // d_type; DT_UNKNOWN when the file system does not say
};

// Paths inside the walks are plain byte strings: a std::filesystem::path
// keeps a heap array of its components, and building one per entry was a
// large share of a scan. `join` appends like path's operator/.
std::string join(const std::string& folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

// Lists a folder in the order the system returns. A folder that cannot be
// opened is one issue; a failing read of the listing ends it there and is
// one issue for the folder when `entry_errors` is set (the root walk reports
// it, the home walk skips unreadable entries silently).
// With `device`, a folder on another file system lists as empty. With
// `open_fd`, the folder is already open there (the listing takes it over).
std::optional<std::vector<Entry>> list_folder(const std::string& folder, WalkLog* log, std::vector<ScanIssue>* issues,
                                              bool entry_errors = true, std::optional<dev_t> device = std::nullopt,
                                              int open_fd = -1) {
  auto report = [&](int error) {
    if (log) log->add_issue(issue(folder, error));
    if (issues) issues->push_back(issue(folder, error));
  };
  DIR* dir = open_fd >= 0 ? ::fdopendir(open_fd) : ::opendir(folder.c_str());
  if (!dir) {
    int error = errno;
    if (open_fd >= 0) ::close(open_fd);
    report(error);
    return std::nullopt;
  }
  std::vector<Entry> entries;
  if (device) {
    struct stat st;
    if (::fstat(::dirfd(dir), &st) != 0 || st.st_dev != *device) {
      ::closedir(dir);
      return entries;
    }
  }
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0 && entry_errors) report(errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), entry->d_type});
  }
  ::closedir(dir);
  return entries;
}

enum class Kind { directory, regular, other };

// The link status and followed type of an entry, from the listing's type
// when it is definite, else from lstat/stat. Errors go to the log as issues
// for the entry. nullopt: an issue was recorded.
struct EntryInfo {
  bool link = false;
  Kind kind = Kind::other;
};
std::optional<EntryInfo> inspect(const std::string& path, unsigned char type, WalkLog& log) {
  EntryInfo info;
  struct stat st;
  if (type == DT_UNKNOWN) {
    if (::lstat(path.c_str(), &st) != 0) {
      int error = errno;
      log.add_issue(issue(path, error));
      return std::nullopt;
    }
    info.link = S_ISLNK(st.st_mode);
    if (!info.link) {
      info.kind = S_ISDIR(st.st_mode) ? Kind::directory : S_ISREG(st.st_mode) ? Kind::regular : Kind::other;
      return info;
    }
  } else if (type != DT_LNK) {
    info.kind = type == DT_DIR ? Kind::directory : type == DT_REG ? Kind::regular : Kind::other;
    return info;
  }
  info.link = true;
  if (::stat(path.c_str(), &st) != 0) {
    int error = errno;
    log.add_issue(issue(path, error));
    return std::nullopt;
  }
  info.kind = S_ISDIR(st.st_mode) ? Kind::directory : S_ISREG(st.st_mode) ? Kind::regular : Kind::other;
  return info;
}

// The walk of one folder tree, depth first in listing order, with a heap
// stack so that no folder depth can exhaust the thread's stack.
class Walker {
 public:
  Walker(SkillSource source, VisitedFolders& visited, WalkLog& log) : source_(source), visited_(visited), log_(log) {}

  void run(const fs::path& folder, bool symlinked) {
    enter(folder.native(), symlinked, std::nullopt);
    drain();
  }

 private:
  void drain() {
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      if (frame.next == frame.entries.size()) {
        stack_.pop_back();
        continue;
      }
      const Entry& entry = frame.entries[frame.next++];
      if (skipped_folder(entry.name)) continue;
      std::string path = join(frame.folder, entry.name);
      auto info = inspect(path, entry.type, log_);
      if (!info || info->kind != Kind::directory) continue;
      // A real sub-folder of a canonical folder is canonical with its name
      // appended; only links need resolving.
      std::optional<std::string> canonical;
      if (!info->link) canonical = frame.canonical == "/" ? "/" + entry.name : frame.canonical + "/" + entry.name;
      bool child_symlinked = frame.symlinked || info->link;
      enter(std::move(path), child_symlinked, std::move(canonical));  // may invalidate `frame`
    }
  }

  struct Frame {
    std::string folder;
    bool symlinked;
    std::string canonical;
    std::vector<Entry> entries;
    std::size_t next = 0;
  };

  // The steps of a folder visit up to its skill check; pushes a frame when
  // the folder's entries are to be walked. `canonical` is known for folders
  // reached without a link (their metadata was read by the caller).
  void enter(std::string folder, bool symlinked, std::optional<std::string> canonical) {
    if (!canonical) {
      struct stat st;
      if (::stat(folder.c_str(), &st) != 0) {
        int error = errno;
        log_.add_issue(issue(folder, error));
        return;
      }
      if (!S_ISDIR(st.st_mode)) return;
      auto resolved = base::resolve_path(folder);
      if (!resolved) {
        log_.add_issue(issue(folder, resolved.error()));
        return;
      }
      canonical = resolved->native();
    }
    // Each folder is walked once, except that one first reached through a
    // link is walked again when it is later reached directly (so the direct
    // path wins the merge).
    auto [it, inserted] = visited_.try_emplace(*canonical, symlinked);
    if (!inserted) {
      if (!(it->second && !symlinked)) return;
      it->second = symlinked;
    }
    // Most folders a walk meets are skill folders: one look at the marker
    // file decides those, where listing them would cost several calls more.
    // Anything but a plain regular file there (a link, an error, no marker)
    // takes the listing's way, which reports and decides as before.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      log_.add_issue(issue(folder, errno));
      return;
    }
    if (struct stat st;
        ::fstatat(fd, std::string(skill_file_name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::close(fd);
      std::string skill_md = join(folder, skill_file_name);
      // The folder's canonical path is known, and the file is no link.
      log_.add_candidate(std::move(skill_md), source_, symlinked, join(*canonical, skill_file_name));
      return;
    }
    auto entries = list_folder(folder, &log_, nullptr, true, std::nullopt, fd);
    if (!entries) return;
    auto marker =
        std::find_if(entries->begin(), entries->end(), [](const Entry& e) { return e.name == skill_file_name; });
    if (marker != entries->end()) {
      std::string skill_md = join(folder, marker->name);
      auto info = inspect(skill_md, marker->type, log_);
      if (info && info->kind == Kind::regular) {
        // A skill folder: its sub-folders are never walked.
        std::optional<std::string> known;
        if (!info->link) known = join(*canonical, marker->name);
        log_.add_candidate(std::move(skill_md), source_, symlinked || info->link, std::move(known));
        return;
      }
    }
    stack_.push_back({std::move(folder), symlinked, std::move(*canonical), std::move(*entries), 0});
  }

  SkillSource source_;
  VisitedFolders& visited_;
  WalkLog& log_;
  std::vector<Frame> stack_;
};

// The user's Trash folders: the home Trash of the freedesktop.org rules
// ($XDG_DATA_HOME/Trash, as written and resolved) and, on any volume,
// .Trash/<uid> and .Trash-<uid>.
class TrashFolders {
 public:
  explicit TrashFolders(const fs::path& home) : uid_(std::to_string(::getuid())), volume_trash_(".Trash-" + uid_) {
    fs::path data = home / ".local/share";
    if (auto value = base::env_var("XDG_DATA_HOME"); value && !value->empty() && value->front() == '/') {
      data = fs::path(*value);
    }
    fs::path trash = data / "Trash";
    home_trash_.push_back(trash.lexically_normal().native());
    if (auto resolved = base::resolve_path(trash)) home_trash_.push_back(resolved->native());
    for (auto& folder : home_trash_) {
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    }
  }

  // Whether the folder `path` (`name` in `parent`) is one of the Trash
  // folders; the walks do not enter them.
  bool is_trash_folder(std::string_view parent, std::string_view name, std::string_view path) const {
    if (name == volume_trash_) return true;
    if (name == uid_ && (parent == ".Trash" || parent.ends_with("/.Trash"))) return true;
    return std::find(home_trash_.begin(), home_trash_.end(), path) != home_trash_.end();
  }

  // Whether `path` lies in (or is) one of the Trash folders.
  bool contains(std::string_view path) const {
    for (const auto& folder : home_trash_) {
      if (path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/')) return true;
    }
    std::string_view previous;
    while (!path.empty()) {
      auto slash = path.find('/');
      std::string_view part = path.substr(0, slash);
      path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
      if (part.empty()) continue;
      if (part == volume_trash_ || (part == uid_ && previous == ".Trash")) return true;
      previous = part;
    }
    return false;
  }

 private:
  std::string uid_;
  std::string volume_trash_;
  std::vector<std::string> home_trash_;
};

using ParseOutcome = std::expected<ParsedSkill, ScanIssue>;

// One slot per candidate, each filled by whichever thread parsed it.
using ParseSlots = std::vector<std::optional<ParseOutcome>>;

// The key by which a SKILL.md that could not be read is remembered, so that
// the machine-wide search, which finds the same file again, does not report
// it a second time: its canonical path, or the path as given when it has
// none.
std::string unreadable_key(const fs::path& file) {
  auto canonical = base::resolve_listed_path(file);
  return canonical ? canonical->native() : file.native();
}

// The candidates' texts are moved into the results (the replay needs only
// their order). `unreadable_keys`, when given, receives for each candidate
// the key of its file when it gave an issue, else the empty text.
ParseSlots parse_all(const fs::path& home, std::vector<Candidate>& candidates, const ScanOptions& options,
                     std::vector<std::string>* unreadable_keys = nullptr) {
  ParseSlots slots(candidates.size());
  if (unreadable_keys) unreadable_keys->assign(candidates.size(), std::string());
  base::parallel_for(candidates.size(), thread_count(options, candidates.size()), [&](std::size_t i) {
    auto& c = candidates[i];
    std::optional<fs::path> canonical;
    if (c.canonical) canonical.emplace(std::move(*c.canonical));
    fs::path file(std::move(c.path));
    auto& slot = slots[i].emplace(parse_skill(home, file, c.source, c.symlinked, std::move(canonical)));
    // Rare enough that asking for the canonical path again costs nothing.
    if (!slot && unreadable_keys) (*unreadable_keys)[i] = unreadable_key(file);
  });
  return slots;
}

// Replays a walk log: issues in order, parsed skills merged in order. With
// `unreadable`, a file that could not be read is reported only the first
// time (two roots can reach one folder, one of them through a link), and
// its key is kept there for the search that follows.
void replay(const WalkLog& log, ParseSlots& outcomes, std::size_t offset, SkillMap& skills,
            std::vector<ScanIssue>& issues, const std::vector<std::string>* unreadable_keys = nullptr,
            std::unordered_set<std::string>* unreadable = nullptr) {
  for (const auto& event : log.events) {
    if (event.issue) {
      issues.push_back(*event.issue);
      continue;
    }
    std::size_t slot = offset + event.candidate;
    auto& outcome = *outcomes[slot];
    if (!outcome) {
      if (unreadable && !unreadable->insert((*unreadable_keys)[slot]).second) continue;
      issues.push_back(std::move(outcome.error()));
    } else {
      merge_skill(skills, std::move(outcome->key), std::move(outcome->summary));
    }
  }
}

struct HomeScan {
  SkillMap skills;
  std::vector<SkillRoot> roots;
  std::vector<ScanIssue> issues;
  // Keys (unreadable_key) of the SKILL.md files the walk could not read;
  // each is already one issue.
  std::unordered_set<std::string> unreadable;
};

HomeScan scan_home_map(const fs::path& home, const ScanOptions& options) {
  HomeScan scan;
  auto configured = configured_roots(home, scan.issues);

  // Per root: its own issues, then (when walked) its walk's log.
  struct RootWork {
    std::vector<ScanIssue> own_issues;
    bool walk = false;
    bool symlinked = false;
    WalkLog log;
  };
  std::vector<RootWork> work(configured.size());
  for (std::size_t i = 0; i < configured.size(); ++i) {
    const auto& root = configured[i];
    auto& w = work[i];
    bool exists = false;
    struct stat st;
    if (::stat(root.path.c_str(), &st) == 0) {
      exists = S_ISDIR(st.st_mode);
    } else if (errno != ENOENT) {
      w.own_issues.push_back(issue(root.path, errno));
    }
    scan.roots.push_back({root.source, display_home_path(home, root.path), base::path_text(root.path), exists});
    if (!exists) continue;
    auto linked = path_contains_symlink(home, root.path);
    if (!linked) {
      w.own_issues.push_back(issue(root.path, linked.error()));
      continue;
    }
    w.walk = true;
    w.symlinked = *linked;
  }

  // The roots are walked side by side; each has its own visited set, so the
  // walks are independent and their logs are replayed in root order.
  std::vector<std::size_t> walked;
  for (std::size_t i = 0; i < work.size(); ++i)
    if (work[i].walk) walked.push_back(i);
  unsigned threads = std::min<unsigned>(configured_threads(options), static_cast<unsigned>(walked.size()));
  base::parallel_for(walked.size(), threads, [&](std::size_t k) {
    std::size_t i = walked[k];
    VisitedFolders visited;
    Walker(configured[i].source, visited, work[i].log).run(configured[i].path, work[i].symlinked);
  });

  std::vector<Candidate> candidates;
  std::vector<std::size_t> offsets(work.size());
  for (std::size_t i = 0; i < work.size(); ++i) {
    offsets[i] = candidates.size();
    for (auto& c : work[i].log.candidates) candidates.push_back(std::move(c));
  }
  std::vector<std::string> unreadable_keys;
  auto outcomes = parse_all(home, candidates, options, &unreadable_keys);
  scan.skills.reserve(candidates.size());
  for (std::size_t i = 0; i < work.size(); ++i) {
    for (auto& own : work[i].own_issues) scan.issues.push_back(std::move(own));
    replay(work[i].log, outcomes, offsets[i], scan.skills, scan.issues, &unreadable_keys, &scan.unreadable);
  }
  return scan;
}

platform::FileNameSearch& search_of(const ScanOptions& options) {
  return options.search ? *options.search : platform::system_file_name_search();
}

}  // namespace

SkillSummary* SkillMap::find(const fs::path& key) {
  auto it = index_.find(key.native());
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

bool SkillMap::insert(fs::path key, SkillSummary skill) {
  auto [it, inserted] = index_.try_emplace(key.native(), entries_.size());
  if (!inserted) return false;
  entries_.emplace_back(std::move(key), std::move(skill));
  return true;
}

void merge_skill(SkillMap& skills, fs::path key, SkillSummary skill) {
  SkillSummary* found = skills.find(key);
  if (!found) {
    skills.insert(std::move(key), std::move(skill));
    return;
  }
  SkillSummary& old = *found;
  std::vector<SkillSource> sources = old.sources;
  for (SkillSource source : skill.sources)
    if (std::find(sources.begin(), sources.end(), source) == sources.end()) sources.push_back(source);
  bool replace =
      (old.symlinked && !skill.symlinked) || (old.symlinked == skill.symlinked && skill.portable && !old.portable);
  if (replace) old = std::move(skill);
  old.sources = std::move(sources);
}

void walk_root(const fs::path& home, const fs::path& folder, SkillSource source, bool symlinked,
               VisitedFolders& visited, SkillMap& skills, std::vector<ScanIssue>& issues, const ScanOptions& options) {
  WalkLog log;
  Walker(source, visited, log).run(folder, symlinked);
  auto outcomes = parse_all(home, log.candidates, options);
  replay(log, outcomes, 0, skills, issues);
}

std::vector<fs::path> discover_home_files(const fs::path& home, std::vector<ScanIssue>& issues,
                                          const ScanOptions& options) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + options.home_walk_time_budget;
  TrashFolders trash(home);
  // Other file systems mounted below the home folder are left alone: a
  // stale network share would hang the walk in its first system call. They
  // are skipped by path, before anything touches them; a folder that still
  // turns out to be elsewhere (a bind mount) lists as empty.
  std::unordered_set<std::string> mounts;
  {
    auto points = options.mount_points ? *options.mount_points : platform::mount_points();
    auto resolved_home = base::resolve_path(home);
    for (const auto& point : points) {
      if (auto below = base::components_below(home, fs::path(point)); below && !below->empty()) mounts.insert(point);
      if (!resolved_home) continue;
      if (auto below = base::components_below(*resolved_home, fs::path(point)); below && !below->empty()) {
        fs::path same = home;
        for (const auto& part : *below) same /= part;
        mounts.insert(same.native());
      }
    }
  }
  std::optional<dev_t> device;
  if (struct stat st; ::stat(home.c_str(), &st) == 0) device = st.st_dev;

  std::vector<fs::path> found;
  std::vector<std::string> stack{home.native()};
  std::size_t listed = 0;
  while (!stack.empty()) {
    if (listed >= options.home_walk_cap) {
      issues.push_back({std::string(home_walk_cap_path), std::string(home_walk_cap_message)});
      break;
    }
    if (Clock::now() >= deadline) {
      issues.push_back({std::string(home_walk_cap_path), std::string(home_walk_time_message)});
      break;
    }
    std::string folder = std::move(stack.back());
    stack.pop_back();
    if (auto entries = list_folder(folder, nullptr, &issues, /*entry_errors=*/false, device)) {
      for (const auto& entry : *entries) {
        std::string path = join(folder, entry.name);
        unsigned char type = entry.type;
        if (type == DT_UNKNOWN) {
          struct stat st;
          if (::lstat(path.c_str(), &st) != 0) {
            int error = errno;
            issues.push_back(issue(path, error));
            continue;
          }
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR) {
          if (mounts.contains(path) || trash.is_trash_folder(folder, entry.name, path)) continue;
          stack.push_back(std::move(path));
        } else if (type == DT_REG && entry.name == skill_file_name) {
          found.emplace_back(std::move(path));
        }
      }
    }
    ++listed;
  }
  return found;
}

bool in_user_trash(const fs::path& home, const fs::path& path) { return TrashFolders(home).contains(path.native()); }

std::vector<fs::path> discover_skill_files(const fs::path& home, std::vector<ScanIssue>& issues,
                                           const ScanOptions& options) {
  auto result = search_of(options).find_named(skill_file_name);
  if (result) {
    // The search indexes the Trash folders too (the home Trash is inside
    // the home folder); what the user threw away stays thrown away.
    TrashFolders trash(home);
    std::erase_if(*result, [&trash](const fs::path& file) { return trash.contains(file.native()); });
    return std::move(*result);
  }
  using Kind = platform::FileSearchFailure::Kind;
  const auto& failure = result.error();
  // No search tool at all is how many machines are set up: the home walk
  // is then the normal way, not a problem to show.
  if (failure.kind == Kind::cannot_start) {
    issues.push_back({failure.program, failure.text});
  } else if (failure.kind == Kind::failed) {
    issues.push_back({std::string(search_failed_path), std::string(search_failed_prefix) + failure.text});
  }
  return discover_home_files(home, issues, options);
}

SkillScanResult scan_home(const fs::path& home, const ScanOptions& options) {
  auto scan = scan_home_map(home, options);
  SkillScanResult result{{}, std::move(scan.roots), std::move(scan.issues)};
  for (auto& [key, skill] : scan.skills) result.skills.push_back(std::move(skill));
  return result;
}

SkillScanResult scan_all(const fs::path& home, const ScanOptions& options) {
  // The machine-wide search (or its fallback walk) does not depend on the
  // root walk, so it runs alongside it; its issues still come after the
  // roots' issues.
  auto discover = [&home, &options] {
    std::vector<ScanIssue> issues;
    auto files = discover_skill_files(home, issues, options);
    return std::pair{std::move(files), std::move(issues)};
  };
  base::Ahead<std::pair<std::vector<fs::path>, std::vector<ScanIssue>>> discovery(discover);

  auto scan = scan_home_map(home, options);

  // Re-key the walk's skills by their canonical SKILL.md path as it is now:
  // a skill whose file can no longer be resolved (removed since it was read,
  // or never resolvable) is dropped, and one that was keyed by its plain
  // path meets its other finds under the canonical one. The lookups run in
  // parallel; the map is rebuilt in the walk's order.
  SkillMap skills;
  {
    skills.reserve(scan.skills.size());
    std::vector<SkillMap::Entry*> entries;
    entries.reserve(scan.skills.size());
    for (auto& entry : scan.skills) entries.push_back(&entry);
    std::vector<std::optional<fs::path>> keys(entries.size());
    base::parallel_for(entries.size(), thread_count(options, entries.size()), [&](std::size_t i) {
      if (auto canonical = base::resolve_listed_path(entries[i]->second.file)) keys[i] = std::move(*canonical);
    });
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (keys[i]) merge_skill(skills, std::move(*keys[i]), std::move(entries[i]->second));
    }
  }

  std::set<std::string> known_roots;
  for (const auto& root : scan.roots) known_roots.insert(root.path);

  auto [files, discovery_issues] = discovery.get();
  for (auto& issue : discovery_issues) scan.issues.push_back(std::move(issue));

  std::erase_if(files, [](const fs::path& file) { return file.filename() != skill_file_name; });
  skills.reserve(skills.size() + files.size());
  std::vector<std::optional<ParseOutcome>> outcomes(files.size());
  base::parallel_for(files.size(), thread_count(options, files.size()), [&](std::size_t i) {
    auto linked = path_contains_symlink(home, files[i]);
    if (!linked) {
      outcomes[i].emplace(std::unexpected(issue(files[i], linked.error())));
      return;
    }
    // The search finds every skill of the roots again; one that the roots
    // already gave is not read and parsed a second time, and one that the
    // walk could not read is already an issue of its own.
    std::optional<fs::path> canonical;
    if (auto resolved = base::resolve_listed_path(files[i])) {
      if (skills.contains(*resolved) || scan.unreadable.contains(resolved->native())) return;
      canonical = std::move(*resolved);
    } else if (scan.unreadable.contains(files[i].native())) {
      return;
    }
    outcomes[i].emplace(parse_skill(home, files[i], SkillSource::other, *linked, std::move(canonical)));
  });
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!outcomes[i]) continue;
    auto& outcome = *outcomes[i];
    if (!outcome) {
      scan.issues.push_back(std::move(outcome.error()));
      continue;
    }
    if (skills.contains(outcome->key)) continue;
    // The folder that holds the skill folder becomes an "other" root; a
    // SKILL.md directly in "/" has no such folder.
    fs::path parent = files[i].parent_path();
    if (!parent.empty() && parent.has_relative_path()) {
      fs::path grandparent = parent.parent_path();
      std::string display = display_home_path(home, grandparent);
      if (known_roots.insert(display).second)
        scan.roots.push_back({SkillSource::other, display, base::path_text(grandparent), true});
    }
    skills.insert(std::move(outcome->key), std::move(outcome->summary));
  }

  // Stable order by the lower-cased name (full Unicode mapping) as bytes,
  // then by the path text as bytes. The keys are made once (in parallel) and
  // an index is sorted, so the large records move only once.
  std::vector<SkillSummary> found;
  found.reserve(skills.size());
  for (auto& [key, skill] : skills) found.push_back(std::move(skill));
  std::vector<std::string> lowered(found.size());
  base::parallel_for(found.size(), thread_count(options, found.size()),
                     [&](std::size_t i) { lowered[i] = base::to_lower_full(found[i].name); });
  std::vector<std::size_t> order(found.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (int c = lowered[a].compare(lowered[b]); c != 0) return c < 0;
    return found[a].path < found[b].path;
  });

  SkillScanResult result{{}, std::move(scan.roots), std::move(scan.issues)};
  result.skills.reserve(found.size());
  for (std::size_t i : order) result.skills.push_back(std::move(found[i]));
  return result;
}

}  // namespace norvelta::skills
