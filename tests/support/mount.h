#pragma once
// A real mount inside a test's folder: a small tmpfs, or a bind mount of
// another folder of the test, on a folder for the life of the object, so
// that code which walks or removes folders meets a true mount point.
// Mounting needs the right to mount (root or CAP_SYS_ADMIN); where the
// machine refuses, mounted() is false and why_not() says why, for the test
// to skip with.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace norvelta::test_support {

// The mounts of a test program live in a mount namespace of its own, made
// before main where the program may make one (as root), so that a test
// that dies before it unmounts leaves nothing mounted on the machine.
// Mounts are private to it: none of them propagates back to the machine.
// Made while the process has its first thread only, so every thread
// started later shares it.
inline const bool kOwnMountNamespace = [] {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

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
    hold(at, file, content);
  }
  // Bind-mounts the folder `source` (made when missing) on `at` (made when
  // missing) and puts the file `file` holding `content` in `source`: the
  // same file system seen at a second place, as `mount --bind ~/project
  // <folder>` shows a person's project inside a skill.
  ScopedMount(const std::filesystem::path& at, const std::string& file, const std::string& content,
              const std::filesystem::path& source) {
    std::error_code ec;
    std::filesystem::create_directories(at, ec);
    std::filesystem::create_directories(source, ec);
    if (::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error_ = errno;
      return;
    }
    hold(at, file, content);
  }
  ~ScopedMount() { unmount(); }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

  bool mounted() const { return root_ >= 0; }
  std::string why_not() const {
    return "cannot mount here (needs root or CAP_SYS_ADMIN): " + std::string(std::strerror(error_));
  }

  // Whether the mounted folder still holds `file` with `content`, wherever
  // its mount point has moved.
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
  void hold(const std::filesystem::path& at, const std::string& file, const std::string& content) {
    // The mount is found again through this descriptor, so it can be taken
    // away even after a rename moved it elsewhere.
    root_ = ::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int fd = ::openat(root_, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, content.data(), content.size());
      ::close(fd);
    }
  }

  int root_ = -1;
  int error_ = 0;
};

}  // namespace norvelta::test_support
