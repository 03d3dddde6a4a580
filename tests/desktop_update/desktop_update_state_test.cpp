// The update state at start-up: which stored pointers restore a downloaded
// web bundle (checked against real archives made by the `zip` tool), what is
// removed otherwise, the initial status, and local-only mode.
#include "desktop_update/desktop_update_state.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/process.h"
#include "desktop_update/policy_rules.h"
#include "support/descriptor_limit.h"
#include "support/files.h"
#include "support/policy_signing.h"
#include "support/temp_dir.h"

namespace norvelta::desktop_update {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Names the folder under web/ and the release in the records made below, so the pointer and the
// archive on disk refer to the same release.
constexpr std::string_view kRelease = "web-42-abcdef0";

// Each test gets its own temporary folder, plus a protocol and a version state that start() hands
// to the code under test. Tests judge a start by three things: what is left on disk, which folder
// the protocol serves, and which sequence the versions hold. These members outlive a single start,
// so a test that starts repeatedly resets them where an earlier result could hide a later one.
class UpdateStateTest : public ::testing::Test {
 public:
  fs::path root() const { return dir.path / "updates-v2"; }
  fs::path release() const { return root() / "web" / std::string(kRelease); }
  fs::path pointer_file() const { return root() / "current.json"; }

  // A real bundle archive at web/{release}/bundle.zip; answers its record.
  WebRecord store_bundle(const std::vector<std::pair<std::string, std::string>>& files = {
                             {"index.html", "<!doctype html><title>bundle</title>"}, {"assets/app.js", "run()"}}) {
    // A new source folder per call, so files of an earlier bundle do not end up in a later
    // archive.
    fs::path source = dir.path / ("source-" + std::to_string(bundles++));
    for (const auto& [name, bytes] : files) write_file(source / name, bytes);
    fs::create_directories(release());
    fs::remove(release() / "bundle.zip");  // zip would add to an existing archive
    base::ProcessOptions options;
    // Zipping "." from inside the source folder gives entries such as index.html at the top of the
    // archive, without the folder's own name before them.
    options.cwd = source;
    auto zipped = base::run_process({"zip", "-q", "-r", (release() / "bundle.zip").string(), "."}, options);
    EXPECT_TRUE(zipped && zipped->exit_code == 0) << (zipped ? zipped->err : zipped.error());
    std::string archive = read_file(release() / "bundle.zip");
    // Digest and size are taken from the finished archive, so the record matches the disk until a
    // test changes one of them. The sequence is 42 whatever the files are.
    return WebRecord{std::string(kRelease), 42, base::sha256_hex(archive), archive.size()};
  }

  void store_pointer(const CurrentPointer& pointer) { ASSERT_TRUE(write_json_atomic(pointer_file(), pointer)); }

  // Without a config the state starts with updates disabled and no client. A failed start is
  // reported as a test failure and gives a null pointer, because a function that returns a value
  // cannot use ASSERT.
  std::shared_ptr<DesktopUpdateState> start(std::optional<UpdateConfig> config = std::nullopt) {
    auto state = DesktopUpdateState::initialize_with(root(), protocol, versions, std::move(config));
    EXPECT_TRUE(state) << state.error();
    return state ? *state : nullptr;
  }

  // The ordered JSON type keeps the members in the order they were written, which lets the tests
  // compare the whole text.
  std::string status_json(DesktopUpdateState& state) { return nlohmann::ordered_json(*state.status()).dump(); }

  TempDir dir;
  WebProtocolRoot protocol;
  base::RuntimeVersionState versions;
  int bundles = 0;
};

TEST_F(UpdateStateTest, WithoutAPointerTheBuiltInInterfaceIsServed) {
  // Set beforehand so that the check below proves that start-up clears it, rather than finding the
  // default.
  versions.set_policy_verified(true);
  auto off = start();
  EXPECT_TRUE(fs::is_directory(root() / "web"));
  EXPECT_FALSE(protocol.get());
  EXPECT_FALSE(versions.policy_verified());
  EXPECT_FALSE(off->client());
  EXPECT_EQ(
      status_json(*off),
      R"({"state":"idle","decision":"none","enabled":false,"shellVersion":"0.2.3","webSequence":1,"channel":"stable"})");
  auto on = start(test_support::test_update_config());
  EXPECT_TRUE(on->client());
  EXPECT_EQ(
      status_json(*on),
      R"({"state":"idle","decision":"none","enabled":true,"shellVersion":"0.2.3","webSequence":1,"channel":"stable"})");
}

TEST_F(UpdateStateTest, AReadyPointerIsRestoredFromItsVerifiedArchive) {
  WebRecord record = store_bundle();
  // This is 2^53 - 1, the largest sequence that is accepted; the next test refuses 2^53. The
  // release id still says 42, so the restore does not require the two numbers to agree.
  record.sequence = 9007199254740991u;
  store_pointer({2, "0.2.3", record, true});
  std::string pointer_bytes = read_file(pointer_file());
  // What changed while the program was not running is replaced; a leftover
  // of an interrupted restore stays.
  write_file(release() / "content" / "index.html", "tampered");
  // Not in the archive. Its absence after the start shows that the content folder is replaced as a
  // whole and not merely written over.
  write_file(release() / "content" / "extra.js", "injected()");
  fs::create_directories(release() / "web-restore-OLD123");

  auto state = start(test_support::test_update_config());
  EXPECT_EQ(protocol.get(), release() / "content");
  EXPECT_EQ(versions.web_sequence(), 9007199254740991u);
  EXPECT_EQ(read_file(release() / "content" / "index.html"), "<!doctype html><title>bundle</title>");
  EXPECT_EQ(read_file(release() / "content" / "assets" / "app.js"), "run()");
  EXPECT_FALSE(fs::exists(release() / "content" / "extra.js"));
  EXPECT_TRUE(fs::exists(release() / "web-restore-OLD123"));
  // A restore reads the pointer and leaves its bytes alone.
  EXPECT_EQ(read_file(pointer_file()), pointer_bytes);
  auto runtime = state->lock_runtime();
  ASSERT_TRUE(runtime);
  EXPECT_EQ((*runtime)->current_pointer, (CurrentPointer{2, "0.2.3", record, true}));
  EXPECT_EQ((*runtime)->status.web_sequence, 9007199254740991u);
  EXPECT_EQ((*runtime)->status.state, "idle");
}

// Starts from a pointer that would be restored and spoils one thing per case, in the record or on
// disk. A pointer that can be read but fails a test costs both the pointer file and the release
// folder, and the run falls back to the built-in interface.
TEST_F(UpdateStateTest, PointersThatFailATestAreRemovedWithTheirRelease) {
  struct Case {
    std::string label;
    std::function<void(CurrentPointer&, UpdateStateTest&)> edit;
  };
  const std::vector<Case> cases = {
      {"shell version 0.2.4", [](CurrentPointer& p, auto&) { p.shell_version = "0.2.4"; }},
      {"schema version 3", [](CurrentPointer& p, auto&) { p.schema_version = 3; }},
      {"sequence 0", [](CurrentPointer& p, auto&) { p.current.sequence = 0; }},
      {"sequence 2^53", [](CurrentPointer& p, auto&) { p.current.sequence = 9007199254740992u; }},
      {"compressed size 0", [](CurrentPointer& p, auto&) { p.current.compressed_size = 0; }},
      {"compressed size 64 MiB + 1", [](CurrentPointer& p, auto&) { p.current.compressed_size = 67108865; }},
      {"an upper-case digest letter",
       [](CurrentPointer& p, auto&) {
         auto at = p.current.sha256.find_first_of("abcdef");
         // Upper and lower case differ by 32 in ASCII, so 'a' (97) becomes 'A' (65). The digest
         // still has the same value, but its spelling is refused.
         p.current.sha256[at] = static_cast<char>(p.current.sha256[at] - 32);
       }},
      {"archive one byte longer than recorded", [](CurrentPointer& p, auto&) { p.current.compressed_size -= 1; }},
      {"same size, other digest", [](CurrentPointer& p, auto&) { p.current.sha256 = std::string(64, '0'); }},
      {"missing archive", [](CurrentPointer&, UpdateStateTest& t) { fs::remove(t.release() / "bundle.zip"); }},
      {"archive without index.html",
       [](CurrentPointer& p, UpdateStateTest& t) {
         // The new record fits the new archive in size and digest, so the missing index.html is
         // the one thing left to refuse.
         p.current = t.store_bundle({{"main.html", "x"}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The previous case has removed its release, and the protocol and versions are shared by the
    // whole loop, so all three are set back before the next bundle is made.
    fs::remove_all(root());
    protocol = WebProtocolRoot();
    versions = base::RuntimeVersionState();
    CurrentPointer pointer{2, "0.2.3", store_bundle(), true};
    c.edit(pointer, *this);
    store_pointer(pointer);
    auto state = start();
    EXPECT_FALSE(fs::exists(pointer_file()));
    EXPECT_FALSE(fs::exists(release()));
    EXPECT_TRUE(fs::is_directory(root() / "web"));
    EXPECT_FALSE(protocol.get());
    EXPECT_EQ(versions.web_sequence(), 1u);
    // A refused pointer is dropped quietly; an unconfirmed one, tested further down, ends in an
    // error status instead.
    EXPECT_EQ(state->status()->state, "idle");
  }
}

TEST_F(UpdateStateTest, ARestoreTheSystemCannotCarryOutKeepsTheBundleForTheNextStart) {
  WebRecord record = store_bundle();
  store_pointer({2, "0.2.3", record, true});
  const std::string pointer_bytes = read_file(pointer_file());
  const std::string archive = read_file(release() / "bundle.zip");
  // The descriptor limit stops the restore at successive steps: opening the
  // archive again to unpack it, the destination, its folders and files.
  for (int spare = 1; spare <= 4; ++spare) {
    SCOPED_TRACE("spare descriptors: " + std::to_string(spare));
    protocol = WebProtocolRoot();
    versions = base::RuntimeVersionState();
    std::shared_ptr<DesktopUpdateState> state;
    {
      // Limited to this block, because the checks after it have to open files themselves.
      test_support::DescriptorLimit limit(spare);
      state = start();
    }
    ASSERT_TRUE(state);
    // A shortage of descriptors says nothing against the bundle, so neither file may be removed as
    // it would be for a failed test.
    EXPECT_EQ(read_file(pointer_file()), pointer_bytes);
    EXPECT_EQ(read_file(release() / "bundle.zip"), archive);
    // The first half forces the checks for one spare descriptor even if a folder was set, which
    // the first of them then reports.
    if (spare == 1 || !protocol.get()) {
      // The built-in interface serves this run.
      EXPECT_FALSE(protocol.get());
      EXPECT_EQ(versions.web_sequence(), 1u);
      EXPECT_EQ(state->status()->state, "idle");
      // The pointer stays on disk but is not taken up in memory, since its bundle is not being
      // served.
      EXPECT_FALSE((*state->lock_runtime())->current_pointer);
    }
  }
  // The next start restores the confirmed bundle.
  protocol = WebProtocolRoot();
  versions = base::RuntimeVersionState();
  start();
  EXPECT_EQ(protocol.get(), release() / "content");
  EXPECT_EQ(versions.web_sequence(), 42u);
  EXPECT_EQ(read_file(release() / "content" / "assets" / "app.js"), "run()");
}

TEST_F(UpdateStateTest, AnUnconfirmedBundleEndsInTheReadyTimeOut) {
  // The second version differs from the running shell. A confirmed pointer like that is dropped
  // with an idle status, but an unconfirmed one still ends in the time-out, so the missing
  // confirmation decides first.
  for (std::string shell : {"0.2.3", "0.2.2"}) {
    // The bundle is made again in each round because the start before it removed the release.
    store_pointer({2, shell, store_bundle(), false});
    auto state = start(test_support::test_update_config());
    EXPECT_FALSE(fs::exists(pointer_file()));
    EXPECT_FALSE(fs::exists(release()));
    EXPECT_FALSE(protocol.get());
    EXPECT_EQ(status_json(*state),
              R"({"state":"error","decision":"required-web","enabled":true,"shellVersion":"0.2.3","webSequence":1,)"
              R"("channel":"stable","targetVersion":"web-42-abcdef0","errorCode":"WEB_UPDATE_READY_TIMEOUT"})");
  }
}

// In contrast to a pointer that reads but fails a test, a file that cannot be read as a pointer
// causes no removal: it stays byte for byte, and so does the release.
TEST_F(UpdateStateTest, AFileThatIsNoPointerIsLeftInPlace) {
  WebRecord record = store_bundle();
  // Ends in the closing brace, which the first two rows cut off to append one more member.
  std::string good = base::json::write(CurrentPointer{2, "0.2.3", record, true});
  const std::vector<std::pair<std::string, std::string>> files = {
      {"an extra key", good.substr(0, good.size() - 1) + R"(,"x":1})"},
      {"a repeated key", good.substr(0, good.size() - 1) + R"(,"ready":true})"},
      {"schema version 256", R"([256,"0.2.3",["web-42-abcdef0",42,"x",1],true])"},
      {"not JSON", "current"},
      {"262145 bytes", good + std::string(262145 - good.size(), ' ')},
  };
  for (const auto& [label, bytes] : files) {
    SCOPED_TRACE(label);
    write_file(pointer_file(), bytes);
    auto state = start();
    EXPECT_EQ(read_file(pointer_file()), bytes);
    // The archive survives every round, so one bundle serves the whole loop and the final start as
    // well.
    EXPECT_TRUE(fs::exists(release() / "bundle.zip"));
    EXPECT_FALSE(protocol.get());
    EXPECT_EQ(state->status()->state, "idle");
  }
  // 262144 bytes (white space after the pointer) are still read.
  write_file(pointer_file(), good + std::string(262144 - good.size(), '\n'));
  // The same pointer, padded to 256 KiB exactly, is restored. The longest row above is one byte
  // larger, so its size alone made it unreadable.
  start();
  EXPECT_EQ(protocol.get(), release() / "content");
}

TEST_F(UpdateStateTest, ARejectedPointerWithAnUnsafeReleaseIdRemovesNoFolder) {
  write_file(dir.path / "victim" / "keep.txt", "keep");
  // Joined to the web folder, each id would lead to the victim folder: "../../victim" climbs from
  // web to updates-v2 and then to the temporary folder, the second does so after a valid looking
  // start, and the absolute path replaces what stands before it.
  for (std::string id :
       {std::string("../../victim"), std::string("web-42-abcdef0/../../../victim"), dir.path.string() + "/victim"}) {
    SCOPED_TRACE(id);
    // The file is a well-formed pointer, so it is read and then refused. That is the case in which
    // a release folder would normally be removed along with it.
    write_file(pointer_file(), base::json::write(CurrentPointer{2, "0.2.3", {id, 42, std::string(64, 'a'), 1}, true}));
    start();
    EXPECT_FALSE(fs::exists(pointer_file()));
    EXPECT_EQ(read_file(dir.path / "victim" / "keep.txt"), "keep");
  }
}

TEST_F(UpdateStateTest, LocalOnlyModeAndAPoisonedState) {
  store_pointer({2, "0.2.3", store_bundle(), true});
  auto state = start(test_support::test_update_config());
  {
    // The block lets go of the runtime before enter_local_only is called, which works on the same
    // runtime.
    auto runtime = state->lock_runtime();
    ASSERT_TRUE(runtime);
    (*runtime)->verified_policy = UpdatePolicy{};
    (*runtime)->status.target_version = "0.2.4";
    (*runtime)->status.progress = UpdateProgress{1, 2};
  }
  versions.set_policy_verified(true);
  auto local = state->enter_local_only("POLICY_UNAVAILABLE", "update policy request failed");
  ASSERT_TRUE(local) << local.error();
  EXPECT_FALSE(versions.policy_verified());
  EXPECT_EQ(local->state, "local-only");
  EXPECT_EQ(local->decision, "local-only");
  EXPECT_EQ(local->error_code, "POLICY_UNAVAILABLE");
  // The target version and the progress were filled in above, so finding them empty shows that
  // they were cleared.
  EXPECT_FALSE(local->target_version || local->release_notes || local->progress);
  ASSERT_TRUE(local->last_checked_at);
  // The first 19 characters are the date and the time to the second. The rest is replaced by a
  // fixed fraction, so the check does not depend on how many digits the fraction has.
  EXPECT_TRUE(parse_timestamp(local->last_checked_at->substr(0, 19) + ".000Z")) << *local->last_checked_at;
  EXPECT_EQ(local->web_sequence, 42u);
  EXPECT_TRUE(local->enabled);
  EXPECT_EQ(protocol.get(), release() / "content");  // nothing is rolled back
  EXPECT_FALSE((*state->lock_runtime())->verified_policy);
  // The status handed back is also the one that was stored.
  EXPECT_EQ(nlohmann::ordered_json(*state->status()), nlohmann::ordered_json(*local));

  state->poison_runtime_for_test();
  EXPECT_EQ(state->status().error(), "desktop update state is poisoned");
  // The first refused call does not clear the poisoning; later calls fail the same way.
  EXPECT_EQ(state->enter_local_only("POLICY_INVALID", "x").error(), "desktop update state is poisoned");

  // Setting the scheme's folder through a poisoned lock stops start-up.
  protocol.poison_for_test();
  // The confirmed pointer is still on disk, so this start gets as far as setting the restored
  // folder.
  EXPECT_EQ(DesktopUpdateState::initialize_with(root(), protocol, versions, std::nullopt).error(),
            "web update protocol lock is poisoned");
}

TEST_F(UpdateStateTest, AnUpdateRootThatCannotBeMadeStopsStartUp) {
  // A regular file takes the place of the update root, so the folders cannot be created. The state
  // is initialised directly here because start() treats an error as a test failure.
  write_file(root(), "a file");
  auto state = DesktopUpdateState::initialize_with(root(), protocol, versions, std::nullopt);
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().starts_with("failed to create update directory: ")) << state.error();
}

}  // namespace
}  // namespace norvelta::desktop_update
