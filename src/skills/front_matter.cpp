#include "skills/front_matter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"

namespace norvelta::skills {

const std::string too_large_message = fmt::format("SKILL.md is larger than {} bytes and was not read", scan_read_limit);

namespace {

// What the scan needs of one open SKILL.md besides its text.
struct SkillFileFacts {
  std::optional<fs::path> canonical;       // from the open descriptor, when the kernel names it
  std::optional<std::uint64_t> added_at;   // see added_at()
  bool have_added_at = false;              // false: ask added_at() by path
};

std::optional<std::uint64_t> added_at_of(const struct statx& sx) {
  if (sx.stx_mask & STATX_BTIME) return epoch_millis(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  if (sx.stx_mask & STATX_MTIME) return epoch_millis(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  return std::nullopt;
}

// Reads the SKILL.md whole. A scan reads tens of thousands of these, so
// the file is opened once (links followed, non-blocking so that a FIFO
// cannot hang the scan), one statx of the open file gives its type, size
// and the times addedAt needs, and one read sized by that length normally
// gets all of it. `canonical`, when the caller does not know it already,
// is the name the kernel gives the open descriptor.
std::optional<std::string> read_skill_text(const fs::path& skill_md, ScanIssue& problem, bool want_canonical,
                                           SkillFileFacts& facts) {
  int fd = ::open(skill_md.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    problem = issue(skill_md, errno);
    return std::nullopt;
  }
  base::UniqueFd file(fd);
  std::uint64_t size = 0;
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE | STATX_BTIME | STATX_MTIME, &sx) == 0 &&
      (sx.stx_mask & (STATX_TYPE | STATX_SIZE)) == (STATX_TYPE | STATX_SIZE)) {
    if (!S_ISREG(sx.stx_mode)) {
      problem = issue(skill_md, "not a regular file");
      return std::nullopt;
    }
    size = sx.stx_size;
    facts.added_at = added_at_of(sx);
    facts.have_added_at = true;
  } else {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      problem = issue(skill_md, errno);
      return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
      problem = issue(skill_md, "not a regular file");
      return std::nullopt;
    }
    size = static_cast<std::uint64_t>(st.st_size);
  }
  if (want_canonical) {
    if (auto named = base::open_file_path(fd)) facts.canonical = std::move(*named);
  }
  if (size > scan_read_limit) {
    problem = issue(skill_md, too_large_message);
    return std::nullopt;
  }
  // One read of the length statx gave, plus one byte to see a file that
  // has grown since; a read that stops exactly at that length stopped at
  // the end of the file. Anything else (a file that grew or shrank, a file
  // system that answers in parts) reads on to the end as usual.
  std::string data(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t got = 0;
  bool cleared_nonblock = false;
  for (;;) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Regular files ignore O_NONBLOCK on the usual file systems; one that
      // honours it reads on without it.
      if (errno == EAGAIN && !cleared_nonblock) {
        cleared_nonblock = true;
        int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) continue;
      }
      problem = issue(skill_md, errno);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got == size && data.size() == size + 1) break;  // the whole file, as statx said
    if (got > scan_read_limit) break;
    if (got == data.size()) data.resize(std::min<std::size_t>(data.size() * 2, scan_read_limit + 1));
  }
  // A file that grew past the limit since statx, and text that is not
  // UTF-8, are refused by read_document_metadata.
  data.resize(got);
  return data;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

Result<std::optional<std::string>> frontmatter(std::string_view text) {
  std::string_view block;
  switch (locate_frontmatter(text, block)) {
    case FrontmatterShape::none: return std::optional<std::string>();
    case FrontmatterShape::block: return std::optional<std::string>(std::string(block));
    case FrontmatterShape::not_closed: break;
  }
  return fail(std::string(frontmatter_not_closed));
}

Result<SkillMetadata> read_skill_metadata(std::string_view yaml) {
  SkillMetadata metadata;
  std::string error;
  if (!read_metadata_into(yaml, metadata, error)) return fail(std::move(error));
  return metadata;
}

Result<SkillMetadata> read_document_metadata(std::string_view text) {
  if (text.size() > scan_read_limit) return fail(too_large_message);
  if (!base::is_valid_utf8(text)) return fail(std::string(not_utf8_message));
  auto block = frontmatter(text);
  if (!block) return fail(std::move(block.error()));
  if (!*block) return SkillMetadata{};
  return read_skill_metadata(**block);
}

std::string skill_key_for(const fs::path& skill_md) {
  // The holder is the component before the file's own; ".." is not a name.
  auto folder = base::parent_component(skill_md.native());
  if (folder && *folder != ".." && base::is_valid_utf8(*folder)) return std::string(*folder);
  return std::string(unnamed_skill_key);
}

std::expected<ParsedSkill, ScanIssue> parse_skill(const fs::path& home, const fs::path& skill_md, SkillSource source,
                                                  bool symlinked) {
  return parse_skill(home, skill_md, source, symlinked, std::nullopt);
}

std::expected<ParsedSkill, ScanIssue> parse_skill(const fs::path& home, const fs::path& skill_md, SkillSource source,
                                                  bool symlinked, std::optional<fs::path> canonical_path) {
  ScanIssue problem;
  SkillFileFacts facts;
  auto text = read_skill_text(skill_md, problem, !canonical_path, facts);
  if (!text) return std::unexpected(std::move(problem));
  std::optional<fs::path> canonical = canonical_path ? std::move(canonical_path) : std::move(facts.canonical);

  auto read = read_document_metadata(*text);
  if (!read) return std::unexpected(issue(skill_md, read.error()));
  SkillMetadata metadata = std::move(*read);

  SkillSummary summary;
  summary.skill_key = skill_key_for(skill_md);
  std::string name = metadata.name ? base::trim_white_space(*metadata.name) : std::string();
  std::string description = metadata.description ? base::trim_white_space(*metadata.description) : std::string();
  // A folder whose own name is not UTF-8 cannot be copied anywhere under the
  // substitute key without renaming it, so it is never portable even though
  // "unnamed-skill" itself passes the name rule.
  auto folder = base::parent_component(skill_md.native());
  bool real_key = folder && summary.skill_key == *folder;
  summary.portable = real_key && valid_portable_name(summary.skill_key) && metadata.name.has_value() &&
                     valid_display_name(name) && !description.empty() && base::scalar_count(description) <= 1024;
  summary.name = name.empty() ? summary.skill_key : std::move(name);
  summary.description = std::move(description);
  summary.path = base::path_text(skill_md);
  summary.display_path = display_home_path(home, skill_md);
  summary.added_at = facts.have_added_at ? facts.added_at : added_at(skill_md);
  summary.sources = {source};
  summary.symlinked = symlinked;
  summary.file = skill_md;

  if (!canonical) {
    if (auto resolved = base::resolve_path(skill_md)) canonical = std::move(*resolved);
  }
  return ParsedSkill{canonical ? std::move(*canonical) : fs::path(skill_md), std::move(summary)};
}

bool valid_portable_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  if (name.find("--") != std::string_view::npos) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool valid_display_name(std::string_view name) {
  if (!base::is_valid_utf8(name)) return false;
  std::string trimmed = base::trim_white_space(name);
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    if (is_control(base::next_scalar(trimmed, pos))) return false;
    if (++count > 128) return false;
  }
  return count >= 1;
}

std::optional<std::uint64_t> epoch_millis(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0 || nanoseconds < 0) return std::nullopt;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t secs = static_cast<std::uint64_t>(seconds);
  std::uint64_t extra = static_cast<std::uint64_t>(nanoseconds) / 1000000;
  if (secs > (max - extra) / 1000) return max;
  return secs * 1000 + extra;
}

std::optional<std::uint64_t> added_at(const fs::path& path) {
#if defined(STATX_BTIME)
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) == 0) {
    if (sx.stx_mask & STATX_BTIME) return epoch_millis(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    if (sx.stx_mask & STATX_MTIME) return epoch_millis(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    return std::nullopt;
  }
  // statx itself may be missing (old kernels, some sandboxes); fall back.
  if (errno != ENOSYS && errno != EPERM) return std::nullopt;
#endif
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return epoch_millis(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace norvelta::skills
