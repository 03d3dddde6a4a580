#pragma once
// One secret text item of the user's credential store, named by the
// attributes `service` and `account`. The Secret Service (GNOME Keyring,
// KWallet) holds it when one is on the session bus; otherwise it is a 0600
// file in a 0700 folder of the application data directory, so that a
// desktop without a keyring still keeps the secret private to the user. The
// backend is chosen once, when the item is opened.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace norvelta::platform {

class CredentialItem {
 public:
  virtual ~CredentialItem() = default;
  // The stored text; nothing when there is no item. An error when the
  // store refuses or the data is not UTF-8.
  [[nodiscard]] virtual Result<std::optional<std::string>> read() = 0;
  // Creates the item or replaces its text.
  [[nodiscard]] virtual Status write(std::string_view text) = 0;
  // Which backend holds the item: "secret-service" or "file".
  virtual std::string_view backend() const = 0;
};

// How long one Secret Service call may take before it is cancelled and
// fails. A keyring may legitimately wait on the user's unlock prompt, but a
// locked keyring with no prompter that can appear (a headless or fresh
// session) would otherwise block the caller for ever.
inline constexpr std::chrono::milliseconds kSecretServiceTimeout{30'000};

// Whether a Secret Service answers on the session bus now (a lookup that
// ends without a D-Bus error within `timeout`, item found or not).
bool secret_service_available(std::string_view service, std::string_view account,
                              std::chrono::milliseconds timeout = kSecretServiceTimeout);

// The Secret Service item (attributes service, account). Each read or write
// fails once it has taken longer than `timeout`.
std::unique_ptr<CredentialItem> secret_service_item(std::string service, std::string account,
                                                    std::chrono::milliseconds timeout = kSecretServiceTimeout);

// The file stand-in: `folder` (created 0700, its permissions tightened when
// it exists) holding the file "<service>.<account>" (0600), written by
// temporary file, flush and rename.
std::unique_ptr<CredentialItem> file_credential_item(std::filesystem::path folder, const std::string& service,
                                                     const std::string& account);

// The backend choice, made with one lookup of the item: the file in
// `fallback_folder` when the session bus has no Secret Service (no bus, no
// owner of its name and none the bus can start); otherwise the Secret
// Service, whose first read answers that lookup. Fails when the Secret
// Service is there but its lookup fails or does not end within `timeout`
// (nothing then goes to the file), or when the file is needed and there is
// no fallback folder.
[[nodiscard]] Result<std::unique_ptr<CredentialItem>> open_credential_item(
    std::string service, std::string account, std::optional<std::filesystem::path> fallback_folder,
    std::chrono::milliseconds timeout = kSecretServiceTimeout);

}  // namespace norvelta::platform
