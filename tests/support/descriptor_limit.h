#pragma once
// A real descriptor shortage for the code under test: while a
// DescriptorLimit lives, the process's soft limit on open files lets only a
// few more descriptors be opened, so the next ones fail with EMFILE ("Too
// many open files") as on a process that ran out of them.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

namespace norvelta::test_support {

class DescriptorLimit {
 public:
  // At most `spare` descriptors can be opened beyond those open now.
  explicit DescriptorLimit(int spare) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) std::abort();
    // A new descriptor takes the lowest free number, so a limit just above
    // it leaves `spare` numbers (fewer when some of them are taken).
    int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest < 0) std::abort();
    ::close(lowest);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest + spare);
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) std::abort();
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace norvelta::test_support
