// The update stand-in as the updater meets it: over HTTPS with the update
// client's own settings and the development CA, its policies pass the
// product's reader and verification with the test key, what it publishes
// is what the policy describes, and its faults reach the client as the
// tests that use them expect.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "base/hash.h"
#include "base/http.h"
#include "desktop_update/desktop_update_state.h"
#include "desktop_update/evaluation.h"
#include "desktop_update/policy_rules.h"
#include "desktop_update/web_archive.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/update_stand_in.h"

namespace norvelta::desktop_update {
namespace {

namespace fs = std::filesystem;
using test_support::UpdateStandIn;

// Holds whatever arrived before a failure. When sending fails, status stays 0 and body stays
// empty; when the body breaks off, status, declared and the bytes read so far are kept beside a
// non-empty error. An answer without a content length leaves declared empty.
struct Fetched {
  int status = 0;
  std::optional<std::uint64_t> declared;
  std::string body;
  std::string error;  // a transport failure, at the head or in the body
};

// Makes one request with a fresh client and reads the body to its end. Failures are returned in
// Fetched rather than asserted, so the fault tests can examine them.
Fetched fetch(const std::string& url, std::chrono::milliseconds stall = std::chrono::milliseconds(0)) {
  // The update client's own settings: a test-profile build trusts the
  // development CA the stand-in's certificate chains to.
  auto client = base::http::Client::create(update_client_options()).value();
  base::http::Request request{.url = url, .headers = {{"cache-control", "no-store"}}};
  // With redirects off, the 302 of the redirect fault comes back as a status instead of being
  // followed.
  request.follow_redirects = false;
  request.stall_timeout = stall;
  Fetched out;
  auto answer = client->send(request);
  if (!answer) {
    out.error = answer.error().detail;
    return out;
  }
  out.status = answer->status();
  out.declared = answer->content_length();
  // An empty chunk marks the end of the body. A failed chunk ends the loop too, but leaves in
  // out.body what came before it.
  for (;;) {
    auto chunk = answer->next_chunk();
    if (!chunk) {
      out.error = chunk.error().detail;
      break;
    }
    if (chunk->empty()) break;
    out.body += *chunk;
  }
  return out;
}

// Takes a policy through fetch, read_policy_document and verify_policy, and returns the first
// failure as the error. A transport failure at the head shows as "HTTP 0" followed by its detail,
// because status was never set.
Result<UpdatePolicy> served_policy(UpdateStandIn& stand_in) {
  auto fetched = fetch(stand_in.origin() + "v2/channels/stable/policy.json");
  if (fetched.status != 200) return fail("HTTP " + std::to_string(fetched.status) + " " + fetched.error);
  auto envelope = read_policy_document(fetched.body);
  if (!envelope) return fail(std::move(envelope).error());
  return verify_policy(std::move(*envelope), stand_in.config());
}

TEST(UpdateStandIn, ServesSignedPoliciesThatOfferWhatWasPublished) {
  auto stand_in = UpdateStandIn::fresh("signed");
  auto quiet = served_policy(stand_in);
  ASSERT_TRUE(quiet) << quiet.error();
  auto nothing = evaluate_policy(*quiet, 1);
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_EQ(nothing->decision, UpdateDecision::none);

  // Publishing changes what the next policy request answers, so the policy is fetched again below;
  // the copy in quiet still describes the earlier state.
  auto bundle =
      stand_in.publish_bundle(7, {{"index.html", "<!doctype html><p>seven</p>"}}, {{"releaseNotes", "Seven."}});
  auto offered = served_policy(stand_in);
  ASSERT_TRUE(offered) << offered.error();
  EXPECT_EQ(offered->web.release_id, bundle.at("releaseId").get<std::string>());
  EXPECT_EQ(evaluate_policy(*offered, 1)->decision, UpdateDecision::optional_web);
  // The address, size and digest are taken from the verified policy, not from bundle, so this
  // follows the path an updater would take. Size and digest are computed over the bytes as
  // received.
  auto archive = fetch(offered->web.download_url);
  EXPECT_EQ(archive.status, 200);
  EXPECT_EQ(archive.body.size(), offered->web.compressed_size);
  EXPECT_EQ(base::sha256_hex(archive.body), offered->web.sha256);
  // The archive unpacks with the product's own extraction.
  test_support::TempDir temp;
  test_support::write_file(temp.path / "bundle.zip", archive.body);
  fs::create_directory(temp.path / "content");
  ASSERT_TRUE(extract_web_archive(temp.path / "bundle.zip", temp.path / "content"));
  EXPECT_TRUE(audit_web_root(temp.path / "content"));
  EXPECT_EQ(test_support::read_file(temp.path / "content/index.html"), "<!doctype html><p>seven</p>");

  // The evaluation below is given 7, the sequence published above, so the web part has nothing
  // newer to offer and the required decision comes from the shell.
  stand_in.publish_installer("9.0.0", "#!/bin/sh\nexit 0\n", {{"enforcement", "required"}});
  auto shell = served_policy(stand_in);
  ASSERT_TRUE(shell) << shell.error();
  EXPECT_EQ(evaluate_policy(*shell, 7)->decision, UpdateDecision::required_shell);
  const ShellArtifact& installer = shell->shell.artifacts.at("linux-x64");
  auto body = fetch(installer.download_url);
  EXPECT_EQ(body.body, "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(base::sha256_hex(body.body), installer.sha256);

  // Another space saw none of it.
  auto other = UpdateStandIn::fresh("signed-other");
  EXPECT_EQ(evaluate_policy(served_policy(other).value(), 1)->decision, UpdateDecision::none);
  // The policy request came with the client's headers.
  auto log = stand_in.requests();
  // Entry 0 is the oldest request, the one made for quiet; the later policy and download requests
  // follow it. The cache-control value is the one fetch sets.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.at(0).at("path"), "/v2/channels/stable/policy.json");
  EXPECT_EQ(log.at(0).at("headers").at("cache-control"), "no-store");
}

// Calls UpdateConfig::compiled() under three settings of the environment: unset, pointing at this
// server, and empty. The answers differ within one process, so the setting has to be read at every
// call. The order matters because each step replaces the setting left by the one before.
TEST(UpdateStandIn, TestProfileCompilesInTheStandInAndTheTestKey) {
  auto stand_in = UpdateStandIn::fresh("compiled");
  ::unsetenv("NORVELTA_TEST_UPDATE_ORIGIN");
  auto fallback = UpdateConfig::compiled();
  // The result has two layers: an error, or success holding an optional that is empty when updates
  // are off. Both are checked before the double dereference, and the message tells which one
  // failed.
  ASSERT_TRUE(fallback && *fallback) << (fallback ? "updates off" : fallback.error());
  EXPECT_EQ((*fallback)->base_url.host, std::optional<std::string>("updates.norvelta.localhost"));
  EXPECT_EQ((*fallback)->key_id, test_support::test_policy_key_id());

  stand_in.use_as_compiled_origin();
  auto compiled = UpdateConfig::compiled();
  ASSERT_TRUE(compiled && *compiled);
  EXPECT_EQ((*compiled)->base_url.href(), stand_in.origin());
  ::setenv("NORVELTA_TEST_UPDATE_ORIGIN", "", 1);
  auto off = UpdateConfig::compiled();
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off) << "an empty origin turns updates off";
}

TEST(UpdateStandIn, PolicyOverridesFailVerificationAsTheyShould) {
  auto stand_in = UpdateStandIn::fresh("refused");
  struct Case {
    nlohmann::json fields;
    std::string error;
  };
  // Each case spoils one property of an otherwise valid policy. The expired one keeps its issue
  // time before its expiry, -7200 against -3600, so the refusal is for age and not for reversed
  // times.
  const Case cases[] = {
      {{{"tamperSignature", true}}, "update policy signature is invalid"},
      {{{"keyId", "norvelta-other-policy-key"}}, "update policy uses an unknown signing key"},
      {{{"issuedAt", -7200}, {"expiresAt", -3600}}, "update policy has expired"},
      {{{"channel", "internal"}}, "update policy channel does not match this build"},
      {{{"raw", "{not json"}}, "update policy is invalid JSON"},
  };
  for (const Case& c : cases) {
    // Overrides from the previous case are dropped first; a tampered signature left in place could
    // otherwise be reported instead of the fault under test.
    stand_in.clear_policy();
    stand_in.set_policy(c.fields);
    auto verified = served_policy(stand_in);
    ASSERT_FALSE(verified) << c.fields.dump();
    // The reader's own detail is not the product's text; only its failure counts.
    if (c.error != "update policy is invalid JSON") {
      EXPECT_EQ(verified.error(), c.error) << c.fields.dump();
    }
  }
  // The control run: without overrides the same server's policy verifies again, so the refusals
  // above came from the overrides.
  stand_in.clear_policy();
  EXPECT_TRUE(served_policy(stand_in));
}

TEST(UpdateStandIn, FaultsReachTheClient) {
  auto stand_in = UpdateStandIn::fresh("faults");
  auto bundle = stand_in.publish_bundle(3, {{"index.html", std::string(5000, 'x')}});
  const std::string url = bundle.at("url");
  const std::string path = bundle.at("path");
  // The size is that of the served archive, read from the publish result, and not the 5000 bytes
  // of the page inside it.
  const std::uint64_t size = bundle.at("compressedSize");
  // Adds a rule for the bundle's path that is used up by one request, then makes that request. A
  // rule that outlived its request would spoil the next check. The 500 ms stall limit keeps the
  // stalled case short.
  auto once = [&](nlohmann::json rule) {
    rule["path"] = path;
    rule["times"] = 1;
    stand_in.add_fault(rule);
    return fetch(url, std::chrono::milliseconds(500));
  };

  // The length is right and the content is not, so a size check alone would let this body pass.
  auto wrong = once({{"kind", "wrongDigest"}});
  EXPECT_EQ(wrong.body.size(), size);
  EXPECT_NE(base::sha256_hex(wrong.body), bundle.at("sha256").get<std::string>());
  auto bigger = once({{"kind", "oversize"}, {"extraBytes", 10}});
  EXPECT_EQ(bigger.declared, size + 10);
  // Without extraBytes the body is one byte too long, and with declare off no length announces it.
  // A client can notice the excess only by counting what it reads.
  auto unmarked = once({{"kind", "oversize"}, {"declare", false}});
  EXPECT_EQ(unmarked.declared, std::nullopt);
  EXPECT_EQ(unmarked.body.size(), size + 1);
  auto chunked = once({{"kind", "noLength"}});
  EXPECT_EQ(chunked.declared, std::nullopt);
  EXPECT_EQ(chunked.body.size(), size);
  auto moved = once({{"kind", "redirect"}});
  EXPECT_EQ(moved.status, 302);
  auto broken = once({{"kind", "status"}, {"status", 503}});
  EXPECT_EQ(broken.status, 503);
  // The head and the first 100 bytes arrive, so the status is 200 and the failure shows only in
  // error, once the stall limit runs out.
  auto stalled = once({{"kind", "stall"}, {"afterBytes", 100}});
  EXPECT_EQ(stalled.status, 200);
  EXPECT_FALSE(stalled.error.empty()) << "a stalled body ends in a time-out";
  auto cut = once({{"kind", "cutoff"}});
  EXPECT_FALSE(cut.error.empty());
  // Each rule was used once: the next request is served normally.
  auto normal = fetch(url);
  EXPECT_EQ(normal.body.size(), size);
  EXPECT_EQ(base::sha256_hex(normal.body), bundle.at("sha256").get<std::string>());
}

}  // namespace
}  // namespace norvelta::desktop_update
