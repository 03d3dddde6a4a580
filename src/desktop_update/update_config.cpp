/*
 * Turns the build's text settings into a checked UpdateConfig and verifies Ed25519 signatures with
 * the key it holds. compiled() hands the linked settings to from_settings, which tests the origin,
 * then the key id, then the key, and stops at the first failure, so a configuration comes out only
 * when all three passed. The key goes from Base64 text to DER bytes to an OpenSSL handle, which
 * verify() later reads.
 */
#include "desktop_update/update_config.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/base64.h"
#include "desktop_update/policy_rules.h"
#include "desktop_update/update_settings.h"

namespace norvelta::desktop_update {

Result<Ed25519PublicKey> Ed25519PublicKey::from_spki_der(std::string_view der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = cursor + der.size();
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size()));
  if (!raw) return fail(std::string("not a DER SubjectPublicKeyInfo"));
  Ed25519PublicKey key;
  // The shared pointer owns the handle from here on, so the failing returns below free it too.
  key.key_.reset(raw, EVP_PKEY_free);
  if (EVP_PKEY_get_id(raw) != EVP_PKEY_ED25519) return fail(std::string("not an Ed25519 key"));
  // d2i_PUBKEY moves cursor past the bytes it parsed: a 44-byte key with one byte appended leaves
  // cursor one short of end and is refused.
  if (cursor != end) return fail(std::string("bytes after the key"));
  return key;
}

bool Ed25519PublicKey::verify(std::string_view message, std::string_view signature) const {
  // A default-constructed key holds no handle and so verifies nothing.
  if (!key_ || signature.size() != 64) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  // Ed25519 hashes the message itself: no digest is named, and the message
  // goes in one call.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key_.get()) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

Result<UpdateConfig> UpdateConfig::from_settings(std::string_view origin, std::string_view key_id,
                                                 std::string_view public_key_base64) {
  auto url = base::parse_url(origin);
  if (!url) return fail(std::string("compiled update base URL is invalid"));
  if (auto status = validate_https_url(url->href()); !status) return fail(std::move(status).error());
  // An origin followed by "/v2" has that as its path and fails here, as does one with a query.
  if (url->path != "/" || url->query) return fail(std::string("compiled update base URL must be an HTTPS origin"));
  for (char c : key_id) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return fail(std::string("compiled update key id is invalid"));
  }
  auto der = base::decode_base64(public_key_base64);
  if (!der) return fail(std::string("compiled update public key is invalid base64"));
  auto key = Ed25519PublicKey::from_spki_der(*der);
  if (!key) return fail(std::string("compiled update public key is not Ed25519 SPKI DER"));
  return UpdateConfig{std::move(*url), std::string(key_id), std::move(*key), UpdateChannel::stable};
}

Result<std::optional<UpdateConfig>> UpdateConfig::compiled() {
  // An empty origin is a success without a value, and the key settings are not read at all.
  if (settings::origin().empty()) return std::optional<UpdateConfig>();
  auto config = from_settings(settings::origin(), settings::key_id(), settings::public_key());
  if (!config) return fail(std::move(config).error());
  return std::optional<UpdateConfig>(std::move(*config));
}

}  // namespace norvelta::desktop_update
