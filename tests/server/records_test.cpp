/*
 * Feeds literal JSON to the record readers and compares what they accept, the values they yield
 * and the exact text the writers produce. Two builders make a valid package or download body with
 * replaceable parts, so that a table row can differ from a valid body in one place. Reading checks
 * shape and types only; the last test carries a package with a real digest and real encoding
 * through writing, reading and the separate validation step.
 */
#include "server/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/base64.h"
#include "skills/package.h"

namespace norvelta::server {
namespace {

// The target is raw JSON with its own quotes, so a row can also pass null. Extra text lands after
// the files list and has to begin with a comma. The file data is not Base64 and the digest is just
// "x", so a body that reads well shows that neither is examined at this stage.
std::string package(std::string_view target = "\"agents\"", std::string_view extra = "") {
  return R"({"slug":"pdf","name":"pdf","description":"d","version":"1","installTarget":)" + std::string(target) +
         R"(,"sha256":"x","files":[{"path":"SKILL.md","dataBase64":"not base64!"}])" + std::string(extra) + "}";
}

// The revision is inserted as raw JSON, which lets rows try "3" in quotes, 1.0 or 1e400. The
// expiry argument replaces the whole member, comma included, so an empty argument leaves expiresAt
// out.
std::string download(std::string_view revision = "3", std::string_view expires = R"(,"expiresAt":"soon")") {
  return R"({"name":"pdf","description":"d","installTarget":"claude","sha256":"ab","revision":)" +
         std::string(revision) + R"(,"url":"/api/v1/delivery/packages/ab?token=t")" + std::string(expires) + "}";
}

// Wraps readers of different record types in one function type, so they fit a single table column.
// T is deduced from the function pointer, and only success or failure is kept.
template <class T>
std::function<bool(std::string_view)> reads(Result<T> (*reader)(std::string_view)) {
  return [reader](std::string_view bytes) { return reader(bytes).has_value(); };
}

TEST(Records, ReadingRules) {
  // The label identifies a failing row, since a body may hold thousands of brackets.
  struct Case {
    std::string label;
    std::function<bool(std::string_view)> reader;
    std::string body;
    bool valid;
  };
  auto remote = reads(read_remote_package);
  auto pkg_download = reads(read_package_download);
  auto stored = reads(read_stored_download);
  auto status = reads(read_server_status);
  auto profile = reads(read_user_profile);
  // Revisions are whole unsigned 64-bit numbers: 18446744073709551615, which is 2^64-1, passes and
  // one more is refused, as is 1.0 despite its whole value. 1e400 is harmless in a skipped member
  // but refused as a revision. A listed key given twice is refused, here by adding a second files
  // list to the default one. Revision 0 and a blank expiry pass the reader; delivery_package is
  // what turns them down later.
  const Case cases[] = {
      {"package", remote, package(), true},
      {"package with an extra key", remote, package("\"agents\"", R"(,"downloads":12)"), true},
      // Unlisted members are skipped whatever they hold.
      {"package with an extra number beyond a double", remote, package("\"agents\"", R"(,"score":1e400)"), true},
      {"package with an extra member nested deeply", remote,
       package("\"agents\"", ",\"meta\":" + std::string(3000, '[') + std::string(3000, ']')), true},
      {"download with revision beyond a double", pkg_download, download("1e400"), false},
      {"package for each target", remote, package("\"workbuddy\""), true},
      {"package target in another case", remote, package("\"Claude\""), false},
      {"package target unknown", remote, package("\"cursor\""), false},
      {"package target null", remote, package("null"), false},
      {"package files twice", remote, package("\"agents\"", R"(,"files":[])"), false},
      {"package file path null", remote,
       R"({"slug":"a","name":"a","description":"d","version":"1","installTarget":"agents","sha256":"x","files":[{"path":null,"dataBase64":""}]})",
       false},
      {"package without files", remote,
       R"({"slug":"a","name":"a","description":"d","version":"1","installTarget":"agents","sha256":"x"})", false},
      {"package with trailing text", remote, package() + "\n{}", false},
      {"download", pkg_download, download(), true},
      {"download with revision 0 and a blank expiry", pkg_download, download("0", R"(,"expiresAt":"   ")"), true},
      {"download without expiresAt", pkg_download, download("3", ""), false},
      {"download with revision as a string", pkg_download, download("\"3\""), false},
      {"download with revision -1", pkg_download, download("-1"), false},
      {"download with revision 1.0", pkg_download, download("1.0"), false},
      {"download with revision 2^64", pkg_download, download("18446744073709551616"), false},
      {"download with the largest revision", pkg_download, download("18446744073709551615"), true},
      {"stored", stored, R"({"sha256":"ab","files":[]})", true},
      {"stored with sha256 twice", stored, R"({"sha256":"ab","files":[],"sha256":"ab"})", false},
      {"status with extra keys", status, R"({"status":"ok","service":"cloud","version":"9"})", true},
      {"status with empty texts", status, R"({"status":"","service":""})", true},
      {"status without service", status, R"({"status":"ok"})", false},
      {"status with a numeric status", status, R"({"status":1,"service":"cloud"})", false},
      {"empty body", status, "", false},
      {"profile", profile, R"({"userId":"u","email":"e","displayName":"D"})", true},
      {"profile without displayName", profile, R"({"userId":"u","email":"e"})", true},
      {"profile with email null", profile, R"({"userId":"u","email":null})", false},
      {"profile with userId twice", profile, R"({"userId":"u","email":"e","userId":"v"})", false},
      {"profile with displayName a number", profile, R"({"userId":"u","email":"e","displayName":5})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reader(c.body), c.valid) << c.label;
}

TEST(Records, ReadsTheValuesOfEachRecord) {
  // The ASSERT on the result has to come before any field is used, since a refused body leaves no
  // record to look into.
  auto remote = read_remote_package(package("\"codebuddy\""));
  ASSERT_TRUE(remote) << remote.error();
  EXPECT_EQ(remote->install_target, InstallTarget::codebuddy);
  ASSERT_EQ(remote->files.size(), 1u);
  EXPECT_EQ(remote->files[0].path, "SKILL.md");
  EXPECT_EQ(remote->files[0].data_base64, "not base64!");  // only a text here

  // The largest revision must arrive exactly. A double can't hold 18446744073709551615 and would
  // round it to 18446744073709551616, so equality here shows that the number isn't read through
  // floating point.
  auto parsed = read_package_download(download("18446744073709551615"));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->revision, 18446744073709551615u);
  EXPECT_EQ(parsed->install_target, InstallTarget::claude);
  EXPECT_EQ(parsed->url, "/api/v1/delivery/packages/ab?token=t");
  // The expiry stays the text that was sent; "soon" is not a time and is still kept.
  EXPECT_EQ(parsed->expires_at, "soon");

  // Joins two answers into one package: the name and install target come from the download record,
  // the files from the stored document. Both carry the digest "ab", so the check on sha256 holds
  // whichever one supplies it.
  auto delivered = delivered_package(*parsed, StoredDownload{"ab", {{"SKILL.md", "eA=="}}});
  EXPECT_EQ(delivered.name, "pdf");
  EXPECT_EQ(delivered.sha256, "ab");
  EXPECT_EQ(delivered.install_target, InstallTarget::claude);
  ASSERT_EQ(delivered.files.size(), 1u);
}

TEST(Records, WritesOnlyDeclaredKeysInOrder) {
  // The keys arrive in reverse with an extra version, so the expected text proves both the fixed
  // order and the dropping of unlisted members.
  auto status = read_server_status(R"({"version":"9","service":"cloud","status":"ok"})");
  ASSERT_TRUE(status);
  EXPECT_EQ(write_server_status(*status), R"({"status":"ok","service":"cloud"})");

  // A null displayName is read like an absent one and is written as null again.
  auto without = read_user_profile(R"({"email":"e@x","userId":"u","displayName":null,"role":"admin"})");
  ASSERT_TRUE(without);
  EXPECT_EQ(write_user_profile(*without), R"({"userId":"u","email":"e@x","displayName":null})");
  EXPECT_EQ(write_user_profile({"u", "e", "Zoë \"Z\""}), R"({"userId":"u","email":"e","displayName":"Zoë \"Z\""})");

  // The line break in the description is a real one, while the expected raw string holds a
  // backslash and an n, which is how JSON must spell it.
  UploadSkill upload{"pdf", "Reads\nPDFs", InstallTarget::claude, {{"SKILL.md", "LS0t"}}, "0a"};
  EXPECT_EQ(write_upload_skill(upload), R"({"name":"pdf","description":"Reads\nPDFs","installTarget":"claude",)"
                                        R"("files":[{"path":"SKILL.md","dataBase64":"LS0t"}],"sha256":"0a"})");
}

// A package document read by the record reader passes the package
// validation end to end.
TEST(Records, ReadPackageValidates) {
  // The front matter uses the same name, pdf, as the slug and name of the package built below.
  std::vector<skills::DecodedFile> files = {{"SKILL.md", "---\nname: pdf\ndescription: d\n---\n"}, {"a/b.txt", "x"}};
  // The digest is computed from the decoded files, not their Base64 form. It is wrapped in a space
  // and a line break on purpose: validation has to accept it all the same.
  skills::RemotePackage built{"pdf",
                              "pdf",
                              "Reads PDFs",
                              "1.0.0",
                              InstallTarget::claude,
                              " " + skills::package_hash(files) + "\n",
                              skills::encode_package_files(files)};
  auto read_back = read_remote_package(base::json::write(built));
  ASSERT_TRUE(read_back) << read_back.error();
  // The record is moved into the validation, so from here on only the validated package may be
  // used.
  auto validated = skills::validate_remote_package(std::move(*read_back), "pdf");
  ASSERT_TRUE(validated) << validated.error();
  EXPECT_EQ(validated->install_target, InstallTarget::claude);
  EXPECT_EQ(validated->files.size(), 2u);
}

}  // namespace
}  // namespace norvelta::server
