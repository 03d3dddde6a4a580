/*
 * Turns a skill into a checked, ordered list of files with a digest, from either of two sources.
 * For a server record, validate_remote_package checks the fields and paths, decodes the contents
 * within a byte budget, sorts them and compares its own digest with the sender's. For a folder on
 * disk, collect_directory and collect_local_files open the top folder and let a Collector walk it
 * by descriptor, under the same path rules and limits. Both sources produce DecodedFile lists, so
 * package_hash gives comparable digests for downloaded, installed and local copies. Only the test
 * hook is kept between calls.
 */
#include "skills/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/paths.h"
#include "base/text.h"
#include "skills/front_matter.h"

namespace norvelta::skills {

namespace fs = std::filesystem;

namespace {

std::string unsafe_path(std::string_view path) { return fmt::format("server package path is unsafe: {}", path); }

std::string package_exceeds_bytes() { return fmt::format("server package exceeds {} bytes", kMaxPackageBytes); }
std::string skill_exceeds_bytes() { return fmt::format("Skill exceeds {} bytes", kMaxPackageBytes); }

// Text given when an entry that was inspected is not the one that opening
// it reached: something replaced it during the walk.
constexpr std::string_view kEntryReplaced = "failed to read Skill file: it was replaced while the Skill was being read";

// Judges one piece between slashes, so '/' cannot occur here, and validate_relative_path has
// already refused backslashes. The rules are those of Windows file names, applied on every
// platform so that a package can be unpacked anywhere.
bool component_is_safe(std::string_view component) {
  if (component.empty() || component.size() > kMaxPackageComponentBytes) return false;
  if (component == "." || component == "..") return false;
  for (unsigned char c : component) {
    // Only ASCII needs checking: no byte of a multi-byte UTF-8 sequence is
    // below 0x80, and every forbidden character is ASCII.
    if (c < 0x20) return false;
    switch (c) {
      case '"':
      case '*':
      case ':':
      case '<':
      case '>':
      case '?':
      case '|': return false;
      default: break;
    }
  }
  // The empty check above makes back() valid. Windows drops a trailing space or dot, so "notes."
  // would land on the same file as "notes".
  char last = component.back();
  if (last == ' ' || last == '.') return false;
  // Windows reserves device names with an extension too, so the test takes the part before the
  // first dot: "nul.tar.gz" gives "nul" and is refused. Without a dot, find returns npos and the
  // whole component is tested. A name such as ".env" gives an empty stem and passes.
  std::string_view stem = component.substr(0, component.find('.'));
  return !windows_reserved_name(stem);
}

}  // namespace

int compare_package_paths(std::string_view a, std::string_view b) { return base::compare_utf16(a, b); }

void sort_package_files(std::vector<DecodedFile>& files) {
  // Paths that compare equal keep their incoming order, so the result does not depend on how the
  // sort is implemented.
  std::stable_sort(files.begin(), files.end(),
                   [](const DecodedFile& a, const DecodedFile& b) { return base::compare_utf16(a.path, b.path) < 0; });
}

// The digest does not depend on the order of the input, because the files are sorted here again.
// Callers may therefore hash a list before or after sorting it.
std::string package_hash(const std::vector<DecodedFile>& files) {
  // Order references, not the files themselves: contents may be megabytes.
  std::vector<const DecodedFile*> ordered;
  ordered.reserve(files.size());
  for (const auto& file : files) ordered.push_back(&file);
  std::stable_sort(ordered.begin(), ordered.end(), [](const DecodedFile* a, const DecodedFile* b) {
    return base::compare_utf16(a->path, b->path) < 0;
  });
  base::Sha256 hasher;
  static constexpr char kZero = '\0';
  for (const DecodedFile* file : ordered) {
    hasher.update(file->path);
    // The zero byte marks where the path ends. Without it, path "ab" with content "c" and path "a"
    // with content "bc" would feed the same bytes. A validated path cannot contain a zero byte,
    // since control characters are refused.
    hasher.update(std::string_view(&kZero, 1));
    hasher.update(file->bytes);
  }
  return hasher.finish_hex();
}

// Limits here are in bytes, not characters. The text is not checked for being UTF-8; the Collector
// does that itself before calling.
Status validate_relative_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPackagePathBytes) return fail(unsafe_path(path));
  if (path.front() == '/') return fail(unsafe_path(path));
  if (path.find('\\') != std::string_view::npos) return fail(unsafe_path(path));
  std::size_t start = 0;
  // Each turn takes the text up to the next slash. Empty components are refused, which also rules
  // out "a//b" and "a/": in the latter, start equals the length after the slash and substr yields
  // an empty piece.
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view component = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (!component_is_safe(component)) return fail(unsafe_path(path));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

bool windows_reserved_name(std::string_view name) {
  std::string upper(name);
  // Upper-cases ASCII by hand so that the result does not depend on the process locale.
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  // Exactly four characters are needed, so "com1" is reserved while "COM0" and "COM10" are not.
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    return upper[3] >= '1' && upper[3] <= '9';
  }
  return false;
}

// Takes the package by value because it empties it: contents are freed as they are decoded, and
// names and paths are moved into the result. On failure nothing is returned but the error.
Result<ValidatedPackage> validate_remote_package(RemotePackage package, std::string_view requested_slug) {
  if (package.slug != requested_slug) return fail("server package slug does not match the request");
  if (!valid_portable_name(package.name) || windows_reserved_name(package.name)) {
    return fail("Skill name is not portable");
  }
  // The UTF-8 check comes first because trimming and counting work on characters. The description
  // limit counts Unicode scalars, whereas the version limit below counts bytes.
  if (!base::is_valid_utf8(package.description) || base::trim_white_space(package.description).empty() ||
      base::scalar_count(package.description) > 1024) {
    return fail("server package description is invalid");
  }
  if (!base::is_valid_utf8(package.version) || base::trim_white_space(package.version).empty() ||
      package.version.size() > 128) {
    return fail("server package version is invalid");
  }
  if (package.files.empty() || package.files.size() > kMaxPackageFiles) {
    return fail(fmt::format("server package must contain 1 to {} files", kMaxPackageFiles));
  }

  std::vector<DecodedFile> files;
  files.reserve(package.files.size());
  std::unordered_set<std::string> lowered_paths;
  lowered_paths.reserve(package.files.size());
  std::size_t total = 0;
  for (PackageFile& file : package.files) {
    if (auto checked = validate_relative_path(file.path); !checked) return fail(checked.error());
    // Compares lower-cased paths because on a case-insensitive volume "Docs/a.md" and "docs/A.md"
    // are one file, and the second would overwrite the first. The path that is kept retains its
    // own letter case.
    if (!lowered_paths.insert(base::to_lower_full(file.path)).second) {
      return fail(fmt::format("server package contains duplicate path: {}", file.path));
    }
    // A text longer than the encoding of the remaining budget (plus one
    // quantum of slack) cannot fit; refuse it before allocating anything.
    std::size_t remaining = kMaxPackageBytes - total;
    // With 10 bytes left the bound is (40 + 2) / 3 + 4 = 18 characters, while 10 bytes take 16
    // with padding. The bound is slightly generous, so the exact check after decoding is still
    // needed. With nothing left it is 4, which lets an empty file through.
    if (file.data_base64.size() > (4 * remaining + 2) / 3 + 4) return fail(package_exceeds_bytes());
    auto decoded = base::decode_base64(file.data_base64);
    if (!decoded) return fail(fmt::format("server package has invalid base64: {}", file.path));
    total += decoded->size();
    if (total > kMaxPackageBytes) return fail(package_exceeds_bytes());
    // The wire text is no longer needed; free it now so that a large
    // package is not held twice.
    std::string().swap(file.data_base64);
    files.push_back(DecodedFile{std::move(file.path), std::move(*decoded)});
  }

  // The match is exact and at the top level: neither "skill.md" nor "docs/SKILL.md" counts.
  bool has_skill_md =
      std::any_of(files.begin(), files.end(), [](const DecodedFile& f) { return f.path == "SKILL.md"; });
  if (!has_skill_md) return fail("server package is missing SKILL.md");

  sort_package_files(files);
  std::string digest = package_hash(files);

  // Surrounding white space in the sender's digest is tolerated. Text that is not UTF-8 is left
  // untrimmed and fails the comparison, as the computed digest is plain ASCII.
  std::string expected = base::is_valid_utf8(package.sha256) ? base::trim_white_space(package.sha256) : package.sha256;
  // The lengths must be compared first, because this form of std::equal reads as many characters
  // from digest as expected has. Letter case is ignored, so an upper-case digest is accepted.
  bool same = expected.size() == digest.size() &&
              std::equal(expected.begin(), expected.end(), digest.begin(), [](char a, char b) {
                auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
                return lower(a) == lower(b);
              });
  if (!same) return fail("server package SHA-256 mismatch");

  // The result carries the digest computed here, not the sender's spelling of it.
  return ValidatedPackage{std::move(package.name), std::move(package.version), std::move(digest), std::move(files),
                          package.install_target};
}

// Kept apart from validate_remote_package so that a caller can choose whether unreadable front
// matter blocks the install.
Status check_package_skill_document(const ValidatedPackage& package) {
  auto document = std::find_if(package.files.begin(), package.files.end(),
                               [](const DecodedFile& f) { return f.path == skill_file_name; });
  if (document == package.files.end()) return fail("server package is missing SKILL.md");
  if (auto read = read_document_metadata(document->bytes); !read) {
    return fail(fmt::format("cannot install Skill {}: its SKILL.md front matter cannot be read: {}", package.name,
                            read.error().text()));
  }
  return {};
}

namespace {

// An inode number is unique only within one device, so both must match.
bool same_entry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Hands out a reference to one shared function object, which the setter assigns and each walk
// reads. No lock guards it, so set it while no collection is running.
std::function<void(const std::string&)>& inspected_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// Walks one open directory. Every entry is named relative to `dir_fd`, and
// every opened entry is checked to be the inspected one (device and inode),
// so that no path through a symbolic link is ever resolved.
class Collector {
 public:
  // `root` is the folder that the collected paths are relative to; texts
  // about a single file name it in full.
  Collector(std::vector<DecodedFile>& files, fs::path root) : files_(files), root_(std::move(root)) {
    // Files already in the list count towards the byte limit, so several collections into one list
    // share one budget. The list passed in must itself be within that limit, or the later
    // subtraction would wrap.
    for (const auto& file : files_) total_ += file.bytes.size();
  }

  // Depth first, entries of each folder in byte order, as a recursive walk
  // would go, but with its own stack: a folder nested many thousands of
  // levels deep (possible with relative operations) must fail or pass, not
  // overflow the thread's stack. Each level keeps only its descriptor, its
  // entry names and where its part of the shared path prefix ends.
  Status walk(int dir_fd, const std::string& prefix) {
    struct Level {
      base::UniqueFd owned;  // empty for the folder the caller opened
      int fd;
      std::vector<std::string> names;
      std::size_t next = 0;
      std::size_t prefix_size;
    };
    std::vector<Level> stack;
    std::string path_prefix = prefix;
    // Records the current length of path_prefix as the level's own, so the prefix must already
    // include the folder's name when this is called.
    auto enter = [&](base::UniqueFd owned, int fd) -> Status {
      std::vector<std::string> names;
      if (int err = base::list_dir_names(fd, names))
        return fail(base::os_error_with("failed to read Skill directory: ", err));
      std::sort(names.begin(), names.end());
      stack.push_back(Level{std::move(owned), fd, std::move(names), 0, path_prefix.size()});
      return {};
    };
    if (auto entered = enter(base::UniqueFd(), dir_fd); !entered) return entered;
    while (!stack.empty()) {
      Level& level = stack.back();
      // Cuts off what a finished subfolder added. After "docs/img/" is done, the "docs" level
      // resizes to 5 and the prefix is "docs/" again.
      path_prefix.resize(level.prefix_size);
      if (level.next == level.names.size()) {
        stack.pop_back();
        continue;
      }
      // Copied out of the level because entering a subfolder grows the stack, which may move its
      // elements and leave `level` dangling. The index advances now, so the walk resumes at the
      // next entry after the subfolder.
      const int parent_fd = level.fd;
      const std::string name = std::move(level.names[level.next++]);
      struct stat st {};
      // Describes a link itself rather than its target; otherwise the symlink branch below could
      // not be reached.
      if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(base::os_error_with("failed to inspect Skill file: ", errno));
      }
      if (auto& hook = inspected_hook()) hook(path_prefix + name);
      if (S_ISDIR(st.st_mode)) {
        // Fails if a link or a file has taken the folder's place since the inspection. Another
        // real folder would still open, which the device and inode comparison below catches.
        int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return fail(base::os_error_with("failed to read Skill directory: ", errno));
        base::UniqueFd child(fd);
        struct stat opened {};
        if (::fstat(fd, &opened) != 0) return fail(base::os_error_with("failed to read Skill directory: ", errno));
        if (!same_entry(st, opened)) return fail(std::string(kEntryReplaced));
        path_prefix += name;
        path_prefix += '/';
        // The level now owns the descriptor, and `fd` remains valid while that level is on the
        // stack. Nesting is therefore also bounded by the process's limit on open descriptors.
        // Folders add no entry themselves, so an empty one leaves no trace in the package.
        if (auto entered = enter(std::move(child), fd); !entered) return entered;
      } else if (S_ISLNK(st.st_mode)) {
        return fail("Skills containing symlinks cannot be synced");
      } else if (!S_ISREG(st.st_mode)) {
        // Covers FIFOs, sockets and devices. One such entry fails the whole collection instead of
        // being skipped.
        return fail("Skill contains an unsupported filesystem entry");
      } else if (auto added = add_file(parent_fd, name, path_prefix, st); !added) {
        return added;
      }
    }
    return {};
  }

 private:
  // Checks count, path and inspected size before opening, so a file that cannot be accepted is not
  // read.
  Status add_file(int dir_fd, const std::string& name, const std::string& prefix, const struct stat& st) {
    if (files_.size() >= kMaxPackageFiles) return fail(fmt::format("Skill exceeds {} files", kMaxPackageFiles));
    std::string path = prefix + name;
    if (!base::is_valid_utf8(path)) return fail("Skill path is not UTF-8");
    if (auto checked = validate_relative_path(path); !checked) return checked;
    std::size_t remaining = kMaxPackageBytes - total_;
    // A file that exactly fills the remaining budget is accepted.
    if (static_cast<unsigned long long>(st.st_size) > remaining) return fail(skill_exceeds_bytes());
    // A file that cannot be read (one the person may not read, say) is
    // named, so that the person can find it in the folder.
    auto unreadable = [&](const Error& error) {
      return fail("failed to read Skill file: " + error.text() + " at path " + base::path_text(root_ / path));
    };
    auto file = base::open_regular(name, base::Follow::no_final_link, dir_fd);
    if (!file) return unreadable(file.error());
    // The open refuses a link, but another regular file could have taken the name; its identity is
    // compared before its content is read.
    if (!same_entry(st, file->st)) return fail(std::string(kEntryReplaced));
    auto bytes = base::read_up_to(file->fd.get(), remaining);
    if (!bytes) return unreadable(bytes.error());
    // The file may have grown since it was inspected.
    if (bytes->size() > remaining) return fail(skill_exceeds_bytes());
    total_ += bytes->size();
    files_.push_back(DecodedFile{std::move(path), std::move(*bytes)});
    return {};
  }

  std::vector<DecodedFile>& files_;
  fs::path root_;
  // Sum of the content sizes in files_, including those present at construction.
  std::size_t total_ = 0;
};

}  // namespace

Status collect_directory(const fs::path& root, const fs::path& folder, std::vector<DecodedFile>& files) {
  auto below = base::components_below(root, folder);
  if (!below) return fail("Skill file escaped its root");
  std::string prefix;
  // Starts the paths at `root` rather than `folder`: components "a" and "b" give "a/b/", ready for
  // the walk to append names.
  for (const auto& component : *below) prefix += component + "/";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(base::os_error_with("failed to read Skill directory: ", errno));
  base::UniqueFd dir(fd);
  // Nothing read by a collection that fails is handed back.
  std::size_t kept = files.size();
  Collector collector(files, root);
  auto walked = collector.walk(fd, prefix);
  // The walk only appends, so cutting back to the earlier size restores the caller's list. On
  // success the list is not sorted; that is left to the caller.
  if (!walked) files.resize(kept);
  return walked;
}

void set_collect_inspected_hook_for_test(std::function<void(const std::string& path)> hook) {
  inspected_hook() = std::move(hook);
}

// Requires a real folder at the path itself, then compares the opened folder with the inspected
// one, as the walk does for each entry below it. Paths differing only in letter case are accepted
// here; check_unique_package_paths is the separate test for that.
Result<std::vector<DecodedFile>> collect_local_files(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(base::os_error_with("failed to inspect Skill root: ", errno));
  if (!S_ISDIR(st.st_mode)) return fail("Skill root must be a real directory");
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // The folder passed lstat, so these codes mean it was replaced in between. Which of the two a
    // link gives depends on the platform, hence both lead to the same text.
    if (errno == ELOOP || errno == ENOTDIR) return fail("Skill root must be a real directory");
    return fail(base::os_error_with("failed to read Skill directory: ", errno));
  }
  base::UniqueFd dir(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return fail(base::os_error_with("failed to read Skill directory: ", errno));
  if (!same_entry(st, opened)) return fail("Skill root must be a real directory");

  std::vector<DecodedFile> files;
  Collector collector(files, folder);
  if (auto walked = collector.walk(fd, ""); !walked) return fail(walked.error());
  sort_package_files(files);
  bool has_skill_md =
      std::any_of(files.begin(), files.end(), [](const DecodedFile& f) { return f.path == "SKILL.md"; });
  if (!has_skill_md) return fail("Skill is missing SKILL.md");
  return files;
}

// The first of two clashing paths enters the set and the later one is reported. An empty list
// passes.
Status check_unique_package_paths(const std::vector<DecodedFile>& files) {
  std::unordered_set<std::string> lowered;
  lowered.reserve(files.size());
  for (const auto& file : files) {
    if (!lowered.insert(base::to_lower_full(file.path)).second) {
      return fail(fmt::format("server package contains duplicate path: {}", file.path));
    }
  }
  return {};
}

// Leaves the input intact, so both forms are in memory together; Base64 takes 4 characters for
// every 3 bytes.
std::vector<PackageFile> encode_package_files(const std::vector<DecodedFile>& files) {
  std::vector<PackageFile> out;
  out.reserve(files.size());
  for (const auto& file : files) out.push_back(PackageFile{file.path, base::encode_base64(file.bytes)});
  return out;
}

nlohmann::ordered_json package_file_json(const PackageFile& file) {
  // The ordered JSON type keeps insertion order, so the keys follow the field list declared for
  // PackageFile.
  return base::json::to_nlohmann<nlohmann::ordered_json>(file);
}

}  // namespace norvelta::skills
