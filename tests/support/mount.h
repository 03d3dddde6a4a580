#pragma once
// A real file system mounted inside a test's folder: a small tmpfs on a
// folder for the life of the object, so that code which walks or removes
// folders meets a true mount point. Mounting needs the right to mount (root
// or CAP_SYS_ADMIN); where the machine refuses, mounted() is false and
// why_not() says why, for the test to skip with.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace norvelta::test_support {

class ScopedMount {
 public:
  // Mounts a tmpfs on `at` (made when missing) and puts the file `file`
  // holding `content` on it.
  ScopedMount(const std::filesystem::path& at, const std::string& file, const std::string& content) {
    std::error_code ec;
    std::filesystem::create_directories(at, ec);
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0) {
      error_ = errno;
      return;
    }
    // The mount is found again through this descriptor, so it can be taken
    // away even after a rename moved it elsewhere.
    root_ = ::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int fd = ::openat(root_, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, content.data(), content.size());
      ::close(fd);
    }
  }
  ~ScopedMount() { unmount(); }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

  bool mounted() const { return root_ >= 0; }
  std::string why_not() const {
    return "cannot mount a tmpfs here (needs root or CAP_SYS_ADMIN): " + std::string(std::strerror(error_));
  }

  // Whether the mounted file system still holds `file` with `content`,
  // wherever its mount point has moved.
  bool holds(const std::string& file, const std::string& content) const {
    if (root_ < 0) return false;
    int fd = ::openat(root_, file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string read(content.size() + 1, '\0');
    ssize_t got = ::read(fd, read.data(), read.size());
    ::close(fd);
    return got >= 0 && read.substr(0, static_cast<std::size_t>(got)) == content;
  }

  void unmount() {
    if (root_ < 0) return;
    std::string self = "/proc/self/fd/" + std::to_string(root_);
    (void)::umount2(self.c_str(), MNT_DETACH);
    ::close(root_);
    root_ = -1;
  }

 private:
  int root_ = -1;
  int error_ = 0;
};

}  // namespace norvelta::test_support
