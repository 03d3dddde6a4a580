// Web bundle archives: what an archive may do to the disk, checked with
// archives built byte by byte so every odd header field can be set.
#include "desktop_update/web_archive.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/hash.h"
#include "desktop_update/bundle_store.h"
#include "desktop_update/update_check.h"
#include "support/descriptor_limit.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace norvelta::desktop_update {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Describes one archive member. The defaults give a well-formed, deflated regular file made on
// Unix; a test changes one field to get the oddity it wants, and build_zip writes it without
// checking.
struct Entry {
  std::string name;
  std::string data;
  // 8 is deflate and 0 is stored. For any value but 8 build_zip writes the data as it is, so an
  // unsupported method is merely claimed in the headers.
  std::uint16_t method = 8;
  std::uint16_t flags = 0;
  std::uint16_t made_by = (3 << 8) | 20;  // Unix
  // The upper 16 bits carry the Unix mode, file type included: 0100644 is a regular file, 040755 a
  // folder and 0120777 a symbolic link.
  std::uint32_t external = 0100644U << 16;
  std::optional<std::uint64_t> declared;   // uncompressed size to write, when not the real one
  bool flip_crc = false;
  bool corrupt_deflate = false;
  // Writes zeros for checksum and sizes in the local header, sets flag bit 3, and puts the real
  // values in a record after the data.
  bool data_descriptor = false;
};

struct Options {
  bool zip64 = false;
  bool end_record = true;
  std::optional<std::size_t> truncate_to;
};

// ZIP numbers are little-endian, so the low byte goes first. put32 and put64 build on this by
// writing the low half first: 0x04034b50 becomes the bytes 50 4B 03 04, which begin with "PK".
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

// The negative window size asks zlib for a bare deflate stream, without its own header and
// trailer, as ZIP members need. The buffer holds compressBound plus 64 bytes, so a single call
// with Z_FINISH completes the stream.
std::string raw_deflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Writes local headers and data to out while collecting the central directory in central, which is
// appended after the last member. Both headers come from the same values, so an oddity such as a
// false size appears in both.
std::string build_zip(const std::vector<Entry>& entries, const Options& options = {}) {
  std::string out;
  std::string central;
  for (const Entry& e : entries) {
    std::string body = e.method == 8 ? raw_deflate(e.data) : e.data;
    // The low three bits of 0xFF announce a final block of the reserved type 3, which no inflater
    // accepts. The stream is also cut to about half; the headers below use the shortened size, so
    // the archive itself stays readable.
    if (e.corrupt_deflate && !body.empty()) body[0] = static_cast<char>(0xFF), body.resize(body.size() / 2 + 1);
    // The checksum covers the original data, even when the compressed bytes are spoiled or the
    // declared size is false. Only flip_crc makes it wrong.
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    if (e.flip_crc) crc ^= 1;
    std::uint64_t usize = e.declared.value_or(e.data.size());
    // Taken before the local header is appended, because the central directory must point at the
    // start of that header.
    std::uint64_t offset = out.size();
    std::uint16_t flags = e.flags | (e.data_descriptor ? 8 : 0);
    std::string extra;
    // The ZIP64 extra field: id 1, then a length of 24 for three 8-byte numbers. Their order is
    // fixed: uncompressed size, compressed size, header offset.
    if (options.zip64) {
      put16(extra, 1);
      put16(extra, 24);
      put64(extra, usize);
      put64(extra, body.size());
      put64(extra, offset);
    }
    // In a ZIP64 archive the 32-bit fields hold all ones, which sends the reader to the extra
    // field for the real number.
    auto small = [&](std::uint64_t v) { return options.zip64 ? 0xFFFFFFFFU : static_cast<std::uint32_t>(v); };
    // Local header.
    put32(out, 0x04034b50);
    put16(out, options.zip64 ? 45 : 20);
    put16(out, flags);
    put16(out, e.method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, e.data_descriptor ? 0 : crc);
    put32(out, e.data_descriptor ? 0 : small(body.size()));
    put32(out, e.data_descriptor ? 0 : small(usize));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, static_cast<std::uint32_t>(extra.size()));
    out += e.name;
    out += extra;
    out += body;
    if (e.data_descriptor) {
      put32(out, 0x08074b50);
      put32(out, crc);
      put32(out, static_cast<std::uint32_t>(body.size()));
      put32(out, static_cast<std::uint32_t>(usize));
    }
    // Central directory header.
    put32(central, 0x02014b50);
    put16(central, e.made_by);
    put16(central, options.zip64 ? 45 : 20);
    put16(central, flags);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, small(body.size()));
    put32(central, small(usize));
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, static_cast<std::uint32_t>(extra.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, e.external);
    put32(central, small(offset));
    central += e.name;
    central += extra;
  }
  std::uint64_t cd_offset = out.size();
  out += central;
  if (options.zip64) {
    std::uint64_t z64_offset = out.size();
    put32(out, 0x06064b50);
    // The record's length leaves out its signature and this field itself: 56 bytes in total minus
    // 12 gives 44. The locator after it carries z64_offset, so a reader that starts from the end
    // of the file can find the record.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, central.size());
    put64(out, cd_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, z64_offset);
    put32(out, 1);
  }
  if (options.end_record) {
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // All ones again mean that the real count, size and offset stand in the ZIP64 record.
    std::uint32_t count = options.zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size());
    put16(out, count);
    put16(out, count);
    put32(out, options.zip64 ? 0xFFFFFFFFU : static_cast<std::uint32_t>(central.size()));
    put32(out, options.zip64 ? 0xFFFFFFFFU : static_cast<std::uint32_t>(cd_offset));
    put16(out, 0);
  }
  // Done last, so the cut removes the end of the finished archive, where the central directory and
  // the end record lie.
  if (options.truncate_to) out.resize(*options.truncate_to);
  return out;
}

Entry file(std::string name, std::string data = "x") {
  Entry e;
  e.name = std::move(name);
  e.data = std::move(data);
  return e;
}

Entry index_html() { return file("index.html", "<!doctype html><title>bundle</title>"); }

// Each test has a temporary folder with one archive path and one destination. temp is declared
// first because the other two paths are built from it.
class WebArchiveTest : public ::testing::Test {
 protected:
  TempDir temp{"web-archive"};
  fs::path archive = temp.path / "bundle.zip";
  fs::path dest = temp.path / "content";

  void SetUp() override { fs::create_directory(dest); }

  // The stream is a temporary, so the file is flushed and closed at the end of that statement,
  // before extraction opens it. dest is not emptied, so a second call in the same test meets what
  // the first one wrote.
  Status extract(const std::string& bytes, const WebArchiveLimits& limits = {}) {
    std::ofstream(archive, std::ios::binary) << bytes;
    return extract_web_archive(archive, dest, limits);
  }

  // Counts folders as well as files, so 0 means that extraction has not touched the destination.
  std::size_t entries_written() {
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) ++n;
    return n;
  }
};

TEST_F(WebArchiveTest, WritesFilesFoldersAndNormalisedNames) {
  Entry dir = file("assets/", "");
  dir.method = 0;
  dir.external = 040755U << 16;
  // A "." inside a path and a doubled slash are dropped, so both CSS files land in the same folder
  // a. A "." at the start is refused, as the malformed cases show.
  Entry stored = file("a/./b.css", "b{}");
  stored.method = 0;
  Entry described = file("js/app.js", std::string(50000, 'j'));
  described.data_descriptor = true;
  ASSERT_TRUE(extract(build_zip(
      {index_html(), dir, file("a//c.css", "c{}"), stored, described, file("assets/img/logo.svg", "<svg/>")})));
  EXPECT_EQ(test_support::read_file(dest / "a/b.css"), "b{}");
  EXPECT_EQ(test_support::read_file(dest / "a/c.css"), "c{}");
  EXPECT_EQ(test_support::read_file(dest / "js/app.js"), std::string(50000, 'j'));
  // No entry names assets/img, so the folder had to be made for the file inside it.
  EXPECT_TRUE(fs::is_directory(dest / "assets/img"));
  // Modes come from the process, not the archive.
  struct stat st {};
  ASSERT_EQ(::stat((dest / "index.html").c_str(), &st), 0);
  // umask can only be read by setting it, so it is put back at once. With a mask of 022 the
  // expected mode is 0666 & ~022 = 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  EXPECT_TRUE(audit_web_root(dest));
}

TEST_F(WebArchiveTest, DecodesNamesByTheirFlag) {
  Entry cp437 = file(std::string("caf\x81.txt"));  // 0x81 is u-umlaut in code page 437
  Entry utf8 = file("\xE6\x97\xA5.txt");
  // Flag bit 11 says that the name is UTF-8. Without it the bytes are read as code page 437, so
  // 0x81 in the other name reaches the disk as the two bytes C3 BC.
  utf8.flags = 1 << 11;
  ASSERT_TRUE(extract(build_zip({cp437, utf8})));
  EXPECT_TRUE(fs::exists(dest / "caf\xC3\xBC.txt"));
  EXPECT_TRUE(fs::exists(dest / "\xE6\x97\xA5.txt"));
}

TEST_F(WebArchiveTest, ReadsZip64Archives) {
  Status r =
      extract(build_zip({index_html(), file("b.txt", "bee")}, {.zip64 = true, .end_record = true, .truncate_to = {}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test_support::read_file(dest / "b.txt"), "bee");
}

TEST_F(WebArchiveTest, EmptyArchiveExtractsButFailsTheAudit) {
  Status r = extract(build_zip({}));
  ASSERT_TRUE(r) << r.error();
  // Extraction does not ask for an index page; that rule belongs to the audit, so callers need
  // both steps.
  EXPECT_EQ(audit_web_root(dest).error(), "web bundle index.html is missing");
}

TEST_F(WebArchiveTest, RefusesMalformedArchives) {
  auto with = [](Entry e, auto change) {
    change(e);
    return e;
  };
  // The real size is 4096, so a declared 100 makes the data too long and a declared 5000 makes it
  // too short.
  std::string big = std::string(4096, 'z');
  struct Case {
    const char* label;
    std::string bytes;
    std::string error;  // exact, or a prefix ending in ": "
  };
  // The expected message shows how far extraction got: paths and links are refused by name or
  // mode, an unsupported method or encryption when the entry is opened, and a bad checksum, stream
  // or size while its data is read. The name with a NUL passes its length explicitly, since a
  // plain literal would end at the NUL.
  std::vector<Case> cases = {
      {"parent", build_zip({file("../x")}), "web bundle contains an unsafe path"},
      {"inner parent", build_zip({file("a/../b")}), "web bundle contains an unsafe path"},
      {"leading dot", build_zip({file("./a")}), "web bundle contains an unsafe path"},
      {"dot", build_zip({file(".")}), "web bundle contains an unsafe path"},
      {"absolute", build_zip({file("/etc/x")}), "web bundle contains an unsafe path"},
      {"nul", build_zip({file(std::string("a\0b", 3))}), "web bundle contains an unsafe path"},
      {"unix symlink", build_zip({with(file("link", "index.html"), [](Entry& e) { e.external = 0120777U << 16; })}),
       "web bundle symbolic links are forbidden"},
      {"bzip2", build_zip({with(file("a"), [](Entry& e) { e.method = 12; })}), "failed to read web bundle entry: "},
      {"lzma", build_zip({with(file("a"), [](Entry& e) { e.method = 14; })}), "failed to read web bundle entry: "},
      {"aes", build_zip({with(file("a"), [](Entry& e) { e.method = 99; })}), "failed to read web bundle entry: "},
      {"encrypted", build_zip({with(file("a"), [](Entry& e) { e.flags = 1; })}), "failed to read web bundle entry: "},
      {"crc", build_zip({with(file("a", big), [](Entry& e) { e.flip_crc = true; })}),
       "failed to extract web bundle file: "},
      {"corrupt deflate", build_zip({with(file("a", big), [](Entry& e) { e.corrupt_deflate = true; })}),
       "failed to extract web bundle file: "},
      {"inflates past declared", build_zip({with(file("a", big), [](Entry& e) { e.declared = 100; })}),
       "failed to extract web bundle file: "},
      {"shorter than declared", build_zip({with(file("a", big), [](Entry& e) { e.declared = 5000; })}),
       "failed to extract web bundle file: "},
      {"duplicate", build_zip({file("a"), file("a")}), "failed to create web bundle file: "},
      {"truncated", build_zip({index_html(), file("a", big)}, {.zip64 = false, .end_record = true, .truncate_to = 200}),
       "invalid web bundle zip: "},
      {"no end record", build_zip({index_html()}, {.zip64 = false, .end_record = false, .truncate_to = {}}),
       "invalid web bundle zip: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Several cases use the name "a", and a file that already exists makes creation fail, as the
    // duplicate case expects. Starting from an empty folder keeps one case from deciding the next.
    fs::remove_all(dest);
    fs::create_directory(dest);
    Status result = extract(c.bytes);
    ASSERT_FALSE(result);
    // For these messages the text after the colon comes from below and is not fixed; the test only
    // asks that there is some.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
      EXPECT_GT(result.error().size(), c.error.size());
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST_F(WebArchiveTest, MsDosEntriesAreNeverLinks) {
  Entry dos = file("index.html", "<p>");
  // The upper byte of made_by names the host system, and 20 leaves it at 0. The mode bits then
  // have no Unix meaning, so the value that marks a link in the malformed cases yields a plain
  // file here.
  dos.made_by = 20;  // MS-DOS host
  dos.external = 0120777U << 16;
  ASSERT_TRUE(extract(build_zip({dos})));
  EXPECT_TRUE(fs::is_regular_file(dest / "index.html"));
}

TEST_F(WebArchiveTest, BackslashIsAnOrdinaryCharacter) {
  ASSERT_TRUE(extract(build_zip({file("a\\b")})));
  EXPECT_TRUE(fs::is_regular_file(dest / "a\\b"));
}

TEST_F(WebArchiveTest, EntryCountLimitIsCheckedBeforeAnyWrite) {
  std::vector<Entry> entries;
  // 10001 entries are one above the limit. They are stored and empty, so the count is the only
  // thing that can be refused; removing one gives exactly 10000, which must pass.
  for (int i = 0; i < 10001; ++i) {
    Entry e = file("f" + std::to_string(i), "");
    e.method = 0;
    entries.push_back(e);
  }
  std::string over = build_zip(entries);
  EXPECT_EQ(extract(over).error(), "web bundle contains too many files");
  EXPECT_EQ(entries_written(), 0u);
  entries.pop_back();
  EXPECT_TRUE(extract(build_zip(entries)));
}

TEST_F(WebArchiveTest, DeclaredSizeTotalStopsAtTheCrossingEntry) {
  // Declared sizes are checked before the entry is written, so an archive
  // can claim more than it holds; the last entry crosses by one byte.
  auto declared = [](std::string name, std::uint64_t size) {
    Entry e = file(std::move(name), "");
    e.method = 0;
    e.declared = size;
    e.external = 040755U << 16;
    e.name += "/";
    return e;
  };
  // 134217728 is 128 MiB. 10 bytes less plus 10 meets the limit exactly and passes; plus 11
  // exceeds it by one. The entries are folders, so no data is needed to back the claimed sizes.
  EXPECT_TRUE(extract(build_zip({declared("a", 134217728 - 10), declared("b", 10)})));
  // The first run created b, which would defeat the check below that the refused entry was never
  // written.
  fs::remove_all(dest);
  fs::create_directory(dest);
  EXPECT_EQ(extract(build_zip({declared("a", 134217728 - 10), declared("b", 11)})).error(),
            "web bundle extracted size is too large");
  EXPECT_TRUE(fs::exists(dest / "a"));
  EXPECT_FALSE(fs::exists(dest / "b"));
}

TEST_F(WebArchiveTest, NeverWritesThroughALinkInTheDestination) {
  TempDir outside{"web-archive-outside"};
  // The link leads to a real, writable folder, so a plain open of assets/app.js would succeed and
  // write outside the destination. The refusal has to come from noticing the link.
  fs::create_directory_symlink(outside.path, dest / "assets");
  Status result = extract(build_zip({file("assets/app.js", "js")}));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("failed to create web bundle directory: ")) << result.error();
  EXPECT_FALSE(fs::exists(outside.path / "app.js"));
}

// An archive made by Info-ZIP's `zip` (data descriptors off, Unix modes,
// deflate and stored entries, folder entries) unpacks to the same tree.
TEST_F(WebArchiveTest, UnpacksArchivesOfTheZipTool) {
  fs::path site = temp.path / "site";
  test_support::write_file(site / "index.html", "<!doctype html>");
  test_support::write_file(site / "assets/app.js", std::string(200000, 'a') + "end");
  test_support::write_file(site / "assets/empty.txt", "");
  // The first zip call packs the whole site deflated; the second replaces the .txt member in the
  // same archive with a stored one. Changing into the folder first keeps the names relative. A
  // missing zip program fails the assertion below.
  std::string command = "cd '" + site.string() + "' && zip -qr '" + archive.string() + "' . && zip -q0 '" +
                        archive.string() + "' -r . -i '*.txt'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_TRUE(extract_web_archive(archive, dest));
  EXPECT_EQ(test_support::read_file(dest / "assets/app.js"), std::string(200000, 'a') + "end");
  EXPECT_TRUE(fs::is_regular_file(dest / "assets/empty.txt"));
  EXPECT_TRUE(audit_web_root(dest));
}

TEST_F(WebArchiveTest, AuditChecksWhatLiesOnDisk) {
  // Rebuilds a tree that passes the audit, so each check below differs from it by exactly one
  // entry.
  auto fresh = [&] {
    fs::remove_all(dest);
    fs::create_directories(dest / "deep/er");
    test_support::write_file(dest / "index.html", "<p>");
  };
  fresh();
  EXPECT_TRUE(audit_web_root(dest));
  EXPECT_EQ(audit_web_root(temp.path / "missing").error(), "web bundle root is missing");

  fresh();
  fs::create_symlink("index.html", dest / "deep/link");
  EXPECT_EQ(audit_web_root(dest).error(), "web bundle symbolic links are forbidden");

  fresh();
  // Opening a pipe for reading waits until there is a writer, so an audit that opened entries
  // before checking their type would hang here.
  ASSERT_EQ(::mkfifo((dest / "deep/er/pipe").c_str(), 0600), 0);
  EXPECT_EQ(audit_web_root(dest).error(), "web bundle contains an unsupported file type");

  fresh();
  fs::remove(dest / "index.html");
  // The name is present but belongs to a folder, which does not count as an index page.
  fs::create_directory(dest / "index.html");
  EXPECT_EQ(audit_web_root(dest).error(), "web bundle index.html is missing");

  fresh();
  fs::remove(dest / "index.html");
  test_support::write_file(dest / "deep/index.html", "<p>");
  EXPECT_EQ(audit_web_root(dest).error(), "web bundle index.html is missing");
}

TEST_F(WebArchiveTest, FoldersOfAnyDepthAreAuditedAndLeaveNoStagingBehind) {
  // 3000 nested folders: a path far longer than the system accepts, and
  // more levels than the descriptors the process may open below.
  std::string deep;
  // Each level adds two characters, so the folder part alone is 6000 long.
  for (int level = 0; level < 3000; ++level) deep += "d/";
  std::string bundle = build_zip({index_html(), file(deep + "app.js", "run()")});
  ASSERT_TRUE(extract(bundle));
  {
    // Eight descriptors for 3000 levels: an audit that kept a folder open for each level would run
    // out.
    test_support::DescriptorLimit limit(8);
    Status audited = audit_web_root(dest);
    EXPECT_TRUE(audited) << audited.error();
  }

  // The install stages, audits and (on failure) removes whole trees.
  fs::path root = temp.path / "updates-v2";
  fs::create_directories(root / "web");
  // Digest and size are computed from the bytes themselves, so the install gets past those checks
  // and reaches extraction and audit. The bytes are passed in directly, so the address is not
  // needed for a download.
  auto policy_for = [](const std::string& bytes) {
    WebPolicy web;
    web.latest_sequence = 2;
    web.minimum_sequence = 1;
    web.release_id = "web-2-abcdef0";
    web.download_url = "https://127.0.0.1:1/bundle.zip";
    web.sha256 = base::sha256_hex(bytes);
    web.compressed_size = bytes.size();
    return web;
  };
  // Stays in force to the end of the test, so both installs and both removals below run under it.
  test_support::DescriptorLimit limit(24);
  // Its index page lies at the bottom of the nesting and not at the top. The audit therefore fails
  // only after the whole deep tree is staged, and the cleanup has 3000 levels to remove.
  std::string broken = build_zip({file(deep + "index.html", "<p>")});
  auto refused = install_web_archive(root, policy_for(broken), broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "web bundle index.html is missing");
  EXPECT_TRUE(test_support::names_starting_with(root, "web-update-").empty());

  auto installed = install_web_archive(root, policy_for(bundle), bundle);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(test_support::names_starting_with(root, "web-update-").empty());
  Status removed = remove_directory_if_exists(root / "web" / "web-2-abcdef0");
  EXPECT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(root / "web" / "web-2-abcdef0"));
  EXPECT_TRUE(base::remove_tree(dest));
}

TEST_F(WebArchiveTest, AuditCountsFilesNotFolders) {
  test_support::write_file(dest / "index.html", "");
  fs::create_directory(dest / "d0");
  // Together with index.html this makes exactly 10000 files, the most the audit allows; the ten
  // folders d0 to d9000 are not counted. File 1234 goes to d1000, since 1234 / 1000 * 1000 is
  // 1000. A folder is made when its first number comes up, except d0, which is made beforehand
  // because the loop starts at 1.
  for (int i = 1; i < 10000; ++i) {
    if (i % 1000 == 0) fs::create_directory(dest / ("d" + std::to_string(i)));
    test_support::write_file(dest / ("d" + std::to_string(i / 1000 * 1000)) / std::to_string(i), "");
  }
  EXPECT_TRUE(audit_web_root(dest));
  test_support::write_file(dest / "one-more", "");
  EXPECT_EQ(audit_web_root(dest).error(), "web bundle exceeds local safety limits");
}

}  // namespace
}  // namespace norvelta::desktop_update
