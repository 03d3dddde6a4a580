// The active bundle pointer on disk and the store's path and removal helpers.
#include "desktop_update/bundle_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/injecting_fs.h"
#include "support/temp_dir.h"
#include "support/update_state.h"

namespace norvelta::desktop_update {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Stands in for a digest by its length alone, 64 characters as in a hex SHA-256. No archive is
// hashed in these tests; they need a recognisable value that comes back unchanged.
const std::string kSha = std::string(64, 'a');

// A confirmed pointer (the last member, ready, is true). Tests change a copy of it, so that the
// old and the new pointer compare unequal and a reader can tell which of them is on disk.
CurrentPointer sample_pointer() {
  return CurrentPointer{2, "0.2.3", WebRecord{"web-42-abcdef0", 42, kSha, 1234}, true};
}

// Sorted because directory iteration has no defined order. Dot files are listed too, which is how
// a temporary file left behind by a write shows up in the comparisons below. Subfolders are named
// but not entered.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CurrentPointerFile, WritesOneCompactLineDurablyAndReplacesInOneRename) {
  TempDir dir;
  fs::path root = dir.path / "data" / "updates-v2";  // does not exist yet
  fs::path target = root / "current.json";
  ASSERT_TRUE(write_json_atomic(target, sample_pointer()));
  // Compared byte for byte: the order of the members, the absence of white space and the single
  // newline at the end are all part of the expected form.
  EXPECT_EQ(read_file(target),
            R"({"schemaVersion":2,"shellVersion":"0.2.3","current":{"releaseId":"web-42-abcdef0","sequence":42,)"
            R"("sha256":")" +
                kSha +
                R"(","compressedSize":1234},"ready":true})"
                "\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  CurrentPointer next = sample_pointer();
  next.ready = false;
  // A quote, a backslash and a tab have to be escaped in JSON. Reading the file back and comparing
  // whole pointers shows that writer and reader agree on the escapes.
  next.shell_version = "quote \" backslash \\ tab \t";
  ASSERT_TRUE(write_json_atomic(target, next));
  EXPECT_EQ(read_current_pointer(read_file(target)), next);
  // Two writes have happened by now, so a temporary file from either of them would be a second
  // name here.
  EXPECT_EQ(names_in(root), std::vector<std::string>{"current.json"});
}

TEST(CurrentPointerFile, OnceRenamedIntoPlaceThePointerIsWrittenEvenWhenItsFolderCannotBeFlushed) {
  // A caller that took the write for failed would delete the release that
  // the file on disk now names.
  TempDir dir;
  fs::path target = dir.path / "current.json";
  ASSERT_TRUE(write_json_atomic(target, sample_pointer()));
  // Made after the first write, so that one flushes its folder normally and the replacement alone
  // runs under the failure.
  test_support::FailingFolderFlush failing;
  CurrentPointer next = sample_pointer();
  next.ready = false;
  auto written = write_json_atomic(target, next);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_current_pointer(read_file(target)), next);
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"current.json"});
}

TEST(CurrentPointerFile, FailuresLeaveThePreviousPointerAndNoTemporaryFile) {
  TempDir dir;
  // A bare file name has an empty parent path, so there is no folder in which to create the file,
  // and the write is refused with this message.
  EXPECT_EQ(write_json_atomic("current.json", sample_pointer()).error(), "update state path has no parent");

  // A regular file stands where the target's folder should be, which makes the very first step,
  // creating the folder, fail.
  write_file(dir.path / "file", "x");
  auto under_file = write_json_atomic(dir.path / "file" / "current.json", sample_pointer());
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().starts_with("failed to create update state directory: ")) << under_file.error();

  // A folder in the target's place cannot be replaced by the rename.
  fs::create_directories(dir.path / "root" / "current.json" / "inner");
  auto over_folder = write_json_atomic(dir.path / "root" / "current.json", sample_pointer());
  ASSERT_FALSE(over_folder);
  EXPECT_TRUE(over_folder.error().starts_with("failed to publish update state: ")) << over_folder.error();
  // The failure comes as late as the rename, when the temporary file already exists. The single
  // name left shows that the failed write removed it again.
  EXPECT_EQ(names_in(dir.path / "root"), std::vector<std::string>{"current.json"});
  EXPECT_TRUE(fs::is_directory(dir.path / "root" / "current.json" / "inner"));
}

// Runs the same write with the crash moved one operation later each time, in a fresh folder, until
// a run ends without a crash. With six operations, crash_at 1 to 6 crash and 7 completes, which
// ends the inner loop and gives the count checked at the end.
TEST(CurrentPointerFile, ACrashAtAnyOperationLeavesTheOldPointerOrTheNewOneWhole) {
  // First pointer (the folder holds none yet) and a replacement of one.
  CurrentPointer next = sample_pointer();
  next.current = WebRecord{"web-43-abcdef1", 43, std::string(64, 'b'), 4321};
  next.ready = false;
  for (bool replacing : {false, true}) {
    std::size_t operations = 0;
    for (std::size_t crash_at = 1;; ++crash_at) {
      TempDir dir;
      fs::path target = dir.path / "current.json";
      if (replacing) {
        // Written through the overload without the injected file system, so these operations are
        // not counted and both rounds of the outer loop expect the same number.
        ASSERT_TRUE(write_json_atomic(target, sample_pointer()));
      }
      test_support::InjectingFs fsys;
      fsys.crash_at = crash_at;
      auto written = write_json_atomic(fsys, target, next);
      if (!fsys.crashed()) {
        // Past the last operation: the whole sequence ran.
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(read_current_pointer(read_file(target)), next);
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"current.json"});
        operations = fsys.operations();
        break;
      }
      // The pointer counts as written once renamed; before that the write
      // fails and the previous pointer (or none) stays.
      bool in_place = fs::exists(target) && read_current_pointer(read_file(target)) == next;
      // False both when there is no file and when the old pointer is still there; the two branches
      // below tell these apart. Where the new pointer is in place, the result of the write is left
      // open, since the crash may have come after the rename.
      if (!in_place) {
        EXPECT_FALSE(written) << crash_at;
        if (replacing) {
          EXPECT_EQ(read_current_pointer(read_file(target)), sample_pointer()) << crash_at;
        } else {
          EXPECT_FALSE(fs::exists(target)) << crash_at;
        }
      }
      // Besides the pointer at most a temporary file, never a second pointer.
      for (const auto& name : names_in(dir.path)) {
        // A crashed writer cannot clean up after itself, so a temporary file is tolerated here,
        // unlike after a completed or an ordinarily failed write.
        EXPECT_TRUE(name == "current.json" || name.starts_with(".tmp")) << name;
      }
    }
    // create, two writes, flush, rename, folder flush.
    EXPECT_EQ(operations, 6u);
  }
}

// Each refused row departs from a readable form in one point, so a row that starts to read names
// the rule that was lost. The accepted rows hold values such as schemaVersion 0 and the digest
// "s": the reader judges shape and types, and leaves the meaning of the values to its caller.
TEST(CurrentPointerFile, ReaderIsStrict) {
  const std::string record = R"({"releaseId":"web-42-abcdef0","sequence":42,"sha256":"s","compressedSize":1})";
  // Adds nothing but the outer braces, so that a row can leave out, repeat or add members freely.
  auto pointer = [&](std::string body) { return "{" + body + "}"; };
  struct Case {
    std::string label;
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {"written form",
       pointer(R"("schemaVersion":2,"shellVersion":"0.2.3","current":)" + record + R"(,"ready":true)") + "\n", true},
      {"other order and white space",
       " \r\n{ \"ready\" : false ,\n\t\"current\" : " + record + R"( , "shellVersion":"x", "schemaVersion":0 })", true},
      {"both array forms", R"([2,"0.2.3",["web-42-abcdef0",42,"s",1],true])", true},
      {"array form of three", R"([2,"0.2.3",["web-42-abcdef0",42,"s",1]])", false},
      {"an additional member",
       pointer(R"("schemaVersion":2,"shellVersion":"v","current":)" + record + R"(,"ready":true,"x":1)"), false},
      {"a repeated ready",
       pointer(R"("schemaVersion":2,"shellVersion":"v","current":)" + record + R"(,"ready":true,"ready":true)"), false},
      {"no current", pointer(R"("schemaVersion":2,"shellVersion":"v","ready":true)"), false},
      {"schemaVersion 256",
       pointer(R"("schemaVersion":256,"shellVersion":"v","current":)" + record + R"(,"ready":true)"), false},
      {"schemaVersion 2.0",
       pointer(R"("schemaVersion":2.0,"shellVersion":"v","current":)" + record + R"(,"ready":true)"), false},
      {"sequence -1", R"([2,"v",["web-42-abcdef0",-1,"s",1],true])", false},
      {"sequence as a string", R"([2,"v",["web-42-abcdef0","42","s",1],true])", false},
      {"ready as a string", R"([2,"v",["web-42-abcdef0",42,"s",1],"true"])", false},
      {"an unknown member in current",
       R"([2,"v",{"releaseId":"r","sequence":1,"sha256":"s","compressedSize":1,"x":0},true])", false},
      {"a byte order mark", "\xEF\xBB\xBF[2,\"v\",[\"r\",1,\"s\",1],true]", false},
      {"a second value", R"([2,"v",["r",1,"s",1],true] [])", false},
  };
  for (const auto& c : cases) {
    auto read = read_current_pointer(c.text);
    // The reader's error is printed for rows that were refused; the label identifies the row in
    // both cases.
    EXPECT_EQ(read.has_value(), c.reads) << c.label << (read ? "" : ": " + read.error());
  }
}

TEST(BundleStore, PathsOfAReleaseNeedAValidReleaseId) {
  fs::path root = "/data/updates-v2";
  EXPECT_EQ(*bundle_root(root, "web-42-abcdef0"), root / "web" / "web-42-abcdef0");
  EXPECT_EQ(*bundle_content_root(root, "web-42-abcdef0"), root / "web" / "web-42-abcdef0" / "content");
  // Besides the empty id, these are ids that climb out of the store, an absolute path (which would
  // replace the root when joined to it), and near misses: a surplus part, an empty number and a
  // missing last part.
  for (std::string bad : {"", "../x", "web-42-abcdef0/../..", "/etc", "web-42-abcdef0-x", "web--abcdef0", "web-42"}) {
    EXPECT_EQ(bundle_root(root, bad).error(), "web release id is invalid") << bad;
    EXPECT_EQ(bundle_content_root(root, bad).error(), "web release id is invalid") << bad;
  }
}

// Covers a link inside the tree being removed and a link given as the path itself. In both cases
// the link has to go while the folder it points to keeps its file.
TEST(BundleStore, RemovalNeverFollowsLinks) {
  TempDir dir;
  write_file(dir.path / "outside" / "keep.txt", "keep");
  write_file(dir.path / "release" / "content" / "index.html", "x");
  fs::create_directory_symlink(dir.path / "outside", dir.path / "release" / "content" / "link");
  fs::create_directory_symlink(dir.path / "outside", dir.path / "link-to-outside");

  EXPECT_TRUE(remove_directory_if_exists(dir.path / "release"));
  EXPECT_FALSE(fs::exists(dir.path / "release"));
  EXPECT_TRUE(remove_directory_if_exists(dir.path / "link-to-outside"));
  // Asks about the link itself, because exists() would follow it and answer for the target.
  EXPECT_FALSE(fs::is_symlink(dir.path / "link-to-outside"));
  // A path that is already gone counts as removed, so a removal can be repeated without an error.
  EXPECT_TRUE(remove_file_if_exists(dir.path / "missing"));
  EXPECT_TRUE(remove_directory_if_exists(dir.path / "missing"));
  EXPECT_EQ(read_file(dir.path / "outside" / "keep.txt"), "keep");
}

TEST(BundleStore, RecordFromPolicyTakesTheLatestSequence) {
  WebPolicy web;
  web.latest_sequence = 9;
  // Differs from the latest sequence, so taking the wrong one of the two would give 3 instead of 9
  // in the record.
  web.minimum_sequence = 3;
  web.release_id = "web-9-abcdef0";
  web.sha256 = kSha;
  web.compressed_size = 77;
  EXPECT_EQ(record_from_policy(web), (WebRecord{"web-9-abcdef0", 9, kSha, 77}));
}

}  // namespace
}  // namespace norvelta::desktop_update
