#pragma once
// The test signing key of update policies (from the committed golden
// vectors) and a signer over it, so tests can make correctly signed policies
// with any content.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "desktop_update/policy.h"
#include "desktop_update/update_config.h"
#include "support/files.h"

namespace norvelta::test_support {

inline const nlohmann::json& policy_vectors() {
  static const nlohmann::json vectors =
      nlohmann::json::parse(read_file(fs::path(NORVELTA_TESTS_DIR) / "desktop_update/fixtures/policy_vectors.json"));
  return vectors;
}

inline std::string test_policy_key_id() { return policy_vectors().at("keyId").get<std::string>(); }
inline std::string test_policy_public_key() { return policy_vectors().at("publicKey").get<std::string>(); }
inline std::string test_policy_private_key_pem() { return policy_vectors().at("privateKeyPem").get<std::string>(); }

// The configuration a test build compiles in: the test key, a loopback-free
// HTTPS origin.
inline desktop_update::UpdateConfig test_update_config(std::string_view origin = "https://updates.example.test/") {
  auto config = desktop_update::UpdateConfig::from_settings(origin, test_policy_key_id(), test_policy_public_key());
  if (!config) std::abort();
  return std::move(*config);
}

// Ed25519 signature (standard Base64) of `message` with the test key.
inline std::string sign_with_test_key(std::string_view message) {
  std::string pem = test_policy_private_key_pem();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = key && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) std::abort();
  return base::encode_base64(std::string_view(reinterpret_cast<const char*>(signature), length));
}

// An envelope over `payload`, signed with the test key.
inline desktop_update::PolicyEnvelope signed_envelope(const desktop_update::UpdatePolicy& payload) {
  auto canonical = desktop_update::canonical_payload(payload);
  if (!canonical) std::abort();
  return {test_policy_key_id(), payload, sign_with_test_key(*canonical)};
}

// The document text of a signed envelope, as the update service sends it.
inline std::string signed_document(const desktop_update::UpdatePolicy& payload) {
  auto envelope = signed_envelope(payload);
  return R"({"keyId":)" + nlohmann::json(envelope.key_id).dump() + R"(,"payload":)" + base::json::write(payload) +
         R"(,"signature":")" + envelope.signature + "\"}";
}

}  // namespace norvelta::test_support
