#include "desktop_auth/start_page.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/paths.h"
#include "desktop_auth/desktop_auth_state.h"

namespace norvelta::desktop_auth {

namespace {

namespace fs = std::filesystem;

constexpr const char* kAppFolder = "app.norvelta.desktop";
constexpr const char* kPageFolder = "sign-in";
constexpr std::string_view kPagePrefix = "sign-in-";
constexpr std::string_view kPageSuffix = ".html";

std::string escape_html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A JavaScript string literal that is also safe inside a script element.
std::string script_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view(":/?&=.-_~%+").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + "\"";
}

// "file://" and the path, every byte but the unreserved ones and "/"
// percent-encoded ("%" too, which a URL's path set leaves as it is).
std::string file_uri(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.native()) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The user's own folder `name` inside the open folder `parent`, made 0700
// when missing and opened without following a link. It must belong to the
// user; with `private_mode` its mode is corrected to 0700 as well.
Result<base::UniqueFd> own_folder(int parent, const char* name, bool private_mode) {
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return fail(base::os_error_text(errno));
  base::UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(base::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(base::os_error_text(errno));
  if (st.st_uid != ::geteuid()) return fail(std::string(name) + " belongs to another user");
  if (private_mode && (st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return fail(base::os_error_text(errno));
  }
  return fd;
}

struct PageFolder {
  fs::path path;
  base::UniqueFd fd;
};

// The private folder below `base`, which must be a folder of the user.
Result<PageFolder> page_folder_in(const fs::path& base) {
  base::UniqueFd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base_fd) return fail(base::os_error_text(errno));
  struct stat st {};
  if (::fstat(base_fd.get(), &st) != 0) return fail(base::os_error_text(errno));
  if (st.st_uid != ::geteuid()) return fail(base.string() + " belongs to another user");
  auto app = own_folder(base_fd.get(), kAppFolder, false);
  if (!app) return fail(app.error());
  auto pages = own_folder(app->get(), kPageFolder, true);
  if (!pages) return fail(pages.error());
  return PageFolder{base / kAppFolder / kPageFolder, std::move(*pages)};
}

// The runtime folder when it is usable, else the cache folder.
Result<PageFolder> page_folder() {
  std::string reason = "no runtime or cache folder";
  if (auto runtime = base::env_var("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/') {
    auto folder = page_folder_in(*runtime);
    if (folder) return folder;
    reason = folder.error();
  }
  if (auto cache = base::xdg_base_folder("XDG_CACHE_HOME", ".cache")) {
    std::error_code ec;
    fs::create_directories(*cache, ec);
    auto folder = page_folder_in(*cache);
    if (folder) return folder;
    reason = folder.error();
  }
  return fail(reason);
}

bool is_page_name(std::string_view name) {
  return name.size() > kPagePrefix.size() + kPageSuffix.size() && name.starts_with(kPagePrefix) &&
         name.ends_with(kPageSuffix);
}

// Removes pages older than `seconds` (by their modification time: a page
// is written once) that a run which ended without cleaning up left in the
// folder.
void remove_stale_pages(int folder_fd, long seconds) {
  int listing_fd = ::dup(folder_fd);
  if (listing_fd < 0) return;
  DIR* dir = ::fdopendir(listing_fd);
  if (!dir) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> stale;
  const std::time_t now = std::time(nullptr);
  while (dirent* entry = ::readdir(dir)) {
    if (!is_page_name(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(folder_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && now - st.st_mtime > seconds) stale.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const auto& name : stale) ::unlinkat(folder_fd, name.c_str(), 0);
}

}  // namespace

std::string start_page_html(std::string_view address) {
  const std::string attribute = escape_html(address);
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"referrer\" content=\"no-referrer\">"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         attribute +
         "\"><title>Norvelta sign-in</title>"
         "<script>location.replace(" +
         script_string(address) +
         ");</script></head>"
         "<body style=\"font-family:system-ui,sans-serif;max-width:520px;margin:12vh auto;padding:32px\">"
         "<p>Opening Norvelta sign-in&hellip; <a href=\"" +
         attribute + "\">Continue</a></p></body></html>\n";
}

Result<StartPageFile> write_start_page(std::string_view html, long stale_after_seconds) {
  auto folder = page_folder();
  if (!folder) return fail(folder.error());
  remove_stale_pages(folder->fd.get(), stale_after_seconds);
  // The name only tells pages of different sign-ins apart; it is no secret.
  const std::string name = std::string(kPagePrefix) + random_hex(8) + std::string(kPageSuffix);
  base::UniqueFd fd(
      ::openat(folder->fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(base::os_error_text(errno));
  // The mode asked for above passes through the umask, which can only
  // narrow it; set it exactly all the same.
  int error = ::fchmod(fd.get(), 0600) == 0 ? 0 : errno;
  if (error == 0) error = base::write_all(fd.get(), html);
  if (error != 0) {
    ::unlinkat(folder->fd.get(), name.c_str(), 0);
    return fail(base::os_error_text(error));
  }
  fs::path path = folder->path / name;
  return StartPageFile{path, file_uri(path)};
}

void remove_start_page(const fs::path& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace norvelta::desktop_auth
