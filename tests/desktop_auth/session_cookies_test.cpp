// The session cookie store: load and save through the credential item,
// its lock rules and the order of concurrent saves.
#include "desktop_auth/session_cookies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/temp_dir.h"

namespace norvelta::desktop_auth {
namespace {

namespace fs = std::filesystem;

// The tests pass this one instant both to loading and as the store's clock, so no expiry decision
// depends on when they run.
constexpr UnixSeconds kNow = 1781000000;
const CookieUrl kUrl{"https", "clerk.norvelta.test", "/v1/client"};

// An in-memory item that records every write.
class MemoryItem final : public platform::CredentialItem {
 public:
  // The store takes ownership of its item, so the state lives apart from it: the test keeps a
  // second pointer through which it can read the writes and switch on refusal while the store is
  // in use.
  struct Shared {
    std::mutex mutex;
    std::optional<std::string> text;
    std::vector<std::string> writes;
    bool refuse = false;
  };
  explicit MemoryItem(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Result<std::optional<std::string>> read() override {
    std::lock_guard lock(shared_->mutex);
    return shared_->text;
  }
  Status write(std::string_view text) override {
    std::lock_guard lock(shared_->mutex);
    // Refusal comes before both assignments, so a refused write leaves the earlier text and the
    // list of writes as they were.
    if (shared_->refuse) return fail("locked");
    shared_->text = std::string(text);
    shared_->writes.emplace_back(text);
    return {};
  }
  std::string_view backend() const override { return "memory"; }

 private:
  std::shared_ptr<Shared> shared_;
};

TEST(SessionCookies, LoadFallsBackToAnEmptyJar) {
  auto shared = std::make_shared<MemoryItem::Shared>();
  MemoryItem item(shared);
  EXPECT_TRUE(load_clerk_cookie_store(nullptr, kNow).cookies().empty());
  EXPECT_TRUE(load_clerk_cookie_store(&item, kNow).cookies().empty());  // no item yet
  // Text that does not parse gives the same empty jar as a null item or an item with no text.
  shared->text = "not json";
  EXPECT_TRUE(load_clerk_cookie_store(&item, kNow).cookies().empty());
  shared->text =
      R"([{"raw_cookie":"a=1","path":["/",true],"domain":{"HostOnly":"clerk.norvelta.test"},"expires":"SessionEnd"}])";
  EXPECT_EQ(load_clerk_cookie_store(&item, kNow).cookies().size(), 1u);
  EXPECT_TRUE(shared->writes.empty());  // loading never writes
}

TEST(SessionCookies, UpdateHeaderAndSave) {
  auto shared = std::make_shared<MemoryItem::Shared>();
  SessionCookies store({}, std::make_unique<MemoryItem>(shared), [] { return kNow; });
  EXPECT_EQ(store.cookie_header(kUrl), std::nullopt);
  // Refused and non-ASCII values do not change the jar.
  EXPECT_FALSE(store.update(kUrl, {"a=1; Domain=other.test", "b=\xc3\xa9"}));
  // The result tells whether the jar changed; the concurrent test below saves only when it is
  // true.
  EXPECT_TRUE(store.update(kUrl, {"a=1; Path=/", "b=2; Path=/"}));
  EXPECT_EQ(store.cookie_header(kUrl), "a=1; b=2");
  ASSERT_TRUE(store.persist());
  ASSERT_EQ(shared->writes.size(), 1u);
  EXPECT_EQ(shared->writes[0], *store.snapshot().to_json());

  shared->refuse = true;
  // The caller gets the store's fixed message, not the item's own "locked".
  EXPECT_EQ(store.persist().error(), "Clerk session could not be saved to the system credential store");
  SessionCookies without_item({}, nullptr, [] { return kNow; });
  EXPECT_EQ(without_item.persist().error(), "The system credential store is unavailable");

  // Poisoning comes last because the store is unusable afterwards. The item still refuses writes
  // here, so the different message from the last save shows that the poisoned state takes
  // precedence over the item's failure.
  store.poison_for_test();
  EXPECT_FALSE(store.update(kUrl, {"c=3"}));
  EXPECT_EQ(store.cookie_header(kUrl), std::nullopt);
  EXPECT_EQ(store.persist().error(), "Clerk session storage is unavailable");
}

TEST(SessionCookies, ConcurrentSavesEndWithTheNewestJar) {
  auto shared = std::make_shared<MemoryItem::Shared>();
  SessionCookies store({}, std::make_unique<MemoryItem>(shared), [] { return kNow; });
  std::vector<std::thread> threads;
  // Each thread sets a cookie name of its own, c0 to c7, with values 0 to 39. Updates therefore
  // never replace another thread's cookie, and c3, for example, ends as 39.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        if (store.update(kUrl, {"c" + std::to_string(t) + "=" + std::to_string(i) + "; Path=/"})) {
          ASSERT_TRUE(store.persist());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // After the joins nothing else touches the text, so it is read without the mutex. An older
  // snapshot written after a newer one would make the two sides differ.
  EXPECT_EQ(shared->text, *store.snapshot().to_json());
}

TEST(FileCredentialItem, PrivateFolderAndFile) {
  test_support::TempDir temp("credentials");
  fs::path folder = temp.path / "data" / "credentials";
  auto item = platform::file_credential_item(folder, kCredentialService, kCredentialAccount);
  // A missing file is a successful read holding no text, not an error.
  EXPECT_EQ(item->read().value(), std::optional<std::string>());
  ASSERT_TRUE(item->write("[]\n"));
  fs::path file = folder / "app.norvelta.desktop.clerk-session.cookie-jar";
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(item->read().value(), std::optional<std::string>("[]\n"));

  // A folder others can read is tightened; a link in place of the file is
  // not followed.
  fs::permissions(folder, fs::perms(0755));
  ASSERT_TRUE(item->write("[1]"));
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove(file);
  std::ofstream(temp.path / "elsewhere") << "secret";
  // The old file is removed first because a link cannot be created over an existing path. The
  // target exists, so the failed read is not due to a dangling link.
  fs::create_symlink(temp.path / "elsewhere", file);
  EXPECT_FALSE(item->read());
  EXPECT_EQ(item->backend(), "file");
}

}  // namespace
}  // namespace norvelta::desktop_auth
