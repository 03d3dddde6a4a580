#include "desktop_auth/session_cookies.h"

#include <chrono>

namespace norvelta::desktop_auth {

UnixSeconds system_unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

CookieJar load_clerk_cookie_store(platform::CredentialItem* item, UnixSeconds now) {
  // Nothing of a failed load is reported: the next save replaces whatever
  // was there.
  if (!item) return {};
  auto text = item->read();
  if (!text || !*text) return {};
  auto jar = CookieJar::from_json(**text, now);
  if (!jar) return {};
  return std::move(*jar);
}

SessionCookies::SessionCookies(CookieJar jar, std::unique_ptr<platform::CredentialItem> item,
                               std::function<UnixSeconds()> now, std::string unavailable_reason)
    : jar_(std::move(jar)),
      item_(std::move(item)),
      now_(std::move(now)),
      unavailable_reason_(std::move(unavailable_reason)) {}

bool SessionCookies::update(const CookieUrl& url, const std::vector<std::string>& set_cookies) {
  auto guard = mutex_.lock();
  if (guard.poisoned()) return false;
  const UnixSeconds now = now_();
  bool changed = false;
  for (const std::string& value : set_cookies) {
    if (!is_visible_ascii(value)) continue;
    if (jar_.store(value, url, now)) changed = true;
  }
  if (changed) ++changes_;
  return changed;
}

std::optional<std::string> SessionCookies::cookie_header(const CookieUrl& url) {
  auto guard = mutex_.lock();
  if (guard.poisoned()) return std::nullopt;
  std::string header;
  for (const auto& [name, value] : jar_.matching(url, now_())) {
    if (!header.empty()) header += "; ";
    header.append(name).append("=").append(value);
  }
  if (header.empty()) return std::nullopt;
  return header;
}

Status SessionCookies::persist(std::string* reason) {
  std::string text;
  std::uint64_t sequence = 0;
  {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return fail(kSessionStorageUnavailable);
    auto json = jar_.to_json();
    if (!json) return fail(kSessionSerializationFailed);
    text = std::move(*json);
    sequence = changes_;
  }
  // The keychain write runs without the jar's lock. Writes are taken one at
  // a time; a snapshot that a newer one has already replaced is dropped, so
  // the stored text never goes back in time.
  if (!item_) {
    if (reason) *reason = unavailable_reason_;
    return fail(kCredentialStoreUnavailable);
  }
  std::lock_guard save(save_mutex_);
  if (sequence + 1 < written_) return {};
  if (auto written = item_->write(text); !written) {
    if (reason) *reason = written.error();
    return fail(kSessionNotSaved);
  }
  written_ = sequence + 1;
  return {};
}

CookieJar SessionCookies::snapshot() {
  auto guard = mutex_.lock();
  return jar_;
}

}  // namespace norvelta::desktop_auth
