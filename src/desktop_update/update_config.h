#pragma once
// The compiled update configuration: the update service's origin, the id of
// the policy signing key and its Ed25519 public key, and the channel of this
// build. The values are build settings (cmake/Settings.cmake); a build whose
// update origin is empty has no configuration and its updates are off.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"
#include "desktop_update/policy.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace norvelta::desktop_update {

// An Ed25519 public key held by OpenSSL. Cheap to copy; read only.
class Ed25519PublicKey {
 public:
  // Reads a DER SubjectPublicKeyInfo that holds one Ed25519 key (RFC 8410),
  // with nothing after it. The error is a short description.
  [[nodiscard]] static Result<Ed25519PublicKey> from_spki_der(std::string_view der);

  // Whether `signature` (64 bytes) is a valid Ed25519 signature of `message`.
  bool verify(std::string_view message, std::string_view signature) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

struct UpdateConfig {
  base::Url base_url;
  std::string key_id;
  Ed25519PublicKey verifying_key;
  UpdateChannel channel = UpdateChannel::stable;

  // Builds a configuration from its three settings: the origin's URL text,
  // the key id and the Base64 text of the DER public key. Fails with the
  // texts "compiled update base URL is invalid", the HTTPS address rule's
  // text, "compiled update base URL must be an HTTPS origin", "compiled
  // update key id is invalid", "compiled update public key is invalid
  // base64" and "compiled update public key is not Ed25519 SPKI DER".
  [[nodiscard]] static Result<UpdateConfig> from_settings(std::string_view origin, std::string_view key_id,
                                                          std::string_view public_key_base64);

  // The configuration compiled into this build: none when the build's update
  // origin is empty (updates off), else from_settings over the build's
  // values.
  [[nodiscard]] static Result<std::optional<UpdateConfig>> compiled();
};

}  // namespace norvelta::desktop_update
