#pragma once
// Looking at this test process's children through /proc.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace norvelta::test_support {

// Direct children of this process that have exited but were never waited
// for.
inline int zombie_children() {
  int zombies = 0;
  std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "status");
    if (!in) continue;
    std::string line, state, ppid;
    while (std::getline(in, line)) {
      if (line.starts_with("State:")) state = line;
      if (line.starts_with("PPid:")) ppid = line.substr(5);
    }
    ppid.erase(0, ppid.find_first_not_of(" \t"));
    if (ppid == self && state.find('Z') != std::string::npos) ++zombies;
  }
  return zombies;
}

}  // namespace norvelta::test_support
