#pragma once
// Opening a folder or a web address with the user's default application
// (the file manager, the browser). The opener is started without waiting
// for it and collected in the background, so it never blocks the caller and
// never lingers as a zombie. Callers hold an Opener& so tests can substitute
// a stand-in of their own.
#include <string>
#include <string_view>

#include "base/result.h"

namespace norvelta::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands `target` (an absolute path or a URL) to the default application.
  // Returns once the opener has been started; the error is the reason it
  // could not be started (an operating-system error text).
  [[nodiscard]] virtual Status open(std::string_view target) = 0;
  // Hands `uri` to the user's default web browser (the application that
  // handles http links), whatever the scheme of `uri` itself: a file: page
  // opens in the browser, not in the program that opens HTML files.
  // Returns once the browser has been started; the error is the reason it
  // could not be.
  [[nodiscard]] virtual Status open_in_web_browser(std::string_view uri) = 0;
};

// Runs the desktop's opener program (xdg-open, found on PATH) with the
// target as its only argument, detached: its own session, stdio to
// /dev/null, reaped by base::spawn_detached's background reaper, and at the
// application's normal priority (see normal_priority.h). The web browser is
// the desktop's handler of http links as GIO finds it (mimeapps.list and the
// applications' desktop entries), started through GIO in a session of its
// own, with its output to /dev/null; GIO leaves no zombie behind.
class XdgOpener final : public Opener {
 public:
  explicit XdgOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  [[nodiscard]] Status open(std::string_view target) override;
  [[nodiscard]] Status open_in_web_browser(std::string_view uri) override;

 private:
  std::string program_;
};

// The process-wide production opener.
Opener& system_opener();

}  // namespace norvelta::platform
