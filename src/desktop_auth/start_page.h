#pragma once
// The page on which the browser sign-in opens the default browser.
//
// The browser must reach /start with a one-time secret, but every local user
// can read the argument vector of every process, the opener's and the
// browser's included, so no secret may go into the address the browser is
// started with. The browser is therefore started on a file that only the
// person can read (0600, in a folder 0700 of their own), and the file's
// content sends it on to /start with the secret. Knowing the file's name
// gives nothing: nobody else can open it.
//
// The folder is "app.norvelta.desktop/sign-in" in the user's runtime folder
// ($XDG_RUNTIME_DIR), or in the user's cache folder when there is no usable
// runtime folder.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace norvelta::desktop_auth {

// One written page.
struct StartPageFile {
  std::filesystem::path path;
  std::string uri;  // the file: URI the browser is started with
};

// The HTML of the page that sends the browser on to `address` without any
// action of the person (a script and a refresh, with a link as a last
// resort). `address` must be an http URL.
std::string start_page_html(std::string_view address);

// Writes `html` to a new file with a random name in the private folder,
// created 0600 (the folder is made or corrected to 0700 first). Pages that
// an earlier run left behind and that are older than `stale_after_seconds`
// are removed on the way. Errors are the reason as text.
[[nodiscard]] Result<StartPageFile> write_start_page(std::string_view html, long stale_after_seconds);

// Removes a page written by write_start_page; a page already gone is fine.
void remove_start_page(const std::filesystem::path& path);

}  // namespace norvelta::desktop_auth
