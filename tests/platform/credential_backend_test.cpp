// The credential store's choice of backend against a session bus of the
// test's own: a dbus-daemon that can start no service, so that what owns
// the Secret Service's name is exactly what each test puts there (nothing,
// GNOME Keyring, or a holder that never answers).
#include "platform/credential_store.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gio/gio.h>

#include "support/keyring.h"
#include "support/temp_dir.h"

namespace norvelta::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kService = "app.norvelta.desktop.test-session";
constexpr const char* kAccount = "cookie-jar";

// A private session bus for the whole test program, started before any
// test touches D-Bus and named by DBUS_SESSION_BUS_ADDRESS.
class PrivateBus : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = test_support::make_temp_folder("credential-backend");
    fs::path config = folder_ / "bus.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << folder_.string()
                          << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 3);
      ::execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + config.string()).c_str(), "--nofork",
               "--print-address=3", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string address;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::setenv("HOME", (folder_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (folder_ / "cache").c_str(), 1);
    ::unsetenv("DISPLAY");
    fs::create_directories(folder_ / "home");
  }
  void TearDown() override {
    test_support::stop_keyring(pid_);
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  static fs::path folder() { return folder_; }

 private:
  static inline fs::path folder_;
  pid_t pid_ = 0;
};

const auto* const kBus = ::testing::AddGlobalTestEnvironment(new PrivateBus);

// Owns the Secret Service's name on the bus and never answers a call to it.
class SilentService {
 public:
  SilentService() {
    GError* error = nullptr;
    connection_ =
        g_dbus_connection_new_for_address_sync(getenv("DBUS_SESSION_BUS_ADDRESS"),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    if (!connection_) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    // Every incoming call is dropped before it could be answered, even
    // with an error.
    g_dbus_connection_add_filter(
        connection_,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
          if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
          }
          return message;
        },
        nullptr, nullptr);
    GVariant* reply =
        g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "RequestName",
                                    g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    EXPECT_EQ(result, 1u) << "the name could not be owned";
  }
  ~SilentService() {
    if (!connection_) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

 private:
  GDBusConnection* connection_ = nullptr;
};

TEST(CredentialBackend, TheFileKeepsTheItemWhenNoSecretServiceIsOnTheBus) {
  fs::path fallback = PrivateBus::folder() / "none" / "credentials";
  auto item = open_credential_item(kService, kAccount, fallback, 2s);
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ((*item)->backend(), "file");
  ASSERT_TRUE((*item)->write("[]\n"));
  EXPECT_TRUE(fs::exists(fallback / (std::string(kService) + "." + kAccount)));
  EXPECT_FALSE(open_credential_item(kService, kAccount, std::nullopt, 2s));
}

// A Secret Service that is on the bus but never answers (a locked keyring
// whose prompt nobody sees): no item this run, and nothing in the file.
TEST(CredentialBackend, ASecretServiceThatNeverAnswersLeavesNoItemAndNoFile) {
  SilentService silent;
  fs::path fallback = PrivateBus::folder() / "silent" / "credentials";
  const auto started = std::chrono::steady_clock::now();
  auto item = open_credential_item(kService, kAccount, fallback, 500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error(), "the Secret Service did not answer in time");
  EXPECT_FALSE(fs::exists(fallback));
}

// The lookup that chooses the Secret Service is also the item's first
// read: with the keyring gone right after the choice, that read still
// answers what the keyring held.
TEST(CredentialBackend, OneLookupChoosesTheSecretServiceAndAnswersTheFirstRead) {
  pid_t keyring = test_support::start_unlocked_keyring(PrivateBus::folder() / "runtime");
  ASSERT_GT(keyring, 0) << "gnome-keyring-daemon did not start";
  fs::path fallback = PrivateBus::folder() / "keyring" / "credentials";
  {
    auto item = open_credential_item(kService, kAccount, fallback, 5s);
    ASSERT_TRUE(item) << item.error();
    EXPECT_EQ((*item)->backend(), "secret-service");
    ASSERT_TRUE((*item)->write("[\"kept\"]\n"));
  }
  auto item = open_credential_item(kService, kAccount, fallback, 5s);
  ASSERT_TRUE(item) << item.error();
  test_support::stop_keyring(keyring);
  auto first = (*item)->read();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, std::optional<std::string>("[\"kept\"]\n"));
  EXPECT_FALSE((*item)->read());  // a later read asks the store again, which is gone
  EXPECT_FALSE(fs::exists(fallback));
}

}  // namespace
}  // namespace norvelta::platform
