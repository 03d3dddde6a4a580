#pragma once
// The session cookie store of the sign-in relay: the provider's cookies in
// one jar behind one mutex, loaded from the credential store when the
// service starts and saved back whenever a provider answer changed them.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/locks.h"
#include "base/result.h"
#include "desktop_auth/cookie_jar.h"
#include "platform/credential_store.h"

namespace norvelta::desktop_auth {

inline constexpr const char* kCredentialService = "app.norvelta.desktop.clerk-session";
inline constexpr const char* kCredentialAccount = "cookie-jar";
inline constexpr const char* kCredentialStoreUnavailable = "The system credential store is unavailable";
inline constexpr const char* kSessionStorageUnavailable = "Clerk session storage is unavailable";
inline constexpr const char* kSessionSerializationFailed = "Clerk session serialization failed";
inline constexpr const char* kSessionNotSaved = "Clerk session could not be saved to the system credential store";

UnixSeconds system_unix_now();

// The jar stored in `item`, without its expired cookies; an empty jar when
// there is no item, it cannot be read or its text is invalid.
CookieJar load_clerk_cookie_store(platform::CredentialItem* item, UnixSeconds now);

class SessionCookies {
 public:
  // `item` is null when no credential store could be opened; then
  // `unavailable_reason` says why (the store's own words).
  SessionCookies(CookieJar jar, std::unique_ptr<platform::CredentialItem> item,
                 std::function<UnixSeconds()> now = system_unix_now, std::string unavailable_reason = {});

  // Takes the provider's set-cookie values (visible ASCII ones only) as
  // received for a request to `url`; true when the jar changed.
  bool update(const CookieUrl& url, const std::vector<std::string>& set_cookies);

  // The cookie header for a request to `url`: "name=value" pairs joined by
  // "; ", or nothing when no cookie applies (or the lock is poisoned).
  std::optional<std::string> cookie_header(const CookieUrl& url);

  // Saves the whole jar. Saves are serialised: each takes its snapshot
  // under the jar's lock with a sequence number, and a snapshot older than
  // one already written is not written over it. When the credential store
  // is missing or refuses the write, `reason` (when given) receives the
  // store's own explanation, which the error text leaves out.
  [[nodiscard]] Status persist(std::string* reason = nullptr);

  // A copy of the jar (tests).
  CookieJar snapshot();
  void poison_for_test() { mutex_.poison_for_test(); }

 private:
  base::PoisonableMutex mutex_;
  CookieJar jar_;
  std::uint64_t changes_ = 0;  // under mutex_
  std::unique_ptr<platform::CredentialItem> item_;
  std::function<UnixSeconds()> now_;
  std::string unavailable_reason_;
  std::mutex save_mutex_;
  std::uint64_t written_ = 0;  // under save_mutex_: 1 + the last sequence written, 0 for none
};

}  // namespace norvelta::desktop_auth
