// Signs an update policy payload the way the maker's update service does,
// for the stand-in update service and the tests.
//
//   norvelta-policy-sign --key KEY.pem --key-id ID < payload.json > policy.json
//
// The payload is read with the product's own strict reader, written out in
// the canonical form the product verifies, and signed with the Ed25519
// private key (PKCS #8 PEM). The output is the envelope
// {"keyId":...,"payload":...,"signature":...} followed by a line feed; the
// payload in it keeps its declared member order (any order verifies).
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "desktop_update/policy.h"

namespace {

using namespace norvelta;

int usage() {
  std::fprintf(stderr, "usage: norvelta-policy-sign --key KEY.pem --key-id ID < payload.json > policy.json\n");
  return 2;
}

int failure(std::string_view what) {
  std::fprintf(stderr, "norvelta-policy-sign: %.*s\n", static_cast<int>(what.size()), what.data());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string key_path;
  std::string key_id;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--key" && i + 1 < argc) {
      key_path = argv[++i];
    } else if (arg == "--key-id" && i + 1 < argc) {
      key_id = argv[++i];
    } else {
      return usage();
    }
  }
  if (key_path.empty() || key_id.empty()) return usage();

  auto pem = base::read_regular_file(key_path, 65536);
  if (!pem) return failure("cannot read the key: " + pem.error());
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return failure("the key is not an Ed25519 private key in PEM");
  }

  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto payload = base::json::read<desktop_update::UpdatePolicy>(input);
  if (!payload) {
    EVP_PKEY_free(key);
    return failure("the payload does not read as an update policy: " + payload.error());
  }
  auto message = desktop_update::canonical_payload(*payload);
  if (!message) {
    EVP_PKEY_free(key);
    return failure(message.error());
  }

  unsigned char signature[64];
  std::size_t length = sizeof signature;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool signed_ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                   EVP_DigestSign(ctx, signature, &length, reinterpret_cast<const unsigned char*>(message->data()),
                                  message->size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!signed_ok || length != 64) return failure("signing failed");

  std::string out;
  base::json::Writer writer(out);
  writer.begin_object();
  writer.key("keyId");
  writer.string(key_id);
  writer.key("payload");
  base::json::write_value(writer, *payload);
  writer.key("signature");
  writer.string(base::encode_base64(std::string_view(reinterpret_cast<const char*>(signature), length)));
  writer.end_object();
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
