#include "desktop_update/web_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/text.h"
#include "desktop_update/zip_reader.h"

namespace norvelta::desktop_update {

namespace fs = std::filesystem;
using base::UniqueFd;

namespace {

// IBM code page 437, bytes 0x80 to 0xFF, for names whose entry does not set
// the UTF-8 flag.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x00B2, 0x00B3, 0x25A0, 0x00A0};

std::string decode_cp437(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (unsigned char b : raw) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      base::append_utf8(out, kCp437High[b - 0x80]);
    }
  }
  return out;
}

// The reader's "enclosed name": none when the name holds a NUL, is absolute,
// or climbs above the archive's top level with "..".
bool enclosed(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (!name.empty() && name.front() == '/') return false;
  long depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

// Splits an enclosed name into plain components; false when it is unsafe.
bool split_components(std::string_view name, std::vector<std::string_view>& parts) {
  parts.clear();
  if (!name.empty() && name.front() == '/') return false;
  bool first = true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (part == ".") {
      if (first) return false;
      continue;
    }
    if (part == "..") return false;
    parts.push_back(part);
    first = false;
  }
  return true;
}

constexpr std::uint32_t kFileTypeMask = 0170000;
constexpr std::uint32_t kSymlinkType = 0120000;

bool is_symlink_entry(const ZipEntry& entry) {
  if (entry.external_attributes == 0) return false;
  if (entry.host() != 3) return false;  // MS-DOS modes are never links; other hosts have none
  auto mode = entry.external_attributes >> 16;
  return (mode & kFileTypeMask) == kSymlinkType;
}

const std::string kDirFailure = "failed to create web bundle directory: ";

// Errors that an archive's own content causes on a sound file system (a
// name that is too long, a file where a folder must go); every other
// operating-system error is the system's.
bool caused_by_archive(int err) {
  return err == EEXIST || err == ENOTDIR || err == EISDIR || err == ELOOP || err == ENAMETOOLONG || err == EINVAL ||
         err == EILSEQ;
}

// Builds failure texts and tells the caller which kind each one is.
struct Failures {
  ArchiveFailure* why;

  Status rule(std::string text) const {
    if (why) *why = ArchiveFailure::broken_rule;
    return fail(std::move(text));
  }
  Status os(std::string_view prefix, int err) const {
    if (why) *why = caused_by_archive(err) ? ArchiveFailure::broken_rule : ArchiveFailure::system;
    return fail(base::os_error_with(prefix, err));
  }
};

// Opens (creating as needed) the folder `parts` below `root_fd`, one
// component at a time and never through a symbolic link. Remembers the last
// folder opened, since archives list the files of one folder together.
class FolderCache {
 public:
  explicit FolderCache(int root_fd) : root_fd_(root_fd) {}

  // 0 with `out` set, or the errno of the step that failed.
  int open(const std::vector<std::string_view>& parts, std::size_t count, int& out) {
    std::string key;
    for (std::size_t i = 0; i < count; ++i) {
      key.append(parts[i]);
      key.push_back('/');
    }
    if (count == 0) {
      out = root_fd_;
      return 0;
    }
    if (cached_fd_ && key == cached_key_) {
      out = cached_fd_.get();
      return 0;
    }
    UniqueFd current;
    int at = root_fd_;
    for (std::size_t i = 0; i < count; ++i) {
      std::string name(parts[i]);
      if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return errno;
      int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return errno;
      current = UniqueFd(fd);
      at = fd;
    }
    cached_key_ = std::move(key);
    cached_fd_ = std::move(current);
    out = cached_fd_.get();
    return 0;
  }

 private:
  int root_fd_;
  std::string cached_key_;
  UniqueFd cached_fd_;
};

Status write_entry(ZipEntryReader& reader, int parent_fd, std::string_view leaf, std::vector<char>& buffer,
                   const Failures& failures) {
  std::string name(leaf);
  int fd = ::openat(parent_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return failures.os("failed to create web bundle file: ", errno);
  UniqueFd out(fd);
  const std::string failure = "failed to extract web bundle file: ";
  for (;;) {
    auto n = reader.read(buffer.data(), buffer.size());
    if (!n) return failures.rule(failure + n.error());
    if (*n == 0) break;
    const char* p = buffer.data();
    std::size_t left = *n;
    while (left > 0) {
      ssize_t w = ::write(out.get(), p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return failures.os(failure, errno);
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  if (::close(out.release()) != 0) return failures.os(failure, errno);
  return {};
}

}  // namespace

Status extract_web_archive(const fs::path& archive, const fs::path& destination, const WebArchiveLimits& limits,
                           ArchiveFailure* why) {
  const Failures failures{why};
  int raw_fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (raw_fd < 0) return failures.os("failed to open web bundle: ", errno);
  UniqueFd archive_fd(raw_fd);

  auto opened = ZipArchive::open(archive_fd.get());
  if (!opened) return failures.rule("invalid web bundle zip: " + opened.error());
  const ZipArchive& zip = *opened;
  const auto& entries = zip.entries();
  if (entries.size() > limits.max_entries) return failures.rule("web bundle contains too many files");
  if (entries.empty()) return {};

  int root = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return failures.os(kDirFailure, errno);
  UniqueFd root_fd(root);
  FolderCache folders(root_fd.get());

  std::uint64_t total = 0;
  std::vector<char> buffer(256 * 1024);
  std::vector<std::string_view> parts;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const ZipEntry& entry = entries[index];
    // 1. Open the entry: stored or deflated only, never encrypted.
    auto reader = zip.open_entry(index);
    if (!reader) return failures.rule("failed to read web bundle entry: " + reader.error());

    // 2. Its name, decoded, and only when it stays inside the archive.
    std::string name = entry.utf8_name() ? base::lossy_utf8(entry.raw_name) : decode_cp437(entry.raw_name);
    if (!enclosed(name)) return failures.rule("web bundle contains an unsafe path");

    // 3. Plain components only.
    if (!split_components(name, parts)) return failures.rule("web bundle contains an unsafe path");

    // 4. No symbolic links, whatever the entry's data holds.
    if (is_symlink_entry(entry)) return failures.rule("web bundle symbolic links are forbidden");

    // 5. The declared sizes, before anything of this entry is written.
    std::uint64_t declared = entry.uncompressed_size;
    if (total > std::numeric_limits<std::uint64_t>::max() - declared) {
      return failures.rule("web bundle extracted size overflowed");
    }
    total += declared;
    if (total > limits.max_total_bytes) return failures.rule("web bundle extracted size is too large");

    bool directory = !name.empty() && (name.back() == '/' || name.back() == '\\');
    int folder = -1;
    if (directory) {
      if (int err = folders.open(parts, parts.size(), folder); err != 0) return failures.os(kDirFailure, err);
      continue;
    }
    if (parts.empty()) return failures.os("failed to create web bundle file: ", EEXIST);
    if (int err = folders.open(parts, parts.size() - 1, folder); err != 0) return failures.os(kDirFailure, err);
    if (auto written = write_entry(*reader, folder, parts.back(), buffer, failures); !written) return written;
  }
  return {};
}

Status audit_web_root(const fs::path& root, const WebArchiveLimits& limits, ArchiveFailure* why) {
  const Failures failures{why};
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return failures.rule("web bundle root is missing");

  const std::string failure = "failed to audit web bundle: ";
  UniqueFd root_fd(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root_fd) return failures.os(failure, errno);

  // A broken rule stops the walk with this answer; the walk's own failures
  // answer an errno.
  constexpr int kRuleBroken = -1;
  std::string broken;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  auto visit = [&](int, const std::string&, const struct stat& st) -> int {
    if (S_ISDIR(st.st_mode)) return 0;
    if (S_ISREG(st.st_mode)) {
      ++files;
      auto size = static_cast<std::uint64_t>(st.st_size);
      bytes = bytes > std::numeric_limits<std::uint64_t>::max() - size ? std::numeric_limits<std::uint64_t>::max()
                                                                       : bytes + size;
      if (files <= limits.max_entries && bytes <= limits.max_total_bytes) return 0;
      broken = "web bundle exceeds local safety limits";
    } else if (S_ISLNK(st.st_mode)) {
      broken = "web bundle symbolic links are forbidden";
    } else {
      broken = "web bundle contains an unsupported file type";
    }
    return kRuleBroken;
  };
  if (int stop = base::walk_tree(root_fd.get(), visit); stop != 0) {
    if (stop == kRuleBroken) return failures.rule(std::move(broken));
    return failures.os(failure, stop);
  }
  struct stat index {};
  if (::fstatat(root_fd.get(), "index.html", &index, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(index.st_mode)) {
    return failures.rule("web bundle index.html is missing");
  }
  return {};
}

}  // namespace norvelta::desktop_update
