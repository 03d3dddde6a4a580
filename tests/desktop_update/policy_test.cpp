// The update policy: the strict reader, the canonical form checked against
// golden vectors made by an independent implementation, Ed25519 verification
// with OpenSSL, every validation rule and the clock.
#include "desktop_update/policy.h"

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "desktop_update/policy_rules.h"
#include "desktop_update/update_config.h"
#include "support/policy_signing.h"
#include "support/temp_dir.h"

namespace norvelta::desktop_update {
namespace {

namespace fs = std::filesystem;
using test_support::policy_vectors;
using test_support::signed_envelope;
using test_support::test_update_config;

// Dereferences the result unchecked, so it is meant for well-formed literals in this file.
// Timestamps expected to fail go through parse_timestamp directly.
UtcMillis at(std::string_view text) { return *parse_timestamp(text); }
// Lies between the first vector's issue time, 2026-12-01, and its expiry, 2027-01-01, so the clock
// does not disturb tests about other rules.
const UtcMillis kNow = at("2026-12-15T12:00:00.000Z");

// The at() calls throw on a missing case or key, so a damaged vector file fails the test instead
// of supplying empty text.
std::string vector_field(std::size_t index, const char* key) {
  return policy_vectors().at("cases").at(index).at(key).get<std::string>();
}

// Gives each caller its own copy of the first vector's payload to edit. That payload has shell
// 0.2.4, web release web-42-abcdef0 and revoked versions 0.2.1 and 0.2.2, values on which many
// expectations below rest. ASSERT_TRUE cannot be used here because it needs a function returning
// void.
UpdatePolicy valid_payload() {
  auto envelope = read_policy_document(vector_field(0, "document"));
  EXPECT_TRUE(envelope) << envelope.error();
  return envelope->payload;
}

TEST(PolicyVectors, CanonicalTextAndSignatureMatchTheIndependentImplementation) {
  UpdateConfig config = test_update_config();
  for (const auto& vector : policy_vectors().at("cases")) {
    std::string name = vector.at("name");
    auto envelope = read_policy_document(vector.at("document").get<std::string>());
    ASSERT_TRUE(envelope) << name << ": " << envelope.error();
    auto canonical = canonical_payload(envelope->payload);
    ASSERT_TRUE(canonical) << name;
    // The text is compared before the signature is checked, so a difference in the canonical bytes
    // shows up as itself and not just as a failed verification.
    EXPECT_EQ(*canonical, vector.at("canonical").get<std::string>()) << name;
    auto signature = base::decode_base64(envelope->signature);
    ASSERT_TRUE(signature) << name;
    // The key checks the raw signature bytes against the canonical text, not against the document
    // as it was received. This is why differently spelled documents can share one signature.
    EXPECT_TRUE(config.verifying_key.verify(*canonical, *signature)) << name;
  }
  // The two payloads that satisfy every rule verify completely.
  for (std::size_t i : {0u, 1u}) {
    // The remaining vectors are checked for canonical text and signature alone, since
    // verify_policy also applies the content rules and the clock.
    auto verified = verify_policy(*read_policy_document(vector_field(i, "document")), config, kNow);
    EXPECT_TRUE(verified) << vector_field(i, "name") << ": " << verified.error();
  }
}

TEST(PolicyVectors, SigningToolSignsLikeTheIndependentImplementation) {
  // The real tool as a child process: the same key gives the same
  // (deterministic) Ed25519 signature and an envelope that verifies.
  test_support::TempDir dir;
  test_support::write_file(dir.path / "key.pem", test_support::test_policy_private_key_pem());
  test_support::write_file(dir.path / "payload.json", base::json::write(valid_payload()));
  // Finds the tool next to the running test binary. This needs Linux's /proc and a build that puts
  // both executables in the same directory.
  fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "norvelta-policy-sign";
  ASSERT_TRUE(fs::exists(tool)) << tool;
  // The shell is there to redirect the payload file into the tool's standard input. Arguments
  // after the script become $0 to $3: tool, key file, key id, payload. The quotes keep paths with
  // spaces whole, and exec replaces the shell, so the exit code is the tool's own.
  auto run = base::run_process({"sh", "-c", "exec \"$0\" --key \"$1\" --key-id \"$2\" < \"$3\"", tool.string(),
                                (dir.path / "key.pem").string(), test_support::test_policy_key_id(),
                                (dir.path / "payload.json").string()});
  ASSERT_TRUE(run);
  ASSERT_EQ(run->exit_code, 0) << run->err;
  auto envelope = read_policy_document(run->out);
  ASSERT_TRUE(envelope) << envelope.error();
  // Equal signatures also show that the tool signed the same canonical bytes as the vector, since
  // Ed25519 has no random part that could hide a difference.
  EXPECT_EQ(envelope->signature, vector_field(0, "signature"));
  EXPECT_TRUE(verify_policy(std::move(*envelope), test_update_config(), kNow));
}

// Re-spellings of the first vector's document that read to the same payload
// and therefore carry the same signature.
TEST(PolicyReader, EverySpellingOfThePayloadVerifiesWithTheSameSignature) {
  std::string signature = vector_field(0, "signature");
  std::string payload = base::json::write(valid_payload());
  // Changes the first occurrence only, in its own copy of the text. If the pattern is missing, the
  // expectation records which one, and the replace call then throws for the invalid position, so a
  // spelling cannot silently stay unchanged.
  auto replace = [](std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  std::string key_id = test_support::test_policy_key_id();
  // Each row must parse to the signed values. An envelope array is ordered key id, payload,
  // signature, and the escapes stand for k, a, a space and a full stop. In the repeated-key row a
  // dummy linux-x64 entry is put ahead of the real one. If the earlier entry won, the payload
  // would differ and the signature would fail. Repeats are accepted for platform keys in the map,
  // but not for the fixed members, as the strict-form test shows.
  const std::vector<std::pair<std::string, std::string>> spellings = {
      {"object form", R"({"keyId":")" + key_id + R"(","payload":)" + payload + R"(,"signature":")" + signature + "\"}"},
      {"envelope as an array", "[\"" + key_id + "\"," + payload + ",\"" + signature + "\"]\n\t "},
      {"enumerations as objects", R"({"keyId":")" + key_id + R"(","payload":)" +
                                      replace(replace(payload, R"("channel":"stable")", R"("channel":{"stable":null})"),
                                              R"("enforcement":"required")", R"("enforcement":{"required":null})") +
                                      R"(,"signature":")" + signature + "\"}"},
      {"escaped names and texts",
       R"({"\u006beyId":")" + key_id + R"(","payload":)" +
           replace(payload, R"("releaseNotes":"Faster start.")", R"("rele\u0061seNotes":"Faster\u0020start\u002e")") +
           R"(,"signature":")" + signature + "\"}"},
      {"a repeated platform key, the later one signed",
       R"({"keyId":")" + key_id + R"(","payload":)" +
           replace(
               payload, R"("artifacts":{)",
               R"("artifacts":{"linux-x64":{"version":"9","format":"x","fileName":"y","downloadUrl":"z","sha256":"","size":0},)") +
           R"(,"signature":")" + signature + "\"}"},
  };
  for (const auto& [label, document] : spellings) {
    auto envelope = read_policy_document(document);
    ASSERT_TRUE(envelope) << label << ": " << envelope.error();
    auto verified = verify_policy(std::move(*envelope), test_update_config(), kNow);
    EXPECT_TRUE(verified) << label << ": " << (verified ? "" : verified.error());
  }
  // The web web-record written as the array of its values, in declared order.
  UpdatePolicy p = valid_payload();
  // The eight values carry no names, so their order alone gives them meaning; swapping the two
  // sequences would still parse but give another payload. The texts are inserted unescaped, which
  // works as long as the vector's web strings contain no quotes or backslashes.
  std::string web_array = "[" + std::to_string(p.web.latest_sequence) + "," + std::to_string(p.web.minimum_sequence) +
                          ",\"required\",\"" + p.web.release_id + "\",\"" + p.web.release_notes + "\",\"" +
                          p.web.download_url + "\",\"" + p.web.sha256 + "\"," + std::to_string(p.web.compressed_size) +
                          "]";
  // The six characters of "web": are skipped, so web_start is where the record's value begins.
  auto web_start = payload.find(R"("web":)") + 6;
  // Everything after web_start is dropped and one brace closes the payload. This relies on web
  // being the last member that the JSON writer emits.
  std::string with_array = payload.substr(0, web_start) + web_array + "}";
  auto envelope = read_policy_document("[\"" + key_id + "\"," + with_array + ",\"" + signature + "\"]");
  ASSERT_TRUE(envelope) << envelope.error();
  // Compares the parsed structures directly, which also covers fields that a later rule check
  // might not look at.
  EXPECT_EQ(envelope->payload, p);
}

TEST(PolicyReader, RefusesEverythingOutsideTheStrictForm) {
  std::string payload = base::json::write(valid_payload());
  // Makes a document that differs from a readable one in a single place. The key id "k" and
  // signature "s" are dummies, as the reader does not judge them. A pattern that is not found is
  // reported and then makes replace throw, so no row can test an unchanged document by mistake.
  auto doc = [&](std::string_view from, std::string_view to) {
    std::string changed = payload;
    auto at = changed.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    changed.replace(at, from.size(), to);
    return R"({"keyId":"k","payload":)" + changed + R"(,"signature":"s"})";
  };
  struct Case {
    std::string label;
    std::string document;
    bool reads;
  };
  // An empty pattern is found at position 0 and replaced by nothing, so this is the unmodified
  // payload in its envelope.
  const std::string good = doc("", "");
  // The reader limits form and type, not meaning. Schema version 0 reads although verification
  // wants another, while 256 is refused. Sizes go up to 18446744073709551615, the largest unsigned
  // 64-bit number, and one more is refused. Spellings such as 2.0, 1e2 and -0 fail even though
  // their values are whole numbers. Unknown, repeated and missing members are refused as well, and
  // an unknown one is not excused by being null.
  const Case cases[] = {
      {"valid", good, true},
      {"trailing whitespace", good + " \r\n\t", true},
      {"a second value", good + " {}", false},
      {"a stray character", good + "x", false},
      {"a leading byte order mark", "\xEF\xBB\xBF" + good, false},
      {"schemaVersion 0 reads", doc(R"("schemaVersion":2)", R"("schemaVersion":0)"), true},
      {"schemaVersion 256", doc(R"("schemaVersion":2)", R"("schemaVersion":256)"), false},
      {"schemaVersion 2.0", doc(R"("schemaVersion":2)", R"("schemaVersion":2.0)"), false},
      {"schemaVersion -1", doc(R"("schemaVersion":2)", R"("schemaVersion":-1)"), false},
      {"schemaVersion as a string", doc(R"("schemaVersion":2)", R"("schemaVersion":"2")"), false},
      {"size at the u64 maximum", doc(R"("size":104857600)", R"("size":18446744073709551615)"), true},
      {"size above the u64 maximum", doc(R"("size":104857600)", R"("size":18446744073709551616)"), false},
      {"size -0", doc(R"("size":104857600)", R"("size":-0)"), false},
      {"size 1e2", doc(R"("size":104857600)", R"("size":1e2)"), false},
      {"unknown member with null", doc(R"("schemaVersion":2)", R"("schemaVersion":2,"extra":null)"), false},
      {"unknown member in an artifact", doc(R"("size":104857600)", R"("size":104857600,"x":1)"), false},
      {"second size", doc(R"("size":104857600)", R"("size":104857600,"size":1)"), false},
      {"second shell", doc(R"("web":)", R"("shell":{},"web":)"), false},
      {"missing channel", doc(R"("channel":"stable",)", ""), false},
      {"channel object", doc(R"("channel":"stable")", R"("channel":{"stable":null})"), true},
      {"channel object with 1", doc(R"("channel":"stable")", R"("channel":{"stable":1})"), false},
      {"channel empty object", doc(R"("channel":"stable")", R"("channel":{})"), false},
      {"channel in another case", doc(R"("channel":"stable")", R"("channel":{"Stable":null})"), false},
      {"channel null", doc(R"("channel":"stable")", R"("channel":null)"), false},
      {"channel two members", doc(R"("channel":"stable")", R"("channel":{"stable":null,"internal":null})"), false},
      {"empty revoked list", doc(R"("revokedVersions":["0.2.1","0.2.2"])", R"("revokedVersions":[])"), true},
      {"revoked number", doc(R"("revokedVersions":["0.2.1","0.2.2"])", R"("revokedVersions":[1])"), false},
      {"artifacts as an array", doc(R"("artifacts":{)", R"("artifacts":[{)"), false},
      {"text null", doc(R"("releaseNotes":"Faster start.")", R"("releaseNotes":null)"), false},
      {"text invalid UTF-8", doc(R"("releaseNotes":"Faster start.")", "\"releaseNotes\":\"\xC3\""), false},
      {"text lone surrogate", doc(R"("releaseNotes":"Faster start.")", R"("releaseNotes":"\ud800")"), false},
      {"envelope array of two", R"(["k",)" + payload + "]", false},
      {"envelope array of four", R"(["k",)" + payload + R"(,"s","x"])", false},
      {"KeyId in another case", R"({"KeyId":"k","payload":)" + payload + R"(,"signature":"s"})", false},
      {"second keyId", R"({"keyId":"k","keyId":"k","payload":)" + payload + R"(,"signature":"s"})", false},
  };
  for (const auto& c : cases) {
    auto read = read_policy_document(c.document);
    // A row can also fail because a bad document was read, and then there is no error to print.
    // The condition avoids asking a successful result for its error.
    EXPECT_EQ(read.has_value(), c.reads) << c.label << (read ? "" : ": " + read.error());
  }
}

TEST(PolicyCanonicalForm, WritesLargeNumbersAsDigitsAndRefusesInvalidText) {
  UpdatePolicy p = valid_payload();
  // This value is far above 2^53, so passing it through a double would round it. The search below
  // finds it only if all twenty digits survive.
  p.shell.artifacts.at("linux-x64").size = 18446744073709551615u;
  auto canonical = canonical_payload(p);
  ASSERT_TRUE(canonical);
  // The comma in the pattern marks the end of the number, so extra digits, a fraction or an
  // exponent would not match.
  EXPECT_NE(canonical->find(R"("size":18446744073709551615,)"), std::string::npos);
  // The byte FF cannot occur in UTF-8. Canonicalisation must fail instead of substituting a
  // character, because otherwise two different texts could give the same signed bytes.
  p.web.release_notes = "\xFF";
  EXPECT_FALSE(canonical_payload(p));
}

// verify_policy over correctly signed payloads, one rule broken each.
TEST(PolicyVerification, EachRuleFailsWithItsText) {
  UpdateConfig config = test_update_config();
  using Edit = std::function<void(UpdatePolicy&)>;
  // The reference return type is needed: without it the lambda would return a copy, and the edits
  // in the table would leave the policy untouched.
  auto artifact = [](UpdatePolicy& p) -> ShellArtifact& { return p.shell.artifacts.at("linux-x64"); };
  // Changes the id and the URL together, so a bad id is reported for its own sake and not as a URL
  // that belongs to another release.
  auto web_url = [](UpdatePolicy& p, std::string id) {
    p.web.release_id = id;
    p.web.download_url = "https://updates.example.test/releases/web/" + id + "/bundle.zip";
  };
  struct Case {
    std::string label;
    Edit edit;
    std::string error;  // empty: passes
  };
  // Limits are tested on both sides. The artifact size may reach 536870912 (512 * 1024 * 1024) and
  // the web bundle 67108864 (64 * 1024 * 1024); one byte more or a size of 0 is refused. The
  // overlong file name is 173 letters plus the 9 characters of ".AppImage", 182 bytes in all.
  // Where a row expects an error, the rest of the payload should stay valid, or another rule may
  // answer first.
  const std::vector<Case> cases = {
      {"valid", [](UpdatePolicy&) {}, ""},
      {"schema 1", [](UpdatePolicy& p) { p.schema_version = 1; }, "unsupported update policy schema"},
      {"internal channel", [](UpdatePolicy& p) { p.channel = UpdateChannel::internal; },
       "update policy channel does not match this build"},
      {"issuedAt without milliseconds", [](UpdatePolicy& p) { p.issued_at = "2026-12-01T00:00:00Z"; },
       "update timestamp is not canonical UTC milliseconds"},
      {"issuedAt +00:00", [](UpdatePolicy& p) { p.issued_at = "2026-12-01T00:00:00.000+00:00"; },
       "update timestamp is not canonical UTC milliseconds"},
      {"issuedAt with a space", [](UpdatePolicy& p) { p.issued_at = "2026-12-01 00:00:00.000Z"; },
       "update timestamp is not canonical UTC milliseconds"},
      {"30 February", [](UpdatePolicy& p) { p.expires_at = "2027-02-30T00:00:00.000Z"; },
       "update timestamp is invalid"},
      {"expiry equal to issue", [](UpdatePolicy& p) { p.expires_at = p.issued_at; },
       "update policy expiry must follow issue time"},
      {"latest 1.2", [](UpdatePolicy& p) { p.shell.latest_version = "1.2"; }, "invalid semantic version: 1.2"},
      {"minimum 01.2.3", [](UpdatePolicy& p) { p.shell.minimum_version = "01.2.3"; },
       "invalid semantic version: 01.2.3"},
      {"minimum v1.2.3", [](UpdatePolicy& p) { p.shell.minimum_version = "v1.2.3"; },
       "invalid semantic version: v1.2.3"},
      {"minimum 0.1.0-beta", [](UpdatePolicy& p) { p.shell.minimum_version = "0.1.0-beta"; },
       "desktop shell version must be canonical x.y.z: 0.1.0-beta"},
      {"minimum 0.1.0+build", [](UpdatePolicy& p) { p.shell.minimum_version = "0.1.0+build"; },
       "desktop shell version must be canonical x.y.z: 0.1.0+build"},
      {"minimum above latest", [](UpdatePolicy& p) { p.shell.minimum_version = "0.3.0"; },
       "latest shell version is below the supported minimum"},
      {"latest equal to minimum", [](UpdatePolicy& p) { p.shell.minimum_version = "0.2.4"; }, ""},
      {"1000 revoked",
       [](UpdatePolicy& p) {
         p.shell.revoked_versions.clear();
         // Gives 0.0.0 to 0.0.999, exactly 1000 distinct entries. None repeats and none equals the
         // latest 0.2.4, so the count is the only limit touched.
         for (int i = 0; i < 1000; ++i) p.shell.revoked_versions.push_back("0.0." + std::to_string(i));
       },
       ""},
      {"1001 revoked",
       [](UpdatePolicy& p) {
         p.shell.revoked_versions.clear();
         // One entry more, up to 0.0.1000. They are still distinct, so the error must come from
         // the count and not from the duplicate check.
         for (int i = 0; i < 1001; ++i) p.shell.revoked_versions.push_back("0.0." + std::to_string(i));
       },
       "too many revoked Shell versions"},
      {"repeated revoked",
       [](UpdatePolicy& p) {
         p.shell.revoked_versions = {"0.2.1", "0.2.1"};
       },
       "revoked shell versions contain duplicates"},
      {"invalid entry before a repeat",
       [](UpdatePolicy& p) {
         // Both faults are in one list. The expected text names "x", so the malformed entry is
         // reported ahead of the repeat that follows it.
         p.shell.revoked_versions = {"0.2.1", "x", "0.2.1"};
       },
       "invalid semantic version: x"},
      {"latest revoked", [](UpdatePolicy& p) { p.shell.revoked_versions = {"0.2.4"}; },
       "latest shell version cannot be revoked"},
      {"web latest below minimum", [](UpdatePolicy& p) { p.web.minimum_sequence = 43; },
       "latest web sequence is below the supported minimum"},
      {"a fourth platform", [&](UpdatePolicy& p) { p.shell.artifacts["freebsd-x64"] = artifact(p); },
       "update policy must contain every supported shell artifact"},
      {"no win32-x64", [](UpdatePolicy& p) { p.shell.artifacts.erase("win32-x64"); },
       "update policy must contain every supported shell artifact"},
      {"artifact version", [&](UpdatePolicy& p) { artifact(p).version = "0.2.3"; },
       "Shell artifact version does not match latest Shell"},
      {"lower-case .appimage", [&](UpdatePolicy& p) { artifact(p).file_name = "Norvelta-0.2.4-x86_64.appimage"; },
       "Shell artifact format does not match its platform"},
      {"format dmg on linux", [&](UpdatePolicy& p) { artifact(p).format = "dmg"; },
       "Shell artifact format does not match its platform"},
      {"file name of 182 bytes", [&](UpdatePolicy& p) { artifact(p).file_name = std::string(173, 'a') + ".AppImage"; },
       "Shell artifact file name is invalid"},
      {"file name starting with a dot", [&](UpdatePolicy& p) { artifact(p).file_name = ".x.AppImage"; },
       "Shell artifact file name is invalid"},
      {"file name with a slash", [&](UpdatePolicy& p) { artifact(p).file_name = "a/b.AppImage"; },
       "Shell artifact file name is invalid"},
      {"artifact URL not a URL", [&](UpdatePolicy& p) { artifact(p).download_url = "::"; },
       "Shell artifact URL is invalid"},
      {"artifact URL over http",
       [&](UpdatePolicy& p) {
         artifact(p).download_url = "http://updates.example.test/releases/linux/v0.2.4/Norvelta-0.2.4-x86_64.AppImage";
       },
       "update URL must be HTTPS without credentials or fragments"},
      {"artifact URL with an upper-case host is normalised",
       [&](UpdatePolicy& p) {
         // Compare this with the web URL rows below: an upper-case host is accepted for a shell
         // artifact but refused for the web bundle.
         artifact(p).download_url = "https://UPDATES.example.test/releases/linux/v0.2.4/Norvelta-0.2.4-x86_64.AppImage";
       },
       ""},
      {"artifact URL other file",
       [&](UpdatePolicy& p) {
         // The directory is still right for version 0.2.4, so only the comparison with the
         // policy's file name can refuse this URL.
         artifact(p).download_url = "https://updates.example.test/releases/linux/v0.2.4/other.AppImage";
       },
       "Shell artifact URL file name does not match policy"},
      {"artifact URL wrong os word",
       [&](UpdatePolicy& p) {
         // The file name matches, so the check of the directory part has to catch the misspelled
         // "linx". Its message speaks of the version, although the platform word is what differs.
         artifact(p).download_url = "https://updates.example.test/releases/linx/v0.2.4/Norvelta-0.2.4-x86_64.AppImage";
       },
       "Shell artifact URL version does not match policy"},
      {"artifact sha256 upper case", [&](UpdatePolicy& p) { artifact(p).sha256 = std::string(64, 'A'); },
       "artifact SHA-256 is invalid"},
      {"artifact size 536870912", [&](UpdatePolicy& p) { artifact(p).size = 536870912; }, ""},
      {"artifact size 536870913", [&](UpdatePolicy& p) { artifact(p).size = 536870913; },
       "Shell artifact size is outside the allowed range"},
      {"artifact size 0", [&](UpdatePolicy& p) { artifact(p).size = 0; },
       "Shell artifact size is outside the allowed range"},
      {"notes of 20000 bytes",
       [](UpdatePolicy& p) {
         p.web.release_notes.clear();
         // Each added character takes two bytes in UTF-8, so 10000 of them make 20000 bytes. The
         // limit counts bytes, not characters; the next row goes one byte over it, using the shell
         // notes.
         for (int i = 0; i < 10000; ++i) p.web.release_notes += "\xC3\xA9";
       },
       ""},
      {"notes of 20001 bytes", [](UpdatePolicy& p) { p.shell.release_notes = std::string(20001, 'a'); },
       "update release notes are too large"},
      {"release id web-0-abcdef0", [&](UpdatePolicy& p) { web_url(p, "web-0-abcdef0"); }, "web release id is invalid"},
      {"release id of 6 hex digits", [&](UpdatePolicy& p) { web_url(p, "web-42-abcdef"); },
       "web release id is invalid"},
      {"release id upper case", [&](UpdatePolicy& p) { web_url(p, "web-42-ABCDEF0"); }, "web release id is invalid"},
      {"release id web-042-abcdef0", [&](UpdatePolicy& p) { web_url(p, "web-042-abcdef0"); }, ""},
      {"release id web-+42-abcdef0", [&](UpdatePolicy& p) { web_url(p, "web-+42-abcdef0"); }, ""},
      {"release id and sequence differ", [&](UpdatePolicy& p) { web_url(p, "web-43-abcdef0"); },
       "web release id and sequence do not match"},
      {"sequence 2^53",
       [&](UpdatePolicy& p) {
         // This is 2^53, where doubles stop representing every whole number. The id carries the
         // same number as the sequence, yet the pair is refused with the mismatch text.
         p.web.latest_sequence = 9007199254740992u;
         web_url(p, "web-9007199254740992-abcdef0");
       },
       "web release id and sequence do not match"},
      {"minimum sequence 0", [](UpdatePolicy& p) { p.web.minimum_sequence = 0; },
       "latest Web sequence is below the supported minimum"},
      {"web URL upper-case host",
       [](UpdatePolicy& p) {
         // The web URL has to be written in its normalised form already, so a host that differs
         // only in case is refused. The port row further down follows the same line: 443 is the
         // HTTPS default, but spelling it out is an error. A query string, in contrast, passes.
         p.web.download_url = "https://UPDATES.example.test/releases/web/web-42-abcdef0/bundle.zip";
       },
       "update URL must be HTTPS without credentials or fragments"},
      {"web URL with a query", [](UpdatePolicy& p) { p.web.download_url += "?token=1"; }, ""},
      {"web URL ending in #", [](UpdatePolicy& p) { p.web.download_url += "#"; },
       "update URL must be HTTPS without credentials or fragments"},
      {"web URL with a user",
       [](UpdatePolicy& p) {
         p.web.download_url = "https://u@updates.example.test/releases/web/web-42-abcdef0/bundle.zip";
       },
       "update URL must be HTTPS without credentials or fragments"},
      {"web URL port 443",
       [](UpdatePolicy& p) {
         p.web.download_url = "https://updates.example.test:443/releases/web/web-42-abcdef0/bundle.zip";
       },
       "update URL must be HTTPS without credentials or fragments"},
      {"web URL not a URL", [](UpdatePolicy& p) { p.web.download_url = "https://"; }, "update URL is invalid"},
      {"web URL of another release",
       [](UpdatePolicy& p) {
         // The URL is well formed and on the right host but names web-41, while the policy's
         // release is web-42.
         p.web.download_url = "https://updates.example.test/releases/web/web-41-abcdef0/bundle.zip";
       },
       "web bundle URL does not match its release"},
      {"web sha256 short", [](UpdatePolicy& p) { p.web.sha256 = "abc"; }, "artifact SHA-256 is invalid"},
      {"compressed size 67108864", [](UpdatePolicy& p) { p.web.compressed_size = 67108864; }, ""},
      {"compressed size 67108865", [](UpdatePolicy& p) { p.web.compressed_size = 67108865; },
       "web bundle size is outside the allowed range"},
      {"compressed size 0", [](UpdatePolicy& p) { p.web.compressed_size = 0; },
       "web bundle size is outside the allowed range"},
  };
  for (const auto& c : cases) {
    UpdatePolicy p = valid_payload();
    c.edit(p);
    // The payload is signed after the edit, so key and signature checks pass and the content rule
    // alone can refuse it.
    auto verified = verify_policy(signed_envelope(p), config, kNow);
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << c.label << ": " << (verified ? "" : verified.error());
    } else {
      // An unexpected pass becomes the word "passed", which matches no error text, so the row
      // fails readably and error() is not called on a success.
      EXPECT_EQ(verified ? "passed" : verified.error(), c.error) << c.label;
    }
  }
}

// The cases pin the order: key id, base64 form, decoded length, signature, and only then the
// content rules. A failure in an earlier step must hide those in later ones.
TEST(PolicyVerification, KeySignatureAndClockAreCheckedInOrder) {
  UpdateConfig config = test_update_config();
  UpdatePolicy p = valid_payload();
  // Signs first and edits afterwards, the reverse of the rule table above. A payload change
  // therefore leaves the signature stale, while a key id or signature change affects the envelope
  // alone.
  auto with = [&](std::function<void(PolicyEnvelope&)> edit, UtcMillis now = kNow) {
    PolicyEnvelope envelope = signed_envelope(p);
    edit(envelope);
    auto verified = verify_policy(std::move(envelope), config, now);
    return verified ? std::string("passed") : verified.error();
  };
  std::string good = signed_envelope(p).signature;
  EXPECT_EQ(with([](PolicyEnvelope& e) { e.key_id += "x"; }), "update policy uses an unknown signing key");
  // The key id is refused before a broken signature is looked at.
  EXPECT_EQ(with([](PolicyEnvelope& e) {
              e.key_id = "other";
              e.signature = "!";
            }),
            "update policy uses an unknown signing key");
  // A 64-byte signature takes 88 base64 characters, the last two being padding. Cutting it to 86
  // removes just the padding, which must not be optional.
  EXPECT_EQ(with([&](PolicyEnvelope& e) { e.signature = good.substr(0, 86); }),
            "update policy signature is invalid base64");
  // Puts a line break in the middle of otherwise correct base64, so a decoder that skips
  // whitespace would wrongly let it through.
  EXPECT_EQ(with([&](PolicyEnvelope& e) { e.signature = good.substr(0, 44) + "\n" + good.substr(44); }),
            "update policy signature is invalid base64");
  std::string url_safe = good;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // A signature without + or / has no different URL-safe spelling. It would then still verify, so
  // the check is skipped in that case.
  if (url_safe != good) {
    EXPECT_EQ(with([&](PolicyEnvelope& e) { e.signature = url_safe; }), "update policy signature is invalid base64");
  }
  EXPECT_EQ(with([](PolicyEnvelope& e) { e.signature = base::encode_base64(std::string(63, 'a')); }),
            "update policy signature length is invalid");
  // 65 bytes encode to 88 characters, as many as 64 bytes do. The length must therefore be checked
  // after decoding; the text length would not tell them apart.
  EXPECT_EQ(with([](PolicyEnvelope& e) { e.signature = base::encode_base64(std::string(65, 'a')); }),
            "update policy signature length is invalid");
  // Any change to the signed content breaks the signature, before the
  // changed value itself is validated.
  EXPECT_EQ(with([](PolicyEnvelope& e) { e.payload.web.release_notes += "."; }), "update policy signature is invalid");
  EXPECT_EQ(with([](PolicyEnvelope& e) { e.payload.web.compressed_size += 1; }), "update policy signature is invalid");
  // Swaps 0.2.1 and 0.2.2. The set of revoked versions stays the same, but the list order is part
  // of what was signed.
  EXPECT_EQ(with([](PolicyEnvelope& e) {
              std::swap(e.payload.shell.revoked_versions[0], e.payload.shell.revoked_versions[1]);
            }),
            "update policy signature is invalid");
  // Schema 7 is unsupported as well, but the signature error has to win, so unsigned content is
  // not judged by the rules.
  EXPECT_EQ(with([](PolicyEnvelope& e) { e.payload.schema_version = 7; }), "update policy signature is invalid");

  // issuedAt 2026-12-01T00:00:00.000Z, expiresAt 2027-01-01T00:00:00.000Z.
  auto none = [](PolicyEnvelope&) {};
  // An issue time up to five minutes ahead of the local clock is tolerated. Exactly five minutes
  // passes, and one millisecond more, on the next line, is refused.
  EXPECT_EQ(with(none, at("2026-11-30T23:55:00.000Z")), "passed");
  EXPECT_EQ(with(none, at("2026-11-30T23:54:59.999Z")), "update policy was issued in the future");
  EXPECT_EQ(with(none, at("2026-12-31T23:59:59.999Z")), "passed");
  // The expiry instant itself already counts as expired. The millisecond before it passes, and
  // there is no tolerance as there is for the issue time.
  EXPECT_EQ(with(none, at("2027-01-01T00:00:00.000Z")), "update policy has expired");
}

TEST(PolicyRules, UpdateConfigurationFromItsSettings) {
  std::string key = test_support::test_policy_public_key();
  std::string id = test_support::test_policy_key_id();
  // An RSA key's SPKI: valid DER, wrong algorithm.
  const std::string rsa =
      "MFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBALRiMLAh9iimur8VA7qVvdqxevEuUkW4K+2KdMXmnQbG9Aa7k7eBjK1S+0LYmVjPKlJGNXHDGuy5Fw"
      "/d7rjVJ0BLB+ubPK8CAwEAAQ==";
  struct Case {
    std::string origin, key_id, key, error;
  };
  // A bare origin is accepted with or without the final slash, while a path or a query is refused.
  // An Ed25519 key in SPKI form is 44 bytes, or 60 base64 characters, so cutting it to 59 breaks
  // the base64 itself. The "not der" row is proper base64 and fails only when its bytes are read
  // as a key.
  const Case cases[] = {
      {"https://updates.example.test/", id, key, ""},
      {"https://updates.example.test", id, key, ""},
      {"not a url", id, key, "compiled update base URL is invalid"},
      {"http://updates.example.test/", id, key, "update URL must be HTTPS without credentials or fragments"},
      {"https://updates.example.test/v2/", id, key, "compiled update base URL must be an HTTPS origin"},
      {"https://updates.example.test/?q", id, key, "compiled update base URL must be an HTTPS origin"},
      {"https://updates.example.test/", "Key-1", key, "compiled update key id is invalid"},
      {"https://updates.example.test/", id, key.substr(0, 59), "compiled update public key is invalid base64"},
      {"https://updates.example.test/", id, rsa, "compiled update public key is not Ed25519 SPKI DER"},
      {"https://updates.example.test/", id, base::encode_base64("not der"),
       "compiled update public key is not Ed25519 SPKI DER"},
  };
  for (const auto& c : cases) {
    auto config = UpdateConfig::from_settings(c.origin, c.key_id, c.key);
    // Success is turned into an empty string, so one comparison covers both the accepted and the
    // refused settings.
    EXPECT_EQ(config ? std::string() : config.error(), c.error) << c.origin << " " << c.key_id;
  }
  // This build's own settings (updates are off unless an origin is set).
  EXPECT_TRUE(UpdateConfig::compiled());
}

TEST(PolicyRules, TimestampsAndTheCurrentTimeAsText) {
  using namespace std::chrono;
  // 2024 is a leap year, so 29 February exists. The count is in milliseconds since 1970 and lies
  // one below 1709251200000, the start of 1 March.
  EXPECT_EQ(parse_timestamp("2024-02-29T23:59:59.999Z")->time_since_epoch().count(), 1709251199999);
  // The text has the right shape but 2023 has no such day, so the error is "invalid". The
  // lower-case z below breaks the shape and gets the other message.
  EXPECT_EQ(parse_timestamp("2023-02-29T00:00:00.000Z").error(), "update timestamp is invalid");
  EXPECT_EQ(parse_timestamp("2023-01-01T24:00:00.000Z").error(), "update timestamp is invalid");
  EXPECT_EQ(parse_timestamp("2023-01-01T00:00:00.000z").error(), "update timestamp is not canonical UTC milliseconds");
  auto t = sys_days(year(2026) / 12 / 17) + hours(3) + minutes(4) + seconds(5);
  EXPECT_EQ(utc_string(t), "2026-12-17T03:04:05Z");
  // Trailing zeros of the fraction are dropped, so 120 milliseconds become .12 and a whole second
  // has no fraction at all. This text is not the fixed three-digit form that parse_timestamp
  // demands, so the two functions are not inverses.
  EXPECT_EQ(utc_string(t + milliseconds(120)), "2026-12-17T03:04:05.12Z");
  EXPECT_EQ(utc_string(t + nanoseconds(1)), "2026-12-17T03:04:05.000000001Z");
  std::string now = now_utc_string();
  // Twenty characters is the length without a fraction, as in 2026-12-17T03:04:05Z. Only the shape
  // is tested, because the fraction's length varies with the moment of the call.
  EXPECT_TRUE(now.size() >= 20 && now.back() == 'Z' && now[10] == 'T') << now;
}

TEST(PolicyRules, SemanticVersions) {
  EXPECT_EQ(*parse_semver("0.2.3"), (SemVer{0, 2, 3}));
  // Each part may use the full unsigned 64-bit range. A lone 0 is allowed, whereas a leading zero
  // as in 01 is refused below.
  EXPECT_EQ(*parse_semver("18446744073709551615.0.10"), (SemVer{18446744073709551615u, 0, 10}));
  EXPECT_LT(*parse_semver("0.10.0"), *parse_semver("1.0.0"));
  // Parts compare as numbers: 2 is less than 10, although as text "0.2.9" would sort after
  // "0.10.0".
  EXPECT_LT(*parse_semver("0.2.9"), *parse_semver("0.10.0"));
  // Besides wrong shapes, the list holds a first part one above the 64-bit maximum and suffixes
  // that semantic versioning forbids: an empty one, an empty identifier between dots, and the
  // numeric identifier 01 with its leading zero.
  for (std::string bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "v1.2.3", " 1.2.3", "1.2.3 ", "1..3",
                          "18446744073709551616.0.0", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b", "1.2.-3"}) {
    EXPECT_EQ(parse_semver(bad).error(), "invalid semantic version: " + bad);
  }
  // These are valid semantic versions, so they get the second message, which asks for plain x.y.z.
  // In 1.2.3-0a the leading zero is allowed because the identifier is not purely numeric, unlike
  // 01 above.
  for (std::string special : {"1.2.3-beta", "1.2.3+build", "1.2.3-rc.1+b.2", "1.2.3-0a"}) {
    EXPECT_EQ(parse_semver(special).error(), "desktop shell version must be canonical x.y.z: " + special);
  }
}

}  // namespace
}  // namespace norvelta::desktop_update
