#pragma once
// The update settings of the build profile this executable was linked
// with. They come from a generated source file of their own
// (cmake/UpdateProfile.cmake), so the test profile's application is the
// same objects as the normal one with only that file different.
#include <string_view>

namespace norvelta::desktop_update::settings {

// "local", "release", "test", ...
std::string_view profile();
// The update service's origin; empty when this build has no updates.
std::string_view origin();
// Id and public key (Base64 of the DER SubjectPublicKeyInfo) of the
// policy signing key this build trusts.
std::string_view key_id();
std::string_view public_key();
// PEM of the certificate authorities the update client trusts instead of
// the system's store; empty for the system's store.
std::string_view ca_pem();

}  // namespace norvelta::desktop_update::settings
