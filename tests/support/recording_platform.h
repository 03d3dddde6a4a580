#pragma once
// Stand-ins for the desktop facilities of platform/ (Trash, opener,
// terminal, clipboard, program search, desktop applications): each records
// what it was asked to do, starts nothing on the desktop, and fails on
// request. They keep the names and namespace of the facilities they stand
// in for.
#include <errno.h>
#include <stdio.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/app_locator.h"
#include "platform/clipboard.h"
#include "platform/opener.h"
#include "platform/programs.h"
#include "platform/terminal.h"
#include "platform/trash.h"

namespace norvelta::platform {

// Records every request in order and, unless the path was marked to fail,
// moves it into a folder of the test's choosing (or just records it when no
// folder is given), so callers see the folder vanish as they would with the
// real Trash.
class RecordingTrash final : public Trash {
 public:
  RecordingTrash() = default;
  explicit RecordingTrash(std::filesystem::path bin) : bin_(std::move(bin)) {}

  [[nodiscard]] Status move_to_trash(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(path);
    for (const auto& [failing, message] : failures_) {
      if (failing == path) return fail(message);
    }
    if (bin_.empty()) return {};
    // Each request gets its own numbered slot so equal folder names never
    // collide, the way the real Trash renames duplicates.
    std::filesystem::path slot = bin_ / (std::to_string(++counter_) + "-" + path.filename().string());
    if (::rename(path.c_str(), slot.c_str()) != 0) return fail(base::os_error_text(errno));
    return {};
  }

  // Requests for `path` fail with `message` from now on.
  void fail_for(const std::filesystem::path& path, std::string message = "trash refused") {
    std::lock_guard lock(mutex_);
    failures_.emplace_back(path, std::move(message));
  }
  // Every path requested so far, failed ones included, in order.
  std::vector<std::filesystem::path> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::filesystem::path bin_;
  std::vector<std::filesystem::path> requests_;
  std::vector<std::pair<std::filesystem::path, std::string>> failures_;
  unsigned counter_ = 0;
};

// Records the targets and starts nothing.
class RecordingOpener final : public Opener {
 public:
  [[nodiscard]] Status open(std::string_view target) override {
    std::lock_guard lock(mutex_);
    if (!failure_.empty()) return fail(failure_);
    opened_.emplace_back(target);
    return {};
  }
  // Records the URI among those handed to the web browser.
  [[nodiscard]] Status open_in_web_browser(std::string_view uri) override {
    std::lock_guard lock(mutex_);
    if (!failure_.empty()) return fail(failure_);
    browsed_.emplace_back(uri);
    return {};
  }
  // Every later request fails with `message` (empty: succeed again).
  void fail_with(std::string message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<std::string> browsed() const {
    std::lock_guard lock(mutex_);
    return browsed_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<std::string> browsed_;
  std::string failure_;
};

// Records each command and starts nothing.
class RecordingTerminal final : public Terminal {
 public:
  [[nodiscard]] TerminalStatus run_in_terminal(const std::string& command) override {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    commands_.push_back(command);
    return {};
  }
  // Every later request fails as a terminal that cannot be started, with
  // `message` (empty: succeed again).
  void fail_with(std::string message) {
    std::lock_guard lock(mutex_);
    if (message.empty()) {
      failure_.reset();
    } else {
      failure_ = TerminalFailure{TerminalFailure::Kind::cannot_start, std::move(message)};
    }
  }
  // Every later request fails as a terminal that ended at once.
  void fail_to_open() {
    std::lock_guard lock(mutex_);
    failure_ = TerminalFailure{TerminalFailure::Kind::did_not_open, "exit status: 1"};
  }
  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::optional<TerminalFailure> failure_;
};

// Records every text and copies nothing.
class RecordingClipboard final : public Clipboard {
 public:
  [[nodiscard]] ClipboardStatus set_text(std::string_view text) override {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    texts_.emplace_back(text);
    return {};
  }
  // Every later request fails with this error.
  void fail_with(ClipboardError error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  std::optional<ClipboardError> failure_;
};

// Programs are "installed" by name at a path of the test's choosing, probes
// answer as configured, and every call is recorded.
class RecordingProgramFinder final : public ProgramFinder {
 public:
  struct Probe {
    std::filesystem::path program;
    std::vector<std::string> args;
  };

  // `program` is found at `path`; its probe answers `probe_ok`.
  void install(std::string program, std::filesystem::path path, bool probe_ok = true) {
    std::lock_guard lock(mutex_);
    programs_[std::move(program)] = Entry{std::move(path), probe_ok};
  }

  std::optional<std::filesystem::path> find_executable(std::string_view program) override {
    std::lock_guard lock(mutex_);
    lookups_.emplace_back(program);
    auto it = programs_.find(program);
    if (it == programs_.end()) return std::nullopt;
    return it->second.path;
  }
  bool probe(const std::filesystem::path& program, const std::vector<std::string>& args) override {
    std::lock_guard lock(mutex_);
    probes_.push_back(Probe{program, args});
    for (const auto& [name, entry] : programs_) {
      if (entry.path == program) return entry.probe_ok;
    }
    return false;
  }

  std::vector<std::string> lookups() const {
    std::lock_guard lock(mutex_);
    return lookups_;
  }
  std::vector<Probe> probes() const {
    std::lock_guard lock(mutex_);
    return probes_;
  }

 private:
  struct Entry {
    std::filesystem::path path;
    bool probe_ok;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> programs_;
  std::vector<std::string> lookups_;
  std::vector<Probe> probes_;
};

// A fixed list of installed applications that is matched like the real one
// (by id, window class or program file name; entries that start the same
// program are one application), and a record of every launch.
class RecordingDesktopApps final : public DesktopApps {
 public:
  // An application with this entry is installed; its program exists.
  void install(DesktopEntry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<DesktopApp> find(const DesktopAppIdentity& identity) override {
    std::lock_guard lock(mutex_);
    ++searches_;
    std::vector<DesktopApp> apps;
    for (const auto& entry : entries_) {
      if (!desktop_entry_matches(entry, identity)) continue;
      DesktopApp app{entry.id, entry.filename, entry.executable};
      bool known = false;
      for (const auto& other : apps) known = known || other.program == app.program;
      if (!known) apps.push_back(std::move(app));
    }
    return apps;
  }
  [[nodiscard]] Status launch(const DesktopApp& app) override {
    std::lock_guard lock(mutex_);
    if (!failure_.empty()) return fail(failure_);
    launched_.push_back(app);
    return {};
  }
  // Every later launch fails with `message` (empty: succeed again).
  void fail_launch_with(std::string message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
  }
  std::vector<DesktopApp> launched() const {
    std::lock_guard lock(mutex_);
    return launched_;
  }
  int searches() const {
    std::lock_guard lock(mutex_);
    return searches_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DesktopEntry> entries_;
  std::vector<DesktopApp> launched_;
  std::string failure_;
  int searches_ = 0;
};

}  // namespace norvelta::platform
