#pragma once
// A real Secret Service for tests that run on their own session bus
// (dbus-run-session): GNOME Keyring's daemon, started with its login
// keyring created and unlocked under the test's own HOME and XDG folders.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

#include <chrono>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "platform/credential_store.h"

namespace norvelta::test_support {

inline void stop_keyring(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Starts the daemon as a child of this process, with its control socket in
// `runtime_dir` (made 0700), and waits until it answers with an unlocked
// default collection. Answers the daemon's pid (0 when it cannot be had);
// stop_keyring() ends it.
inline pid_t start_unlocked_keyring(const std::filesystem::path& runtime_dir) {
  std::filesystem::create_directories(runtime_dir);
  std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return 0;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  constexpr std::string_view kPassword = "norvelta-test-keyring";
  (void)!::write(in[1], kPassword.data(), kPassword.size());
  ::close(in[1]);
  if (pid < 0) return 0;
  // Ready once the default collection (the login keyring the daemon makes)
  // exists and is unlocked: a store before that would wait for a prompt.
  // Asking the Secret Service before our daemon owns its name would make the
  // bus start another one (locked, without the login keyring) in its place.
  auto owned = [] {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean has = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
    }
    g_object_unref(bus);
    return has == TRUE;
  };
  for (int i = 0; i < 100; ++i) {
    if (owned() && platform::secret_service_available("norvelta-test", "probe")) {
      SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
      SecretCollection* collection = service
                                         ? secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                            SECRET_COLLECTION_NONE, nullptr, nullptr)
                                         : nullptr;
      bool ready = collection && !secret_collection_get_locked(collection);
      if (collection) g_object_unref(collection);
      if (service) g_object_unref(service);
      if (ready) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop_keyring(pid);
  return 0;
}

// Starts the daemon the way a fresh or headless session has it: no login
// keyring, nothing unlocked, so that storing an item needs a prompt that no
// one will answer. Waits until it owns the Secret Service name on the bus.
// Answers the daemon's pid (0 when it cannot be had).
inline pid_t start_locked_keyring(const std::filesystem::path& runtime_dir) {
  std::filesystem::create_directories(runtime_dir);
  std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--components=secrets",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return 0;
  for (int i = 0; i < 100; ++i) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* reply =
        bus ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                          G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)
            : nullptr;
    gboolean has = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
    }
    if (bus) g_object_unref(bus);
    if (has) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop_keyring(pid);
  return 0;
}

}  // namespace norvelta::test_support
