#pragma once
// Runs part of a test as an ordinary user. Root passes every permission
// check, so what permissions refuse (a folder made read-only, a file the
// person may not read) can only be shown without it. As root, the process's
// effective user and group become nobody's for the life of the object (the
// C library changes them in every thread), root staying the saved user to
// come back to; a test run by any other user already runs as an ordinary
// one and nothing changes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace norvelta::test_support {

class OrdinaryUser {
 public:
  static constexpr uid_t kNobody = 65534;

  // `workspace` and everything in it become the ordinary user's own, so
  // the test can work there, except the entries `kept` (and what they hold),
  // which stay root's; the folder that holds the workspace must let others
  // pass (a temporary folder does).
  explicit OrdinaryUser(const std::filesystem::path& workspace, const std::vector<std::filesystem::path>& kept = {}) {
    if (::geteuid() != 0) return;
    if (!hand_over(workspace, kept)) return;
    if (::setegid(kNobody) != 0) {
      why_ = "cannot take nobody's group: " + std::string(std::strerror(errno));
      return;
    }
    if (::seteuid(kNobody) != 0) {
      why_ = "cannot become nobody: " + std::string(std::strerror(errno));
      (void)::setegid(0);
      return;
    }
    switched_ = true;
  }
  ~OrdinaryUser() { restore(); }
  OrdinaryUser(const OrdinaryUser&) = delete;
  OrdinaryUser& operator=(const OrdinaryUser&) = delete;

  bool ready() const { return why_.empty(); }
  const std::string& why_not() const { return why_; }

  // Back to root now (when the object switched away from it).
  void restore() {
    if (!switched_) return;
    (void)!::seteuid(0);
    (void)!::setegid(0);
    switched_ = false;
  }

 private:
  bool hand_over(const std::filesystem::path& workspace, const std::vector<std::filesystem::path>& kept) {
    auto give = [&](const std::filesystem::path& path) {
      if (::lchown(path.c_str(), kNobody, kNobody) == 0) return true;
      why_ = "cannot hand " + path.string() + " to nobody: " + std::strerror(errno);
      return false;
    };
    if (!give(workspace)) return false;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(workspace, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (std::find(kept.begin(), kept.end(), it->path()) != kept.end()) {
        it.disable_recursion_pending();
        continue;
      }
      if (!give(it->path())) return false;
    }
    if (ec) why_ = "cannot list " + workspace.string() + ": " + ec.message();
    return !ec;
  }

  bool switched_ = false;
  std::string why_;
};

}  // namespace norvelta::test_support
