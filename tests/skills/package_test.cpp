// The package form: path rules, order, digest, validation of received
// packages and collection of skill folders, each against small fixtures.
#include "skills/package.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "base/base64.h"
#include "base/fs.h"
#include "skills/front_matter.h"
#include "skills/install.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace norvelta::skills {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

using test_support::write_file;

// A success reads as "ok", so a check that expected an error text fails with a readable difference
// instead of asking a successful result for its error.
std::string error_of(const Status& status) { return status ? std::string("ok") : status.error().text(); }

TEST(PackagePath, Rules) {
  // The near misses matter most here: com0 and lpt10 fall outside the reserved digits 1 to 9,
  // while console.md and xcon merely contain a reserved name. The DEL character and multi-byte
  // UTF-8 names pass too.
  const char* passing[] = {"a/b.md",
                           ".hidden",
                           "docs/read me.txt",
                           "a b/c",
                           "SKILL.md",
                           "com0",
                           "lpt10",
                           "console.md",
                           "xcon",
                           "\x7f",
                           "caf\xc3\xa9/\xf0\x9f\x98\x80.md"};
  for (const char* path : passing) EXPECT_TRUE(validate_relative_path(path).has_value()) << path;

  // A reserved name is refused in any letter case, in a folder position and with one or more
  // extensions: lpt1.tar.gz fails because of what stands before its first dot. The string with a
  // zero byte needs its explicit length 3, since a plain literal would end at the zero and become
  // the valid path "a".
  std::vector<std::string> failing = {"",
                                      "/a",
                                      "a\\b",
                                      "a//b",
                                      "a/",
                                      "./a",
                                      "a/../b",
                                      "a/b.",
                                      "a/b ",
                                      "x:y",
                                      "a?b",
                                      "a\"b",
                                      "a*b",
                                      "a<b",
                                      "a>b",
                                      "a|b",
                                      std::string("a\tb"),
                                      std::string("a\0b", 3),
                                      "con",
                                      "con.txt",
                                      "Aux.md",
                                      "lpt1.tar.gz",
                                      "docs/nul/x.md",
                                      "COM9",
                                      "..",
                                      "."};
  // 1025 bytes in one component break the path limit and the component limit together; the 256
  // bytes on the next line break just the component limit of 255.
  failing.push_back(std::string(1025, 'a'));
  failing.push_back(std::string(256, 'a'));
  for (const auto& path : failing) {
    // The error repeats the refused path unchanged, including a tab or a zero byte, so both sides
    // have to be compared as whole strings and not as C strings.
    EXPECT_EQ(error_of(validate_relative_path(path)), "server package path is unsafe: " + path) << path;
  }
  // Limits are in bytes and inclusive.
  std::string long_path = std::string(255, 'a') + "/" + std::string(255, 'b') + "/" + std::string(255, 'c') + "/" +
                          std::string(256, 'd').substr(0, 255);
  // Four components of 255 bytes and three slashes make 1023 bytes, so every component is at its
  // limit while the path is still one byte under its own.
  ASSERT_LE(long_path.size(), 1024u);
  EXPECT_TRUE(validate_relative_path(long_path).has_value());
  std::string exactly_1024 = std::string(255, 'a') + "/" + std::string(255, 'b') + "/" + std::string(255, 'c') + "/" +
                             std::string(254, 'd') + "/e";
  // 3 * 255 + 3 slashes + 254 + 2 for "/e" is 1024, the largest path accepted.
  ASSERT_EQ(exactly_1024.size(), 1024u);
  EXPECT_TRUE(validate_relative_path(exactly_1024).has_value());
  // The last component grows from "e" to "ee", far below 255 bytes, so the total of 1025 is the
  // one limit that can refuse this path.
  EXPECT_FALSE(validate_relative_path(exactly_1024 + "e").has_value());
}

TEST(PackagePath, ReservedNamesCompareTheWholeName) {
  for (const char* name : {"CON", "con", "Prn", "aux", "NUL", "COM1", "com9", "LPT1", "lpt9"}) {
    EXPECT_TRUE(windows_reserved_name(name)) << name;
  }
  // The function compares the text as given and strips nothing: "con.txt" and "CON " are not
  // reserved here, although the path con.txt is refused above, so path validation has to cut off
  // the extension itself. The last entry ends in a superscript one, which does not count as the
  // digit 1.
  for (const char* name : {"", "COM0", "LPT0", "CONSOLE", "COM10", "con.txt", "CON ", "xcon", "COM\xc2\xb9"}) {
    EXPECT_FALSE(windows_reserved_name(name)) << name;
  }
}

// The contents "1" to "6" give the expected rank of each file. The ASCII part follows from the
// code values: "S" comes before "a", and after a common "a" the order is "." (0x2E), "/" (0x2F),
// "0" (0x30). A slash therefore gets no special treatment, and a.md sorts before the contents of
// folder a.
TEST(PackageOrder, Utf16CodeUnits) {
  std::vector<DecodedFile> files = {{"a0", "4"},   {"a/b.md", "3"},   {"\xef\xbd\x9e", "6"},
                                    {"a.md", "2"}, {"SKILL.md", "1"}, {"\xf0\x9f\x98\x80", "5"}};
  sort_package_files(files);
  std::vector<std::string> order;
  for (const auto& f : files) order.push_back(f.path);
  // U+1F600 sorts before U+FF5E although its UTF-8 bytes are greater.
  EXPECT_EQ(order, (std::vector<std::string>{"SKILL.md", "a.md", "a/b.md", "a0", "\xf0\x9f\x98\x80", "\xef\xbd\x9e"}));
  // A path that is a prefix of another sorts first.
  EXPECT_LT(compare_package_paths("a", "ab"), 0);
  EXPECT_EQ(compare_package_paths("ab", "ab"), 0);
  // In UTF-16, U+1F600 starts with the surrogate 0xD83D, which is less than 0xFF5E. Comparing the
  // UTF-8 bytes would give the opposite answer, because 0xF0 is greater than 0xEF.
  EXPECT_GT(compare_package_paths("\xef\xbd\x9e", "\xf0\x9f\x98\x80"), 0);
}

TEST(PackageHash, StreamsPathZeroContentInPackageOrder) {
  // SHA-256 of the eleven bytes "SKILL.md", 0x00, "hi".
  EXPECT_EQ(package_hash({{"SKILL.md", "hi"}}), "d8b823976453f5084c8ea07ac07bfa77d31b2c4f2244bac323127fe9e02973d6");
  // Neither list is in package order, as a.md belongs before a/b.md and after SKILL.md. Equal
  // digests therefore show that package_hash does its own ordering and that callers need not sort
  // first.
  std::vector<DecodedFile> a = {{"SKILL.md", "x"}, {"a/b.md", "y"}, {"a.md", ""}};
  std::vector<DecodedFile> b = {{"a.md", ""}, {"a/b.md", "y"}, {"SKILL.md", "x"}};
  EXPECT_EQ(package_hash(a), package_hash(b));
  // The zero byte separates path and content: moving a byte across it
  // changes the digest.
  EXPECT_NE(package_hash({{"ab", "c"}}), package_hash({{"a", "bc"}}));
}

// The letter "A" is the single byte 0x41 and encodes as "QQ==" with padding. An empty file becomes
// an empty text and still keeps its entry. Comparing the dumped JSON as a string also pins path
// before dataBase64.
TEST(PackageWire, EncodesInOrderWithKeysInOrder) {
  auto wire = encode_package_files({{"SKILL.md", "A"}, {"b", ""}});
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(package_file_json(wire[0]).dump(), R"({"path":"SKILL.md","dataBase64":"QQ=="})");
  EXPECT_EQ(wire[1].data_base64, "");
}

// A package that passes validation for the request "pdf-tools". The tests below start from a fresh
// one and alter it; a change to this fixture must keep the digest in step with the files, or
// unrelated cases fail on the digest.
RemotePackage good_package() {
  RemotePackage p;
  p.slug = "pdf-tools";
  p.name = "pdf-tools";
  p.description = "Reads PDFs";
  p.version = "1.0.0";
  p.install_target = InstallTarget::claude;
  p.files = {{"SKILL.md", base::encode_base64("hi")}, {"a/b.md", base::encode_base64("body")}};
  p.sha256 = package_hash({{"SKILL.md", "hi"}, {"a/b.md", "body"}});
  return p;
}

// Recomputes the expected digest after a test changed the files, so that
// only the intended check can fail.
void reseal(RemotePackage& p) {
  std::vector<DecodedFile> files;
  for (const auto& f : p.files) {
    // Text that does not decode counts as empty content, so a digest can still be computed for the
    // cases that break the Base64 on purpose.
    auto bytes = base::decode_base64(f.data_base64);
    files.push_back({f.path, bytes ? *bytes : std::string()});
  }
  p.sha256 = package_hash(files);
}

TEST(ValidateRemotePackage, AcceptsAndComputesItsOwnDigest) {
  RemotePackage p = good_package();
  std::string digest = p.sha256;
  // Builds the received digest as blank, newline, the digits in upper case, newline. The spaces
  // are placeholders that the loop overwrites from index 2, just after the two leading whitespace
  // characters.
  p.sha256 = " \n" + std::string(digest.size(), ' ');
  for (std::size_t i = 0; i < digest.size(); ++i) p.sha256[i + 2] = static_cast<char>(std::toupper(digest[i]));
  p.sha256 += "\n";
  auto validated = validate_remote_package(p, "pdf-tools");
  ASSERT_TRUE(validated.has_value()) << validated.error();
  EXPECT_EQ(validated->name, "pdf-tools");
  EXPECT_EQ(validated->version, "1.0.0");
  // The result carries the plain lower-case digest and not the received text with its capitals and
  // whitespace.
  EXPECT_EQ(validated->digest, digest);
  EXPECT_EQ(validated->install_target, InstallTarget::claude);
  ASSERT_EQ(validated->files.size(), 2u);
  EXPECT_EQ(validated->files[0].path, "SKILL.md");
  EXPECT_EQ(validated->files[1].bytes, "body");
}

TEST(ValidateRemotePackage, EachCheckFailsAloneWithItsText) {
  // Each case applies one change to a good package and expects the complete error text, so a
  // refusal by some other check does not count as a pass.
  struct Case {
    const char* label;
    std::function<void(RemotePackage&)> change;
    std::string text;
  };
  // Base64 turns 3 bytes into 4 characters, so 20971520 bytes need 6990507 groups, or 27962028
  // characters. The last case uses 27962032 characters, one group more, and since "!" is no Base64
  // character the limit text shows that the length was judged first.
  const std::string limit_bytes = "server package exceeds 20971520 bytes";
  const Case cases[] = {
      {"slug", [](RemotePackage& p) { p.slug = "Pdf-tools"; }, "server package slug does not match the request"},
      {"name", [](RemotePackage& p) { p.name = "Pdf"; }, "Skill name is not portable"},
      {"reserved name", [](RemotePackage& p) { p.name = "con"; }, "Skill name is not portable"},
      {"blank description", [](RemotePackage& p) { p.description = " \t\xe3\x80\x80"; },
       "server package description is invalid"},
      {"long description", [](RemotePackage& p) { p.description = std::string(1025, 'd'); },
       "server package description is invalid"},
      {"long description in characters",
       [](RemotePackage& p) {
         // The two bytes C3 A9 are one character, so the loop builds 1025 characters in 2050
         // bytes.
         p.description.clear();
         for (int i = 0; i < 1025; ++i) p.description += "\xc3\xa9";
       },
       "server package description is invalid"},
      {"blank version", [](RemotePackage& p) { p.version = "  "; }, "server package version is invalid"},
      {"long version", [](RemotePackage& p) { p.version = std::string(129, '1'); },
       "server package version is invalid"},
      {"no files", [](RemotePackage& p) { p.files.clear(); }, "server package must contain 1 to 1000 files"},
      {"unsafe path",
       [](RemotePackage& p) {
         // The digest covers the paths as well, so a renamed file needs resealing just as changed
         // content does.
         p.files[1].path = "a/../b";
         reseal(p);
       },
       "server package path is unsafe: a/../b"},
      {"case duplicate",
       [](RemotePackage& p) {
         // Differs from SKILL.md in letter case alone. The error names the later of the two in
         // package order, which is the lower-case spelling.
         p.files.push_back({"skill.md", ""});
         reseal(p);
       },
       "server package contains duplicate path: skill.md"},
      {"sigma duplicate",
       [](RemotePackage& p) {
         // Capital and small sigma lower-case to the same letter, so a comparison that folds only
         // ASCII letters would let this pair through.
         p.files.push_back({"\xce\xa3.md", ""});
         p.files.push_back({"\xcf\x83.md", ""});
         reseal(p);
       },
       "server package contains duplicate path: \xcf\x83.md"},
      {"missing padding",
       [](RemotePackage& p) {
         // A lenient decoder would read this as "A"; the missing "==" must be an error.
         p.files[1].data_base64 = "QQ";
         reseal(p);
       },
       "server package has invalid base64: a/b.md"},
      {"unused bits",
       [](RemotePackage& p) {
         // The first byte takes all six bits of "Q" and two bits of "R", which gives 0x41. The
         // other four bits of "R" are 0001 and not zero. Accepting them would give the letter "A"
         // a second spelling besides "QQ==".
         p.files[1].data_base64 = "QR==";
         reseal(p);
       },
       "server package has invalid base64: a/b.md"},
      {"url alphabet",
       [](RemotePackage& p) {
         // Four characters need no padding, so the length is in order and the "-" and "_" of the
         // URL alphabet are the sole reason to refuse.
         p.files[1].data_base64 = "-_-_";
         reseal(p);
       },
       "server package has invalid base64: a/b.md"},
      {"missing SKILL.md",
       [](RemotePackage& p) {
         // The content is valid Base64 for "hi", and the name differs from SKILL.md only in case.
         // The required file is looked up by its exact spelling, unlike the duplicate rule, which
         // ignores case.
         p.files = {{"skill.md", "aGk="}};
         reseal(p);
       },
       "server package is missing SKILL.md"},
      {"digest", [](RemotePackage& p) { p.sha256[5] = p.sha256[5] == '0' ? '1' : '0'; },
       "server package SHA-256 mismatch"},
      {"short digest", [](RemotePackage& p) { p.sha256.pop_back(); }, "server package SHA-256 mismatch"},
      // A text longer than the budget allows is refused before decoding,
      // even when it is not Base64 at all.
      {"oversized text", [](RemotePackage& p) { p.files[1].data_base64 = std::string(27962032, '!'); }, limit_bytes},
  };
  for (const auto& c : cases) {
    // A new fixture for each round keeps one case's damage out of the next.
    RemotePackage p = good_package();
    c.change(p);
    auto result = validate_remote_package(p, "pdf-tools");
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error(), c.text) << c.label;
  }
  // Sanity for the cases above: the fixture itself passes and its first
  // broken check wins.
  EXPECT_TRUE(validate_remote_package(good_package(), "pdf-tools").has_value());
  // This package has a bad name and no files, and its slug does not match the request "other". The
  // slug error is the one reported, so the order of the checks is part of the expected behaviour.
  RemotePackage both = good_package();
  both.name = "Bad";
  both.files.clear();
  EXPECT_EQ(validate_remote_package(both, "other").error(), "server package slug does not match the request");
}

TEST(ValidateRemotePackage, CaseRuleIsTheFullLowerCaseMapping) {
  RemotePackage p = good_package();
  // ß lower-cases to itself and SS to ss: not the same path.
  p.files.push_back({"\xc3\x9f.md", ""});
  // Case folding, as opposed to lower-casing, would turn ß into "ss" and make these two paths
  // collide.
  p.files.push_back({"SS.md", ""});
  reseal(p);
  EXPECT_TRUE(validate_remote_package(p, "pdf-tools").has_value());
  // The same rule is called directly, without the rest of the validation, so a failure here points
  // at the path comparison itself.
  EXPECT_TRUE(check_unique_package_paths({{"\xc3\x9f", ""}, {"SS", ""}}).has_value());
  EXPECT_EQ(error_of(check_unique_package_paths({{"\xce\xa3", ""}, {"\xcf\x83", ""}})),
            "server package contains duplicate path: \xcf\x83");
  // The lists hold the clashing paths in order, and the second one of the pair is the one named.
  EXPECT_EQ(error_of(check_unique_package_paths({{"SKILL.md", ""}, {"a/B", ""}, {"a/b", ""}})),
            "server package contains duplicate path: a/b");
}

TEST(ValidateRemotePackage, EmptyFileAndLimitsAtTheEdge) {
  RemotePackage empty_file = good_package();
  // An empty Base64 text is a valid empty file and must not be mistaken for missing or broken
  // data.
  empty_file.files[1].data_base64 = "";
  reseal(empty_file);
  auto validated = validate_remote_package(empty_file, "pdf-tools");
  ASSERT_TRUE(validated.has_value()) << validated.error();
  EXPECT_EQ(validated->files[1].bytes, "");

  // 1000 files pass, 1001 fail.
  RemotePackage many = good_package();
  // Keeps SKILL.md alone; the loop then adds f1 to f999, which makes exactly 1000 files.
  many.files.resize(1);
  for (int i = 1; i < 1000; ++i) many.files.push_back({"f" + std::to_string(i), "QQ=="});
  reseal(many);
  EXPECT_TRUE(validate_remote_package(many, "pdf-tools").has_value());
  many.files.push_back({"f1000", "QQ=="});
  // Resealed so that the count of 1001 is the one thing wrong with the package.
  reseal(many);
  EXPECT_EQ(validate_remote_package(many, "pdf-tools").error(), "server package must contain 1 to 1000 files");

  // Exactly 20971520 bytes pass; one more fails, whether the text is long
  // enough to be refused before decoding or only its decoded size crosses.
  const std::size_t limit = 20971520;
  RemotePackage big = good_package();
  // The 2 bytes of "hi" and limit - 2 bytes in the second file add up to exactly the limit.
  big.files = {{"SKILL.md", base::encode_base64("hi")}, {"big", base::encode_base64(std::string(limit - 2, 'x'))}};
  reseal(big);
  EXPECT_TRUE(validate_remote_package(big, "pdf-tools").has_value());
  // "hi" and "hi!" both encode to four characters, so this package has the same text lengths as
  // the one that just passed. Only the decoded total, limit + 1, tells them apart.
  big.files[0].data_base64 = base::encode_base64("hi!");
  reseal(big);
  EXPECT_EQ(validate_remote_package(big, "pdf-tools").error(), "server package exceeds 20971520 bytes");
  RemotePackage split = good_package();
  // Here the first file leaves room for one byte and the second brings two. Neither file is over
  // the limit alone, so the sizes have to be added up across files.
  split.files = {{"SKILL.md", base::encode_base64(std::string(limit - 1, 'x'))}, {"b", base::encode_base64("yz")}};
  reseal(split);
  EXPECT_EQ(validate_remote_package(split, "pdf-tools").error(), "server package exceeds 20971520 bytes");
}

// The remote installs refuse a package whose SKILL.md the scan could not
// read, and give the scan's own reason: for each document the text is the
// one the scan reports for that file on disk.
TEST(CheckPackageSkillDocument, RefusesWhatTheScanCannotReadWithItsReason) {
  TempDir tmp;
  struct Case {
    const char* label;
    std::string document;
    // The expected outcome for the scan and for the package check alike. A document without front
    // matter counts as readable. The oversized one has valid, closed front matter but is 8 bytes
    // longer than the scan limit, so its size is what makes it unreadable.
    bool readable;
  } cases[] = {
      {"plain front matter", "---\nname: pdf-tools\ndescription: Reads PDFs\n---\nBody\n", true},
      {"quoted colon", "---\nname: pdf-tools\ndescription: \"Reads: PDFs, forms\"\n---\n", true},
      {"no front matter", "# Only a body\n", true},
      {"unquoted colon", "---\nname: pdf-tools\ndescription: Reads: PDFs, forms\n---\n", false},
      {"not closed", "---\nname: pdf-tools\n", false},
      {"repeated key", "---\nname: a\nname: b\n---\n", false},
      {"not UTF-8", "---\nname: \xFF\n---\n", false},
      {"larger than the scan reads", "---\n---\n" + std::string(scan_read_limit, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ValidatedPackage package{"pdf-tools", "1.0.0", "", {{"SKILL.md", c.document}, {"notes.md", "n"}}, {}};
    package.digest = package_hash(package.files);
    // Each case gets its own folder, so the scan never sees a document left by an earlier case.
    fs::path file = tmp.path / c.label / "pdf-tools" / "SKILL.md";
    write_file(file, c.document);
    // The scan reads the same bytes from disk that the package holds in memory. Its result is the
    // reference for the check below.
    auto scanned = parse_skill(tmp.path, file, SkillSource::agents, false);
    // This has to stop the test on a mismatch, because the unreadable branch below takes the error
    // out of the scan result.
    ASSERT_EQ(scanned.has_value(), c.readable);
    auto checked = check_package_skill_document(package);
    if (c.readable) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      // The refusal is a fixed prefix with the package name, followed by the scan's message
      // unchanged. A new wording in the scan therefore reaches the installer without a second text
      // to maintain.
      EXPECT_EQ(error_of(checked),
                "cannot install Skill pdf-tools: its SKILL.md front matter cannot be read: " + scanned.error().message);
    }
  }
}

class Collect : public ::testing::Test {
 protected:
  // Declared before the skill folder path, whose initializer uses it; members are initialized in
  // the order of declaration.
  TempDir tmp;
  fs::path skill = tmp.path / "my-skill";
  void SetUp() override { write_file(skill / "SKILL.md", "---\nname: x\n---\n"); }
};

TEST_F(Collect, ReadsEveryFileInPackageOrder) {
  write_file(skill / ".hidden", "h");
  write_file(skill / "a" / "b.md", "b");
  write_file(skill / "a.md", "a");
  // Folders without files leave no trace in the result, because a package lists files only.
  fs::create_directories(skill / "empty" / "deeper");
  auto files = collect_local_files(skill);
  ASSERT_TRUE(files.has_value()) << files.error();
  std::vector<std::string> paths;
  for (const auto& f : *files) paths.push_back(f.path);
  // The hidden file comes first since "." sorts before "S", and a.md comes before a/b.md since "."
  // sorts before "/". Hidden files are part of the package and are not skipped.
  EXPECT_EQ(paths, (std::vector<std::string>{".hidden", "SKILL.md", "a.md", "a/b.md"}));
  EXPECT_EQ((*files)[3].bytes, "b");
}

TEST_F(Collect, RefusesLinksSpecialFilesAndBadNames) {
  // The change is applied to a freshly built folder holding SKILL.md and a/b.md, so the cases can
  // rely on the subfolder "a" being there. Links are refused as such, whether they lead to a
  // folder or to nothing.
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> make;
    std::string text;
  };
  const Case cases[] = {
      {"link inside", [](const fs::path& s) { fs::create_symlink("SKILL.md", s / "a" / "link.md"); },
       "Skills containing symlinks cannot be synced"},
      {"dangling link", [](const fs::path& s) { fs::create_symlink("/nonexistent", s / "z"); },
       "Skills containing symlinks cannot be synced"},
      {"link to folder", [](const fs::path& s) { fs::create_directory_symlink("/etc", s / "etc"); },
       "Skills containing symlinks cannot be synced"},
      {"fifo", [](const fs::path& s) { ASSERT_EQ(::mkfifo((s / "a" / "pipe").c_str(), 0600), 0); },
       "Skill contains an unsupported filesystem entry"},
      {"device name", [](const fs::path& s) { write_file(s / "con.txt", ""); },
       "server package path is unsafe: con.txt"},
      {"trailing dot", [](const fs::path& s) { write_file(s / "a" / "x.", ""); },
       "server package path is unsafe: a/x."},
      {"not utf-8", [](const fs::path& s) { write_file(s / "bad\xff", ""); }, "Skill path is not UTF-8"},
      {"missing SKILL.md", [](const fs::path& s) { fs::rename(s / "SKILL.md", s / "skill.md"); },
       "Skill is missing SKILL.md"},
  };
  for (const auto& c : cases) {
    // Removes what the previous case planted, since a leftover link or pipe would cause the next
    // refusal.
    fs::remove_all(skill);
    write_file(skill / "SKILL.md", "s");
    write_file(skill / "a" / "b.md", "b");
    c.make(skill);
    auto started = std::chrono::steady_clock::now();
    auto files = collect_local_files(skill);
    ASSERT_FALSE(files.has_value()) << c.label;
    EXPECT_EQ(files.error(), c.text) << c.label;
    // Opening a named pipe for reading normally waits for a writer, and none comes here. The bound
    // catches a walk that waits on such an entry.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.label;
  }
}

TEST_F(Collect, RootMustBeARealDirectory) {
  // The link leads to a complete skill folder, so the refusal is about the root being a link and
  // not about its contents.
  fs::create_directory_symlink(skill, tmp.path / "link");
  EXPECT_EQ(collect_local_files(tmp.path / "link").error(), "Skill root must be a real directory");
  EXPECT_EQ(collect_local_files(skill / "SKILL.md").error(), "Skill root must be a real directory");
  EXPECT_EQ(collect_local_files(tmp.path / "missing").error(),
            "failed to inspect Skill root: No such file or directory (os error 2)");
  // SKILL.md is a file in the middle of this path, so the system reports error 20 and not the
  // error 2 of a missing name. Both are passed on with their Linux number.
  EXPECT_EQ(collect_local_files(skill / "SKILL.md" / "x").error(),
            "failed to inspect Skill root: Not a directory (os error 20)");
}

TEST_F(Collect, CollectDirectoryKeepsPathsRelativeToItsRoot) {
  write_file(skill / "a" / "b" / "c.md", "c");
  std::vector<DecodedFile> files;
  // The first argument is the root that paths are named from, the second the folder to walk.
  // Walking skill/a therefore gives a/b/c.md and not b/c.md, and SKILL.md, which lies outside the
  // walked folder, is neither collected nor required.
  ASSERT_TRUE(collect_directory(skill, skill / "a", files).has_value());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, "a/b/c.md");
  // With the arguments turned round, the walked folder lies above the root and no relative path
  // can name its files.
  EXPECT_EQ(error_of(collect_directory(skill / "a", skill, files)), "Skill file escaped its root");
}

// Runs `body` on a thread with a small stack, as a worker thread may have.
void run_on_small_stack(std::function<void()> body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 512 KiB divided by the 4000 levels of the test below is about 131 bytes per level, too little
  // for a walk that makes a nested call for each folder.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes;
  // the work itself travels through the void pointer.
  auto start = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  // The thread receives the address of this function's parameter, so the join below must happen
  // before returning. A failed assertion leaves only this helper and not the test that called it.
  ASSERT_EQ(pthread_create(&thread, &attr, start, &body), 0);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

// Folders can nest far deeper than a path can name; the walk must not
// exhaust the stack on them. An empty chain contributes nothing, and a
// file at its bottom breaks the path length rule.
TEST_F(Collect, DeeplyNestedFoldersDoNotExhaustTheStack) {
  // The path of a file at the bottom has 4000 times "d/" plus "x.md", or 8004 bytes. That is over
  // the package limit of 1024 and also over the 4096 bytes Linux accepts in one path.
  constexpr int kDepth = 4000;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < kDepth + 200) {
    // The soft limit can be raised no further than the hard limit without privileges, so the test
    // is skipped where 4200 descriptors are out of reach.
    if (limit.rlim_max < kDepth + 200) GTEST_SKIP() << "needs " << kDepth + 200 << " open files";
    rlimit raised = limit;
    raised.rlim_cur = kDepth + 200;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  // The chain is built through descriptors, one short name at a time, because the full path soon
  // becomes too long for a system call.
  base::UniqueFd at(::open(skill.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(at.get(), "d", 0777), 0);
    // The child is opened through the parent's descriptor before the assignment replaces it, so
    // building the chain does not keep a descriptor for every level.
    at = base::UniqueFd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at);
  }
  // Starts out as a failure, so that a thread that never ran is caught by the assertion after it.
  Result<std::vector<DecodedFile>> files = fail("not run");
  run_on_small_stack([&] { files = collect_local_files(skill); });
  ASSERT_TRUE(files.has_value()) << files.error();
  // SKILL.md from the fixture is the one file; the 4000 empty folders add nothing.
  EXPECT_EQ(files->size(), 1u);

  // The descriptor still refers to the deepest folder, which makes it possible to place a file
  // there without naming its path.
  base::UniqueFd file(::openat(at.get(), "x.md", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(file);
  run_on_small_stack([&] { files = collect_local_files(skill); });
  ASSERT_FALSE(files.has_value());
  // The message contains the whole path of more than 8000 characters, so the test looks at its two
  // ends and prints just the first 80.
  EXPECT_TRUE(files.error().starts_with("server package path is unsafe: d/d/d/")) << files.error().substr(0, 80);
  EXPECT_TRUE(files.error().ends_with("/d/x.md"));

  // The temp folder's own clean-up goes by path, which cannot reach this deep.
  file = base::UniqueFd();
  at = base::UniqueFd();
  // Runs while the raised descriptor limit is still in force; the old limit is restored
  // afterwards.
  ASSERT_TRUE(remove_path(skill / "d").has_value());
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(Collect, FileAndByteLimitsAtTheEdge) {
  // 999 files plus the SKILL.md of the fixture make 1000, the largest count accepted.
  for (int i = 1; i < 1000; ++i) write_file(skill / "f" / std::to_string(i), "");
  auto files = collect_local_files(skill);
  ASSERT_TRUE(files.has_value()) << files.error();
  EXPECT_EQ(files->size(), 1000u);
  write_file(skill / "f" / "1000", "");
  EXPECT_EQ(collect_local_files(skill).error(), "Skill exceeds 1000 files");

  fs::remove_all(skill / "f");
  const std::size_t limit = 20971520;
  // SKILL.md counts towards the total. It has 16 bytes here, so the big file gets 20971504 and the
  // sum is exactly the limit.
  std::size_t skill_md = fs::file_size(skill / "SKILL.md");
  write_file(skill / "big", std::string(limit - skill_md, 'x'));
  files = collect_local_files(skill);
  ASSERT_TRUE(files.has_value()) << files.error();
  write_file(skill / "zz", "1");
  EXPECT_EQ(collect_local_files(skill).error(), "Skill exceeds 20971520 bytes");

  // A file that grows between its inspection and its read is caught by the
  // size of what was read.
  fs::remove(skill / "zz");
  // The hook is called with the relative path once an entry has been inspected. At that moment the
  // total is exactly the limit, so an inspection of sizes alone would let the folder pass; the
  // rewrite adds one byte.
  set_collect_inspected_hook_for_test([&](const std::string& path) {
    if (path == "big") write_file(skill / "big", std::string(limit - skill_md + 1, 'x'));
  });
  EXPECT_EQ(collect_local_files(skill).error(), "Skill exceeds 20971520 bytes");
  // The hook outlives the test unless it is cleared, and its lambda refers to local variables.
  set_collect_inspected_hook_for_test({});
}

// An entry swapped between its inspection and its opening (the window a
// racing process would use) must never bring another file into the package.
TEST_F(Collect, EntriesReplacedDuringTheWalkAreRefused) {
  fs::path outside = tmp.path / "outside";
  write_file(outside / "secret.md", "secret");
  const std::string replaced = "failed to read Skill file: it was replaced while the Skill was being read";
  struct Case {
    const char* label;
    const char* entry;  // relative path at which the swap happens
    // Receives the full path of the entry, while the hook compares the relative one.
    std::function<void(const fs::path&)> swap;
    std::string text;
  };
  const Case cases[] = {
      {"file by link", "a/b.md",
       [&](const fs::path& p) {
         // The link leads to a readable regular file, so following it would succeed and collect
         // the outside content. Error 40 shows that the open itself refused the link.
         fs::remove(p);
         fs::create_symlink(outside / "secret.md", p);
       },
       "failed to read Skill file: Too many levels of symbolic links (os error 40) at path " +
           (skill / "a/b.md").string()},
      {"file by another file", "a/b.md",
       [&](const fs::path& p) {
         // The copy is made beside the entry and renamed over it, so the path exists at every
         // moment. The newcomer is an ordinary file that opens without error, which is why the
         // walk has to notice that it is not the one inspected.
         fs::copy_file(outside / "secret.md", p.string() + ".new");
         fs::rename(p.string() + ".new", p);
       },
       replaced},
      {"file by fifo", "a/b.md",
       [](const fs::path& p) {
         // A pipe in place of the file must neither block the open nor be read as content.
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       "failed to read Skill file: not a regular file at path " + (skill / "a/b.md").string()},
      {"folder by link", "a",
       [&](const fs::path& p) {
         // A linked folder is reported as error 20, not a directory, where a linked file gives
         // error 40.
         fs::remove_all(p);
         fs::create_directory_symlink(outside, p);
       },
       "failed to read Skill directory: Not a directory (os error 20)"},
      {"folder by another folder", "a",
       [&](const fs::path& p) {
         // The new folder is made while the old one still exists, so that
         // it cannot reuse the old folder's inode number.
         fs::copy(outside, p.string() + ".new");
         // The old folder is moved aside and not deleted, so it still exists when the walk opens
         // the new one and their identities differ.
         fs::rename(p, p.string() + ".old");
         fs::rename(p.string() + ".new", p);
       },
       replaced},
  };
  for (const auto& c : cases) {
    fs::remove_all(skill);
    write_file(skill / "SKILL.md", "s");
    write_file(skill / "a" / "b.md", "b");
    int swaps = 0;
    // The swap happens on the first matching call, but the counter goes up on each one. The check
    // for 1 below thus shows both that the swap took place and that the entry was inspected once.
    set_collect_inspected_hook_for_test([&](const std::string& path) {
      if (path == c.entry && swaps++ == 0) c.swap(skill / path);
    });
    auto started = std::chrono::steady_clock::now();
    auto files = collect_local_files(skill);
    // Cleared before the assertions, because a failing one returns at once and would leave a hook
    // that refers to dead locals.
    set_collect_inspected_hook_for_test({});
    EXPECT_EQ(swaps, 1) << c.label;
    ASSERT_FALSE(files.has_value()) << c.label;
    EXPECT_EQ(files.error(), c.text) << c.label;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.label;
  }

  // Without a swap the same folder collects, and a failing collection hands
  // back none of the files it had read.
  fs::remove_all(skill);
  write_file(skill / "SKILL.md", "s");
  write_file(skill / "a" / "b.md", "b");
  write_file(skill / "a" / "c.md", "c");
  // The list already holds an entry, to tell "nothing was added" apart from "the list was
  // emptied".
  std::vector<DecodedFile> files = {{"kept", "k"}};
  set_collect_inspected_hook_for_test([&](const std::string& path) {
    // The file vanishes after its inspection, so the failure comes from the read.
    if (path == "a/c.md") fs::remove(skill / path);
  });
  EXPECT_EQ(error_of(collect_directory(skill, skill, files)),
            "failed to read Skill file: No such file or directory (os error 2) at path " + (skill / "a/c.md").string());
  set_collect_inspected_hook_for_test({});
  // Results reach the caller's list only when the whole walk succeeds; on failure the earlier
  // entry stays and a/b.md does not appear.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, "kept");
}

}  // namespace
}  // namespace norvelta::skills
