// The credential item against a real Secret Service (GNOME Keyring on the
// test's own session bus), and the backend choice.
#include "platform/credential_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/gui.h"
#include "support/keyring.h"

namespace norvelta::platform {
namespace {

namespace fs = std::filesystem;

TEST(SecretServiceItem, StoresReplacesAndIsChosenWhenItAnswers) {
  fs::path temp = test_support::use_temp_desktop_folders("credential-store");
  pid_t keyring = test_support::start_unlocked_keyring(temp / "runtime");
  ASSERT_GT(keyring, 0) << "gnome-keyring-daemon did not start";

  fs::path fallback = temp / "data" / "credentials";
  auto item = open_credential_item("app.norvelta.desktop.test-session", "cookie-jar", fallback);
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ((*item)->backend(), "secret-service");
  EXPECT_EQ((*item)->read().value(), std::nullopt);
  ASSERT_TRUE((*item)->write("[\n  1\n]\n"));
  ASSERT_TRUE((*item)->write("[]\n"));  // replaces, never adds a second item
  EXPECT_EQ((*item)->read().value(), std::optional<std::string>("[]\n"));
  // A new handle (a restart) finds the same item by its attributes only.
  EXPECT_EQ(secret_service_item("app.norvelta.desktop.test-session", "cookie-jar")->read().value(),
            std::optional<std::string>("[]\n"));
  EXPECT_EQ(secret_service_item("app.norvelta.desktop.test-session", "other")->read().value(), std::nullopt);
  EXPECT_FALSE(fs::exists(fallback));
  test_support::stop_keyring(keyring);
  std::error_code ec;
  fs::remove_all(temp, ec);
}

// A keyring with no unlocked default collection and a prompt no one answers
// (a headless or fresh session) must not block the caller: a save or read
// fails once its time limit has passed. The test's own time limit guards
// against a hang.
TEST(SecretServiceItem, FailsInsteadOfBlockingWhenTheKeyringCannotComplete) {
  fs::path temp = test_support::use_temp_desktop_folders("credential-store-locked");
  pid_t keyring = test_support::start_locked_keyring(temp / "runtime");
  ASSERT_GT(keyring, 0) << "gnome-keyring-daemon did not start";

  auto item = secret_service_item("app.norvelta.desktop.test-session", "cookie-jar", std::chrono::milliseconds(500));
  Status saved = item->write("[]\n");
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
  Status again = item->write("[]\n");  // a second save after a cancelled one ends the same way
  EXPECT_FALSE(again);
  (void)item->read();  // ends, whatever it gives
  test_support::stop_keyring(keyring);
  std::error_code ec;
  fs::remove_all(temp, ec);
}

}  // namespace
}  // namespace norvelta::platform
