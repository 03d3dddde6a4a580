/*
 * Checks the pieces a sync run is built from, without contacting a server: choosing a device name,
 * accepting a page of changes, matching a delivered package to its summary, merging the state
 * another window saved, and finding repeated names. Most tests walk a table of cases and compare
 * the returned value or error text with the expected one. The merge test builds two states in
 * memory and checks both the returned flags and the run's own state, because adopt_saved_state
 * changes its first argument.
 */
#include "sync/sync_run.h"

#include "support/environment.h"
#include "sync/sync_feed.h"

#include <gtest/gtest.h>

#include <string>

#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace norvelta::sync {
namespace {

// Changes only ASCII a to z, which is enough to turn a lowercase hex digest into its uppercase
// form.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// An empty text stands for success, so one string column of a table covers both accepted and
// refused cases.
template <class R>
std::string err(const R& result) {
  return result ? std::string() : result.error().text();
}

TEST(DeviceName, TakesTheFirstUsableVariableTrimmedAndCut) {
  // Two bytes per accent. Three blanks and 101 accents give 100 accents (200 bytes), so blanks are
  // trimmed before the cut and the limit counts characters, not bytes; cutting first would leave
  // 97.
  const std::string e_acute = "\xC3\xA9";
  std::string hundred_accents;
  for (int i = 0; i < 100; ++i) hundred_accents += e_acute;
  struct Case {
    std::optional<std::string> computername, hostname;
    std::string name;
  } cases[] = {
      {" \tstudio-pc \t", "host", "studio-pc"},
      {{}, " host ", "host"},
      {std::string(150, 'x'), {}, std::string(100, 'x')},
      {"   " + hundred_accents + e_acute, {}, hundred_accents},
      {"   ", "host", "norvelta on linux"},  // a blank COMPUTERNAME is taken, then falls back
      {{}, {}, "norvelta on linux"},
      {std::string("bad\xFF"), "host", "host"},  // not valid UTF-8: the next variable
  };
  for (const auto& c : cases) {
    base::MapEnvironment env;
    // An absent variable stays unset instead of becoming an empty text: a blank COMPUTERNAME ends
    // the search, while a missing one lets HOSTNAME be tried.
    if (c.computername) env.set("COMPUTERNAME", *c.computername);
    if (c.hostname) env.set("HOSTNAME", *c.hostname);
    EXPECT_EQ(device_name(env), c.name);
  }
}

// The changes of a page share one key and are upserts, so the cases differ only in cursors,
// revisions and that key.
server::ChangeSet page(std::vector<std::pair<std::string, std::uint64_t>> changes, std::string next,
                       std::string key = "demo") {
  server::ChangeSet out;
  for (auto& [cursor, revision] : changes) out.changes.push_back({cursor, key, server::ChangeType::upsert, revision});
  out.next_cursor = std::move(next);
  return out;
}

TEST(ChangePages, ValidationTable) {
  const std::string unordered = "server returned invalid or unordered sync changes";
  const std::string bad_next = "server returned an invalid next sync cursor";
  // Cursors are compared as numbers and must rise strictly from the asked one: after 5, the pair 6
  // and 9 passes in spite of the gap, but 5 or a second 6 does not. The next cursor must equal the
  // last change, so 007 fits a last change of 7; on an empty page it must equal the asked cursor.
  // The key is checked before the cursor: with key aux and cursor x, the name error is returned.
  struct Case {
    server::ChangeSet page;
    std::string asked;
    std::string error;
  } cases[] = {
      {page({}, "5"), "5", ""},
      {page({}, "6"), "5", bad_next},
      {page({}, "4"), "5", bad_next},
      {page({{"6", 1}, {"9", 2}}, "9"), "5", ""},
      {page({{"7", 1}}, "007"), "5", ""},
      {page({{"5", 1}}, "5"), "5", unordered},
      {page({{"6", 1}, {"6", 2}}, "6"), "5", unordered},
      {page({{"8", 1}, {"7", 2}}, "7"), "5", unordered},
      {page({{"6", 0}}, "6"), "5", unordered},
      {page({{"6", 1}}, "7"), "5", bad_next},
      {page({{"x", 1}}, "6"), "5", "sync cursor is invalid"},
      {page({{"6", 1}}, ""), "5", "sync cursor is invalid"},
      {page({{"6", 1}}, "6"), "-1", "sync cursor is invalid"},
      {page({{"x", 1}}, "6", "aux"), "5", "Skill name is not portable"},
      {page({{"6", 1}}, "6", "Demo"), "5", "Skill name is not portable"},
  };
  for (const auto& c : cases) {
    std::string label = c.asked + " -> " + c.page.next_cursor;
    EXPECT_EQ(err(validate_change_set(c.page, c.asked)), c.error) << label;
  }
}

TEST(SyncPackage, MetadataMustMatchTheSummary) {
  std::string skill_md = "---\nname: demo\ndescription: d\n---\nbody\n";
  std::vector<skills::DecodedFile> files = {{"SKILL.md", skill_md}};
  // Hashed from the same files that are delivered, so the unaltered package passes both the
  // comparison with the summary and the check of its contents.
  std::string digest = skills::package_hash(files);
  server::SyncedSkill summary{"demo", "demo", "d", skills::InstallTarget::claude, digest, true, 4};
  // Makes a new package per call, since validation takes it by move and a case may alter it.
  auto delivered = [&] {
    return server::DeliveredPackage{"demo", "d", digest, skills::encode_package_files(files),
                                    skills::InstallTarget::claude};
  };
  auto ok = validate_sync_package(delivered(), summary);
  ASSERT_TRUE(ok) << ok.error();
  // The version is the summary's revision, 4, written as text.
  EXPECT_EQ(ok->version, "4");
  EXPECT_EQ(ok->digest, digest);

  const std::string mismatch = "server sync package metadata mismatch";
  struct Case {
    std::function<void(server::DeliveredPackage&, server::SyncedSkill&)> change;
    std::string error;
  } cases[] = {
      {[&](auto& d, auto&) { d.sha256 = upper(digest); }, ""},
      {[](auto& d, auto&) { d.description = "e"; }, mismatch},
      {[](auto&, auto& s) { s.name = "Demo"; }, mismatch},
      {[](auto& d, auto&) { d.name = "other"; }, mismatch},
      {[](auto& d, auto&) { d.install_target = skills::InstallTarget::agents; }, mismatch},
      {[](auto& d, auto&) { d.sha256.pop_back(); }, mismatch},
      {[](auto& d, auto& s) {
         // Both sides carry the same wrong digest, so the metadata comparison passes and only
         // hashing the files shows the difference.
         d.sha256 = std::string(64, '0');
         s.sha256 = d.sha256;
       },
       "server package SHA-256 mismatch"},
  };
  for (const auto& c : cases) {
    auto d = delivered();
    auto s = summary;
    c.change(d, s);
    EXPECT_EQ(err(validate_sync_package(std::move(d), s)), c.error);
  }
}

// What a run takes from the state another window saved meanwhile: the
// whole state but a cursor behind its own, and, for each skill of the
// batch, whether that window installed a later revision than the one the
// run fetched (only an entry that changed since the run knew it counts, so
// a run alone behaves as before).
TEST(TwoWindows, ARunTakesTheSavedStateAndLeavesNewerRevisionsAlone) {
  const std::string a(64, 'a'), b(64, 'b');
  const auto agents = skills::InstallTarget::agents, claude = skills::InstallTarget::claude;
  // An item is stale only if the saved entry differs from the known one, has the package's target,
  // and has a revision above the fetched one: 7 against 5 counts, 5 and 4 do not. An own entry at
  // 9 is also above 5, but it is unchanged and so does not count.
  struct Case {
    const char* label;
    std::optional<ManagedSkill> known, saved;  // the entry of "demo"
    std::uint64_t fetched;
    bool stale;
  } cases[] = {
      {"nobody else saved", ManagedSkill{a, 3, agents}, ManagedSkill{a, 3, agents}, 5, false},
      {"another window installed a later revision", ManagedSkill{a, 3, agents}, ManagedSkill{b, 7, agents}, 5, true},
      {"another window installed the first copy", std::nullopt, ManagedSkill{b, 7, agents}, 5, true},
      {"another window installed the same revision", ManagedSkill{a, 3, agents}, ManagedSkill{b, 5, agents}, 5, false},
      {"another window installed an older revision", ManagedSkill{a, 3, agents}, ManagedSkill{b, 4, agents}, 5, false},
      {"another window installed into another target", ManagedSkill{a, 3, agents}, ManagedSkill{b, 7, claude}, 5,
       false},
      {"the run's own entry is later than the server's", ManagedSkill{a, 9, agents}, ManagedSkill{a, 9, agents}, 5,
       false},
      {"nothing saved for the skill", ManagedSkill{a, 3, agents}, std::nullopt, 5, false},
  };
  skills::ValidatedPackage package;
  package.name = "demo";
  package.install_target = agents;
  // The item points at package, which must outlive the batch copies; revision 0 is replaced in
  // each case.
  const std::vector<SyncBatchItem> items = {{"/root", &package, 0}};
  for (const auto& c : cases) {
    LocalSyncState known, saved;
    // The device keys differ, and "other" exists only in the saved state, so the equality check
    // below shows that the whole state was taken and not just the entry of "demo".
    known.device_key = "device-run";
    saved.device_key = "device-saved";
    known.cursor = "10";
    saved.cursor = "12";
    if (c.known) known.managed["demo"] = *c.known;
    if (c.saved) saved.managed["demo"] = *c.saved;
    saved.managed["other"] = ManagedSkill{b, 1, claude};
    std::vector<SyncBatchItem> batch = items;
    batch[0].revision = c.fetched;
    // The flags depend on the entries known before the call, although the same call replaces them.
    EXPECT_EQ(adopt_saved_state(known, saved, batch), std::vector<bool>{c.stale}) << c.label;
    EXPECT_EQ(known, saved) << c.label;
  }

  // The cursor: the further of the two, as stored.
  struct CursorCase {
    // 10 and 010 are equal as numbers; on such a tie the run's own text is kept unchanged.
    const char *known, *saved, *kept;
  } cursors[] = {{"10", "12", "12"}, {"12", "10", "12"}, {"10", "010", "10"}, {"0", "0", "0"}};
  for (const auto& c : cursors) {
    LocalSyncState known, saved;
    known.cursor = c.known;
    saved.cursor = c.saved;
    // An empty batch yields no flags, yet the cursor is still settled.
    EXPECT_TRUE(adopt_saved_state(known, saved, {}).empty());
    EXPECT_EQ(known.cursor, c.kept) << c.known << " / " << c.saved;
    EXPECT_EQ(later_cursor(c.known, c.saved), c.kept) << c.known << " / " << c.saved;
  }
}

// Case matters, so "a" and "A" are different names; "a" occurs three times in the first list and
// is reported once.
TEST(DuplicateNames, EveryRepeatedKeyOnce) {
  EXPECT_EQ(duplicate_names({"a", "b", "a", "c", "a", "b"}), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(duplicate_names({"a", "A"}).empty());
}

}  // namespace
}  // namespace norvelta::sync
