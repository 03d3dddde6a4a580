/*
 * Checks how the sync state is parsed, validated, saved and loaded, using real files in temporary
 * directories. A save works with three files: the state itself, a next file whose rename into
 * place is the commit, and a backup that is removed afterwards. A load settles whatever mix of
 * these it finds, so several tests disturb or stop a save and then load with the real file system,
 * as a restarted program would. Strict reading is tested separately through read_sync_state, which
 * is given a single path and does no recovery.
 */
#include "sync/sync_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/files.h"
#include "support/injecting_fs.h"
#include "support/temp_dir.h"

namespace norvelta::sync {
namespace {

namespace fs = std::filesystem;
using test_support::InjectingFs;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Has the form validation asks for: 64 lowercase hex digits. The cases with 63 digits or with
// uppercase letters are refused.
const std::string kSha(64, 'a');

// Success gives an empty text, which matches the empty error column of accepted cases and can be
// added to a failure message.
template <class R>
std::string err(const R& result) {
  return result ? std::string() : result.error().text();
}

// A valid state whose cursor tells one sample from another. "beta" is added before "alpha" so that
// the save test can show that the written order is by name and not by insertion.
LocalSyncState sample(std::string cursor = "5") {
  LocalSyncState state;
  state.device_key = "device-0123456789abcdef0123456789abcdef";
  state.cursor = std::move(cursor);
  state.managed["beta"] = {kSha, 2, InstallTarget::claude};
  state.managed["alpha"] = {std::string(64, '0'), 1, InstallTarget::agents};
  return state;
}

// Pastes its arguments in without escaping. The version and the managed part are raw JSON, which
// lets a case pass 1.0 or an array; the key and the cursor get their quotes here.
std::string doc(std::string_view version, std::string_view key, std::string_view cursor, std::string_view managed) {
  return "{\"version\":" + std::string(version) + ",\"deviceKey\":\"" + std::string(key) + "\",\"cursor\":\"" +
         std::string(cursor) + "\",\"managed\":" + std::string(managed) + "}";
}

TEST(SyncCursor, ParsesOnlyDecimalU64Texts) {
  // Length and value are limited separately: 20 zeros give 0, but 21 zeros are refused although
  // the value would fit. 18446744073709551615 is the largest 64-bit value, and one more is refused
  // instead of wrapping to 0. Signs, blanks and fractions are refused too.
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {std::string(20, '0'), 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", {}},
      {"", {}},
      {"+5", {}},
      {"-1", {}},
      {"1 ", {}},
      {"1.0", {}},
      {std::string(21, '0'), {}},
  };
  for (const auto& c : cases) {
    auto got = parse_cursor(c.text);
    if (c.value) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.value) << c.text;
    } else {
      EXPECT_EQ(got.error(), "sync cursor is invalid") << c.text;
    }
  }
}

TEST(SyncStateFormat, StrictReadingAndValidation) {
  const std::string key = "device-0123456789abcdef0123456789abcdef";
  const std::string entry = "{\"sha256\":\"" + kSha + "\",\"revision\":3,\"installTarget\":\"claude\"}";
  const std::string invalid = "sync state is invalid";
  // Besides the object form, the reader accepts the fields as arrays in their fixed order, and the
  // target as an object with a null value. Missing, extra and repeated state fields are refused,
  // as is text after the document. Well-formed documents can still fail on their entries, with a
  // separate message for a bad name and for a bad digest or a revision of 0.
  struct Case {
    std::string bytes;
    std::string error;  // empty: accepted
  } cases[] = {
      {doc("1", key, "0", "{}"), ""},
      {doc("1", key, "007", "{\"a\":" + entry + "}"), ""},
      {"[1,\"" + key + "\",\"0\",{\"a\":[\"" + kSha + "\",3,{\"claude\":null}]}]", ""},
      {doc("1", std::string(128, 'k'), "0", "{}"), ""},
      {doc("1", std::string(129, 'k'), "0", "{}"), invalid},
      {doc("1", "-key", "0", "{}"), invalid},
      {doc("1", "_key", "0", "{}"), invalid},
      {doc("2", key, "0", "{}"), invalid},
      {doc("256", key, "0", "{}"), invalid},
      {doc("1.0", key, "0", "{}"), invalid},
      {doc("1", key, "", "{}"), invalid},
      {doc("1", key, "+1", "{}"), invalid},
      {doc("1", key, "18446744073709551616", "{}"), invalid},
      {doc("1", key, "0", "{}").insert(1, "\"extra\":1,"), invalid},
      {"{\"version\":1,\"deviceKey\":\"" + key + "\",\"cursor\":\"0\"}", invalid},
      {"{\"version\":1,\"deviceKey\":\"" + key + "\",\"cursor\":\"0\",\"cursor\":\"0\",\"managed\":{}}", invalid},
      {doc("1", key, "0", "{}") + "x", invalid},
      {doc("1", key, "0", "{\"con\":" + entry + "}"), "Skill name is not portable"},
      {doc("1", key, "0", "{\"Abc\":" + entry + "}"), "Skill name is not portable"},
      {doc("1", key, "0",
           "{\"a\":{\"sha256\":\"" + std::string(64, 'A') + "\",\"revision\":3,\"installTarget\":\"claude\"}}"),
       "sync state contains invalid managed Skill metadata"},
      {doc("1", key, "0",
           "{\"a\":{\"sha256\":\"" + std::string(63, 'a') + "\",\"revision\":3,\"installTarget\":\"claude\"}}"),
       "sync state contains invalid managed Skill metadata"},
      {doc("1", key, "0", "{\"a\":{\"sha256\":\"" + kSha + "\",\"revision\":0,\"installTarget\":\"claude\"}}"),
       "sync state contains invalid managed Skill metadata"},
      {doc("1", key, "0", "{\"a\":{\"sha256\":\"" + kSha + "\",\"revision\":1,\"installTarget\":\"codex\"}}"), invalid},
      {doc("1", key, "0", "{\"a\":{\"sha256\":\"" + kSha + "\",\"revision\":1,\"installTarget\":{\"claude\":1}}}"),
       invalid},
      {doc("1", key, "0", "{\"a\":{\"sha256\":\"" + kSha + "\",\"revision\":1}}"), invalid},
      {doc("1", key, "0", "{\"a\":[\"" + kSha + "\",1,\"claude\",2]}"), invalid},
      {doc("1", key, "0", "[]"), invalid},
  };
  TempDir dir;
  for (const auto& c : cases) {
    fs::path file = dir.path / "state";
    // The same path is rewritten for each case, so a result depends only on the bytes of that
    // case.
    write_file(file, c.bytes);
    auto got = read_sync_state(base::real_fs(), file);
    if (c.error.empty())
      EXPECT_TRUE(got) << c.bytes << " -> " << err(got);
    else
      EXPECT_EQ(err(got), c.error) << c.bytes;
  }
  // A repeated managed key keeps the later entry.
  write_file(dir.path / "state", doc("1", key, "0",
                                     "{\"a\":" + entry + ",\"a\":{\"sha256\":\"" + kSha +
                                         "\",\"revision\":9,\"installTarget\":\"agents\"}}"));
  // Revision 9 replaces the 3 of the first "a". Repeating a top-level field such as cursor is an
  // error, but repeating a managed name is not.
  auto later = read_sync_state(base::real_fs(), dir.path / "state");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->managed.at("a").revision, 9u);
}

TEST(SyncStateFormat, SizeLimitAndFileKinds) {
  TempDir dir;
  fs::path file = dir.path / "state";
  // A file of exactly the limit passes the size check and fails only because blanks are no JSON
  // document. One byte more gives the size error, so the limit itself is still allowed.
  write_file(file, std::string(kMaxSyncStateBytes, ' '));
  EXPECT_EQ(err(read_sync_state(base::real_fs(), file)), "sync state is invalid");
  write_file(file, std::string(kMaxSyncStateBytes + 1, ' '));
  EXPECT_EQ(err(read_sync_state(base::real_fs(), file)), "sync state is too large");
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(err(read_sync_state(base::real_fs(), file)), "sync state must be a regular file");
  // The link leads to a valid state, so the refusal is due to the link itself and not to what it
  // points at.
  write_file(dir.path / "real", encode_sync_state(sample()));
  fs::create_symlink(dir.path / "real", dir.path / "link");
  EXPECT_EQ(err(read_sync_state(base::real_fs(), dir.path / "link")), "sync state must be a regular file");
}

TEST(SyncStateFile, SaveWritesCompactOrderedJsonAndReadsBack) {
  TempDir dir;
  LocalSyncState state = sample();
  ASSERT_TRUE(save_sync_state(base::real_fs(), dir.path, state));
  // Compares the exact bytes: no blanks, fields in a fixed order, and "alpha" before "beta".
  EXPECT_EQ(read_file(dir.path / "sync-state.json"),
            "{\"version\":1,\"deviceKey\":\"device-0123456789abcdef0123456789abcdef\",\"cursor\":\"5\",\"managed\":"
            "{\"alpha\":{\"sha256\":\"" +
                std::string(64, '0') +
                "\",\"revision\":1,\"installTarget\":\"agents\"},"
                "\"beta\":{\"sha256\":\"" +
                kSha + "\",\"revision\":2,\"installTarget\":\"claude\"}}}");
  EXPECT_EQ(load_sync_state(base::real_fs(), dir.path).value(), state);
  // The first save had no file to replace; this one goes over an existing state, and afterwards
  // neither a next nor a backup file may remain.
  state.cursor = "6";
  ASSERT_TRUE(save_sync_state(base::real_fs(), dir.path, state));
  EXPECT_EQ(load_sync_state(base::real_fs(), dir.path).value(), state);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"sync-state.json"});

  // A save refuses to run over a surviving backup, after clearing a stale next.
  write_file(dir.path / "sync-state.backup", "old");
  write_file(dir.path / "sync-state.next", "stale");
  // Cursor 7 stays in memory only. Both refused saves below must leave the file at 6.
  state.cursor = "7";
  EXPECT_EQ(err(save_sync_state(base::real_fs(), dir.path, state)),
            "sync state backup already exists; restart to recover it");
  EXPECT_FALSE(fs::exists(dir.path / "sync-state.next"));
  EXPECT_EQ(read_sync_state(base::real_fs(), dir.path / "sync-state.json")->cursor, "6");

  // An invalid state is refused before any file is touched.
  fs::remove(dir.path / "sync-state.backup");
  // The uppercase letter makes the name invalid. The backup was removed first, since otherwise its
  // own error could hide this one.
  state.managed["Bad"] = {kSha, 1, InstallTarget::agents};
  EXPECT_EQ(err(save_sync_state(base::real_fs(), dir.path, state)), "Skill name is not portable");
  EXPECT_EQ(read_sync_state(base::real_fs(), dir.path / "sync-state.json")->cursor, "6");
}

// A backup that cannot be removed after the new state is in place does
// not fail the save: it is reported as a warning, and the next load
// removes it.
TEST(SyncStateFile, UnremovableBackupIsAWarningOfASuccessfulSave) {
  TempDir dir;
  LocalSyncState state = sample("1");
  ASSERT_TRUE(save_sync_state(base::real_fs(), dir.path, state));
  InjectingFs stuck;
  stuck.real_flush = false;
  // A nonzero result is the errno the operation fails with, and 0 lets it go on. Only removing the
  // backup fails, so the commit itself is not disturbed.
  stuck.hook = [](const std::string& op, const std::string& name) {
    return op == "unlink" && name.ends_with("sync-state.backup") ? EACCES : 0;
  };
  state.cursor = "2";
  // Captures around this one save only, so the text searched below comes from it.
  testing::internal::CaptureStderr();
  auto saved = save_sync_state(stuck, dir.path, state);
  std::string warnings = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_NE(warnings.find("[norvelta] sync state saved but its backup could not be removed: "), std::string::npos)
      << warnings;
  EXPECT_TRUE(fs::exists(dir.path / "sync-state.backup"));
  // Both files are present here and the backup holds cursor 1. A valid state file wins over the
  // backup, so the load returns cursor 2 and then removes the leftover.
  EXPECT_EQ(load_sync_state(base::real_fs(), dir.path).value(), state);
  EXPECT_FALSE(fs::exists(dir.path / "sync-state.backup"));
}

TEST(SyncStateFile, NewStateHasAFreshDeviceKey) {
  TempDir a, b;
  // The "app" directory does not exist yet; the load creates it together with the state file.
  auto first = load_sync_state(base::real_fs(), a.path / "app");
  auto second = load_sync_state(base::real_fs(), b.path / "app");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->version, 1);
  EXPECT_EQ(first->cursor, "0");
  EXPECT_TRUE(first->managed.empty());
  // 7 characters of "device-" and 32 more make 39.
  EXPECT_EQ(first->device_key.size(), 39u);
  EXPECT_EQ(first->device_key.rfind("device-", 0), 0u);
  EXPECT_NE(first->device_key, second->device_key);
  // Loading again gives the same key, so the first load must have stored it and not just returned
  // it.
  EXPECT_EQ(load_sync_state(base::real_fs(), a.path / "app")->device_key, first->device_key);
  EXPECT_TRUE(fs::exists(a.path / "app" / "sync-state.json"));
  EXPECT_FALSE(fs::exists(a.path / "app" / "sync-state.next"));
}

// What a load makes of every combination of the three files.
TEST(SyncStateFile, LoadSettlesEveryCombination) {
  const std::string A = encode_sync_state(sample("1"));
  const std::string B = encode_sync_state(sample("2"));
  const std::string bad = "{";
  // A valid state file wins over the other two. If it is missing or invalid, a valid backup is
  // restored, even when a valid next file is there, because a backup means the save had an older
  // state to return to. A next file is promoted only when both others are missing; beside an
  // invalid state it is not used, and the load fails.
  struct Case {
    std::optional<std::string> state, backup, next;
    // The kind is told by the text: "new" is tested first, then one or two characters mean a
    // cursor, and anything longer is an error text. A cursor of three digits would be taken for an
    // error.
    std::string expect;  // a cursor, "new", or an error text
    // Left empty for a new state, whose random key makes its bytes unpredictable; the file is then
    // not compared.
    std::optional<std::string> file_after;  // content of sync-state.json afterwards
  } cases[] = {
      {{}, {}, {}, "new", {}},
      {{}, {}, A, "1", A},
      // An invalid next file left by a first save is discarded.
      {{}, {}, bad, "new", {}},
      {{}, A, B, "1", A},
      {{}, A, {}, "1", A},
      {A, B, B, "1", A},
      {A, {}, bad, "1", A},
      {bad, {}, A, "sync state is invalid", bad},
      {bad, A, B, "1", A},
      {bad, bad, {}, "sync state and its backup are invalid: sync state is invalid; sync state is invalid", bad},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.state) write_file(dir.path / "sync-state.json", *c.state);
    if (c.backup) write_file(dir.path / "sync-state.backup", *c.backup);
    if (c.next) write_file(dir.path / "sync-state.next", *c.next);
    auto got = load_sync_state(base::real_fs(), dir.path);
    std::string label = std::string(c.state ? "S" : "-") + (c.backup ? "B" : "-") + (c.next ? "N" : "-");
    if (c.expect == "new") {
      ASSERT_TRUE(got) << label << err(got);
      EXPECT_EQ(got->cursor, "0") << label;
      EXPECT_EQ(got->device_key.size(), 39u) << label;
    } else if (c.expect.size() <= 2) {
      ASSERT_TRUE(got) << label << err(got);
      EXPECT_EQ(got->cursor, c.expect) << label;
    } else {
      EXPECT_EQ(err(got), c.expect) << label;
    }
    if (c.file_after) {
      EXPECT_EQ(read_file(dir.path / "sync-state.json"), *c.file_after) << label;
    }
    // Only a successful load has to clear the other two files; for a failed one their fate is not
    // checked here.
    if (got) {
      EXPECT_FALSE(fs::exists(dir.path / "sync-state.next")) << label;
      EXPECT_FALSE(fs::exists(dir.path / "sync-state.backup")) << label;
    }
  }
}

TEST(SyncStateFile, DirectoryAtStateIsReplacedByBackup) {
  TempDir dir;
  // The inner directory makes it non-empty, so a plain removal of an empty directory would not be
  // enough to clear the way for the backup.
  fs::create_directories(dir.path / "sync-state.json" / "inner");
  EXPECT_EQ(err(load_sync_state(base::real_fs(), dir.path)), "sync state must be a regular file");
  write_file(dir.path / "sync-state.backup", encode_sync_state(sample("3")));
  EXPECT_EQ(load_sync_state(base::real_fs(), dir.path)->cursor, "3");
}

// A save stopped at every single file operation: the next load returns the
// old state before the commit rename and the new one from it on.
TEST(SyncStateFile, CrashAtEveryOperationOfASave) {
  for (bool first_save : {false, true}) {
    // Has no upper bound of its own: n grows by one until a save runs to its end without reaching
    // the crash point, so the number of operations need not be known here.
    for (std::size_t n = 1;; ++n) {
      TempDir dir;
      LocalSyncState old_state = sample("1");
      // A first save starts from an empty directory, with no old state to fall back on.
      if (!first_save) {
        ASSERT_TRUE(save_sync_state(base::real_fs(), dir.path, old_state));
      }
      InjectingFs crashing;
      crashing.real_flush = false;
      crashing.crash_at = n;
      std::optional<std::size_t> commit_op;
      bool wrote_next = false;
      // The checks below count on the hook seeing an operation only if the crash did not stop it.
      // So commit_op is set once the commit rename goes ahead, and wrote_next once the new content
      // has been written.
      crashing.hook = [&](const std::string& op, const std::string& name) {
        if (op == "rename" && name.ends_with("sync-state.next")) commit_op = crashing.operations();
        if (op == "write_all") wrote_next = true;
        return 0;
      };
      LocalSyncState new_state = sample("2");
      auto saved = save_sync_state(crashing, dir.path, new_state);
      bool crashed = crashing.crashed();
      // Uses the real file system, so recovery sees just the files the stopped save left behind.
      auto loaded = load_sync_state(base::real_fs(), dir.path);
      ASSERT_TRUE(loaded) << "crash at " << n << ": " << loaded.error();
      if (commit_op) {
        EXPECT_EQ(*loaded, new_state) << "crash at " << n;
      } else if (first_save) {
        // A whole next file of a first save is promoted; anything less is
        // discarded and a new state made.
        EXPECT_EQ(loaded->cursor, wrote_next ? "2" : "0") << "crash at " << n;
      } else {
        EXPECT_EQ(*loaded, old_state) << "crash at " << n;
      }
      // The save reports success exactly when the commit rename took place. A crash after it,
      // during cleanup, must not turn the result into a failure, as the new state is already the
      // one that will be loaded.
      EXPECT_EQ(saved.has_value(), commit_op.has_value()) << "crash at " << n;
      std::size_t files = 0;
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path)) ++files;
      // Whatever the crash left, the load ends with the state file alone in the directory.
      EXPECT_EQ(files, 1u) << "crash at " << n;
      // Comes after the checks, so the final round, a complete save, is verified as well.
      if (!crashed) break;
    }
  }
}

}  // namespace
}  // namespace norvelta::sync
