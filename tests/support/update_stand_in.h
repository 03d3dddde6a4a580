#pragma once
// The update stand-in (tools/devstack/update.mjs) for tests named
// *_stack_test.cpp / *_stack_gui_test.cpp: a small API over its control
// routes, and what the update client must trust to reach it.
//
// Every test takes a space of its own (`UpdateStandIn::fresh`): a host name
// `<space>.norvelta.localhost` on the stand-in's port whose policy, files,
// faults and request log no other test sees, so stack tests may run at
// once. A fresh space serves, on both channels, a policy signed with the
// test key that offers nothing to this build (web sequence 1, the running
// shell version). Publishing a bundle or an installer makes the policy
// offer it; `set_policy` then changes single values on top.
//
//   auto stand_in = UpdateStandIn::fresh("web-install");
//   auto bundle = stand_in.publish_bundle(7, {{"index.html", "<p>7</p>"}});
//   stand_in.add_fault({{"path", bundle.at("path")}, {"kind", "wrongDigest"}});
//   auto state = DesktopUpdateState::initialize_with(root, ..., stand_in.config());
//
// Test suites are test-profile builds (cmake/UpdateProfile.cmake): the
// update client's settings (update_client_options) trust the development
// CA, and `use_as_compiled_origin` makes UpdateConfig::compiled() name this
// space, for tests that start the whole application.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "support/devstack.h"
#include "support/policy_signing.h"

namespace norvelta::test_support {

class UpdateStandIn {
 public:
  // A new space named `<name>-<pid>-<n>` (lower-case letters, digits and
  // '-' only), reset to the default policy.
  static UpdateStandIn fresh(std::string_view name = "test") {
    static std::atomic<int> counter{0};
    UpdateStandIn stand_in;
    stand_in.control_ = devstack_info().at("updateControl").get<std::string>();
    stand_in.space_ = std::string(name) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    stand_in.origin_ = stand_in.control("POST", "/__control/reset").at("origin").get<std::string>() + "/";
    return stand_in;
  }

  const std::string& space() const { return space_; }
  // "https://<space>.norvelta.localhost:<port>/": the update origin of a
  // build that uses this space.
  const std::string& origin() const { return origin_; }

  // The development CA (PEM) the stand-in's certificate chains to.
  static std::string ca_pem() {
    std::ifstream file(devstack_info().at("caFile").get<std::string>());
    std::string pem{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (pem.empty()) throw std::runtime_error("cannot read the development CA");
    return pem;
  }

  // The configuration of a test-profile build pointed at this space: its
  // origin, the test key id and the test public key.
  desktop_update::UpdateConfig config() const { return test_update_config(origin_); }

  // Points the compiled update origin of this test-profile process at this
  // space, for an application started afterwards in it. (ctest starts every
  // test with NORVELTA_TEST_UPDATE_ORIGIN empty: updates off.)
  void use_as_compiled_origin() const { ::setenv("NORVELTA_TEST_UPDATE_ORIGIN", origin_.c_str(), 1); }

  // ----- publishing. Each returns the stand-in's answer: for a bundle the
  // web policy values plus `url` and `path`; for an installer `version`,
  // `fileName`, `url`, `path`, `sha256`, `size`.

  // Any bundle spec the control route takes (see tools/devstack/README.md).
  nlohmann::json publish_bundle(const nlohmann::json& spec) { return control("POST", "/__control/web-bundles", spec); }

  // A bundle of `files` (archive name, content) with sequence `sequence`;
  // `extra` adds spec fields (releaseId, enforcement, minimumSequence,
  // releaseNotes, publish).
  nlohmann::json publish_bundle(std::uint64_t sequence, const std::vector<std::pair<std::string, std::string>>& files,
                                nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, content] : files)
      list.push_back({{"name", name}, {"base64", base::encode_base64(content)}});
    extra["sequence"] = sequence;
    extra["files"] = std::move(list);
    return publish_bundle(extra);
  }

  // A bundle of every file under `folder` (for example a web build).
  nlohmann::json publish_bundle_folder(std::uint64_t sequence, const std::filesystem::path& folder,
                                       nlohmann::json extra = nlohmann::json::object()) {
    extra["sequence"] = sequence;
    extra["dir"] = folder.string();
    return publish_bundle(extra);
  }

  // The linux-x64 installer of shell `version` with content `body`;
  // `extra` adds spec fields (enforcement, minimumVersion, releaseNotes,
  // fileName, publish).
  nlohmann::json publish_installer(std::string_view version, std::string_view body,
                                   nlohmann::json extra = nlohmann::json::object()) {
    extra["version"] = version;
    extra["base64"] = base::encode_base64(body);
    return control("POST", "/__control/shell-installers", extra);
  }

  // ----- the policy. `fields` may hold `web` and `shell` (objects whose
  // members replace the policy's values), `schemaVersion`, `channel` (the
  // payload's), `issuedAt` / `expiresAt` (timestamp text, or a number of
  // seconds from now), `keyId`, `tamperSignature` (true: a well-formed
  // signature that does not match) and `raw` (a document text served as
  // is). Returns {url, document, text} of what is now served.
  nlohmann::json set_policy(const nlohmann::json& fields, std::string_view channel = "stable") {
    return control("POST", "/__control/policies/" + std::string(channel), fields);
  }
  nlohmann::json policy(std::string_view channel = "stable") {
    return control("GET", "/__control/policies/" + std::string(channel));
  }
  // Drops the overrides of `set_policy` (what was published stays).
  void clear_policy(std::string_view channel = "stable") {
    control("DELETE", "/__control/policies/" + std::string(channel));
  }

  // ----- faults: {path | pathPrefix, kind, times?, ...} with kind
  // `status` (status, body), `redirect` (status, location), `stall` (ms,
  // afterBytes), `noLength`, `oversize` (extraBytes, declare), `wrongDigest`,
  // `cutoff` or `throttle` (chunkBytes, delayMs).
  void add_fault(const nlohmann::json& rule) { control("POST", "/__control/faults", rule); }
  void clear_faults() { control("DELETE", "/__control/faults"); }

  // The space's request log: [{method, path, query, headers, at}].
  nlohmann::json requests() { return control("GET", "/__control/requests"); }
  void clear_requests() { control("DELETE", "/__control/requests"); }

  // Back to the default policy with no files, faults or log.
  void reset() { control("POST", "/__control/reset"); }

  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nlohmann::json()) {
    std::string target = path + "?space=" + space_;
    auto answer = http_request(control_, method, target, body.is_null() ? std::string() : body.dump());
    if (answer.status < 200 || answer.status > 299) {
      throw std::runtime_error(method + " " + path + " answered " + std::to_string(answer.status) + ": " + answer.body);
    }
    return answer.body.empty() ? nlohmann::json() : nlohmann::json::parse(answer.body);
  }

 private:
  UpdateStandIn() = default;
  std::string control_;
  std::string space_;
  std::string origin_;
};

}  // namespace norvelta::test_support
