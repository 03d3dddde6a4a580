#include "platform/credential_store.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "base/error.h"
#include "base/file_system.h"
#include "base/fs.h"
#include "base/text.h"

namespace norvelta::platform {

namespace fs = std::filesystem;

namespace {

// The schema of the items this program keeps: two text attributes. The
// schema name is ours; lookups match on the attributes alone
// (SECRET_SCHEMA_DONT_MATCH_NAME), so an item stored under the same service
// and account by another tool is found as well.
const SecretSchema* item_schema() {
  static const SecretSchema schema = {"app.norvelta.desktop.Credential",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SecretSchemaAttributeType(0)},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

std::string take_message(GError* error, std::string_view fallback) {
  std::string message = error && error->message ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return message;
}

constexpr std::string_view kNoAnswerInTime = "the Secret Service did not answer in time";

// How long a call that was cancelled for taking too long may still take to
// wind down before it is left behind.
constexpr guint kCancelGraceMs = 1000;

// The end of one asynchronous libsecret call. Shared between the caller and
// the completion callback, so that a call the caller gave up on can still
// complete later without touching freed memory.
struct CallEnd {
  GAsyncResult* result = nullptr;
  ~CallEnd() {
    if (result) g_object_unref(result);
  }
};

using StartCall = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

// Runs one asynchronous libsecret call on a private main context (as the
// library's own blocking calls do) and waits for it at most `timeout`: then
// the call is cancelled and, should it still not end shortly after, left
// behind. Gives the call's end, whose `result` stays null when it did not end.
std::shared_ptr<CallEnd> run_bounded(std::chrono::milliseconds timeout, const StartCall& start) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  auto end = std::make_shared<CallEnd>();
  start(
      cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* held = static_cast<std::shared_ptr<CallEnd>*>(data);
        (*held)->result = G_ASYNC_RESULT(g_object_ref(result));
        delete held;
      },
      new std::shared_ptr<CallEnd>(end));

  auto wait = [&](guint ms) {
    bool expired = false;
    GSource* timer = g_timeout_source_new(ms);
    g_source_set_callback(
        timer,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(timer, context);
    while (!end->result && !expired) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  };
  auto ms = timeout.count() < 0 ? 0 : timeout.count();
  wait(static_cast<guint>(std::min<decltype(ms)>(ms, G_MAXUINT)));
  if (!end->result) {
    g_cancellable_cancel(cancellable);
    wait(kCancelGraceMs);
  }
  g_main_context_pop_thread_default(context);
  g_object_unref(cancellable);
  g_main_context_unref(context);
  return end;
}

// The error text of a call that failed: the store's own message, or that it
// did not answer in time when it was cancelled for its time limit.
std::string failure_text(GError* error, std::string_view fallback) {
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    return std::string(kNoAnswerInTime);
  }
  return take_message(error, fallback);
}

// A bounded lookup of the item's text: the text (null when there is no item;
// free with secret_password_free) or an error, which the caller frees.
gchar* bounded_lookup(const std::string& service, const std::string& account, std::chrono::milliseconds timeout,
                      GError** error) {
  auto end = run_bounded(timeout, [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
    secret_password_lookup(item_schema(), cancellable, done, data, "service", service.c_str(), "account",
                           account.c_str(), nullptr);
  });
  if (!end->result) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "timed out");
    return nullptr;
  }
  return secret_password_lookup_finish(end->result, error);
}

// The outcome of one lookup of the item's text. Frees `secret` and `error`.
Result<std::optional<std::string>> lookup_outcome(gchar* secret, GError* error) {
  if (error) return fail(failure_text(error, "the Secret Service refused the lookup"));
  if (!secret) return std::optional<std::string>();
  std::string text(secret);
  secret_password_free(secret);
  if (!base::is_valid_utf8(text)) return fail("the stored item is not UTF-8");
  return std::optional<std::string>(std::move(text));
}

class SecretServiceItem final : public CredentialItem {
 public:
  // `first_read`: the outcome of a lookup already made (when the item was
  // opened), which the first read answers instead of asking again.
  SecretServiceItem(std::string service, std::string account, std::chrono::milliseconds timeout,
                    std::optional<Result<std::optional<std::string>>> first_read = std::nullopt)
      : service_(std::move(service)),
        account_(std::move(account)),
        timeout_(timeout),
        first_read_(std::move(first_read)) {}

  Result<std::optional<std::string>> read() override {
    if (first_read_) {
      auto outcome = std::move(*first_read_);
      first_read_.reset();
      return outcome;
    }
    GError* error = nullptr;
    gchar* secret = bounded_lookup(service_, account_, timeout_, &error);
    return lookup_outcome(secret, error);
  }

  Status write(std::string_view text) override {
    std::string value(text);
    std::string label = service_ + " (" + account_ + ")";
    auto end = run_bounded(timeout_, [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
      secret_password_store(item_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), cancellable, done,
                            data, "service", service_.c_str(), "account", account_.c_str(), nullptr);
    });
    if (!end->result) return fail(std::string(kNoAnswerInTime));
    GError* error = nullptr;
    gboolean stored = secret_password_store_finish(end->result, &error);
    if (error || !stored) return fail(failure_text(error, "the Secret Service refused the item"));
    return {};
  }

  std::string_view backend() const override { return "secret-service"; }

 private:
  std::string service_;
  std::string account_;
  std::chrono::milliseconds timeout_;
  std::optional<Result<std::optional<std::string>>> first_read_;
};

// The largest item text the file backend reads back.
constexpr std::size_t kFileItemLimit = 16 * 1024 * 1024;

class FileItem final : public CredentialItem {
 public:
  FileItem(fs::path folder, const std::string& service, const std::string& account)
      : folder_(std::move(folder)), file_(folder_ / (service + "." + account)) {}

  Result<std::optional<std::string>> read() override {
    auto text = base::read_regular_file(file_, kFileItemLimit, base::Follow::no_final_link);
    if (!text) {
      if (!fs::exists(fs::symlink_status(file_))) return std::optional<std::string>();
      return fail(text.error());
    }
    if (text->size() > kFileItemLimit) return fail("the stored item is too large");
    if (!base::is_valid_utf8(*text)) return fail("the stored item is not UTF-8");
    return std::optional<std::string>(std::move(*text));
  }

  Status write(std::string_view text) override {
    if (auto ok = private_folder(); !ok) return ok;
    // Built by appending: g++ 12 at -O3 reports a false -Wrestrict overlap
    // for `"." + std::string&&`, which inserts at the front of the temporary.
    std::string prefix(1, '.');
    prefix += file_.filename().string();
    prefix += '.';
    base::DurableOptions options;
    options.prefix = prefix;
    auto outcome = base::replace_file_durably(base::real_fs(), file_, text, options);
    if (outcome.error) return fail(base::os_error_text(outcome.error.code));
    if (outcome.folder_error) return fail(base::os_error_text(outcome.folder_error));
    return {};
  }

  std::string_view backend() const override { return "file"; }

 private:
  // The folder exists as a real folder of ours with no access for others.
  Status private_folder() {
    std::error_code ec;
    fs::create_directories(folder_.parent_path(), ec);
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return fail(base::os_error_text(errno));
    base::UniqueFd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return fail(base::os_error_text(errno));
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return fail(base::os_error_text(errno));
    if (st.st_uid != ::geteuid()) return fail("the credential folder belongs to another user");
    if ((st.st_mode & 0777) != 0700 && ::fchmod(dir.get(), 0700) != 0) return fail(base::os_error_text(errno));
    return {};
  }

  fs::path folder_;
  fs::path file_;
};

// The Secret Service's name on the session bus.
constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

// Whether the bus can answer a call to `name` at all: someone owns it, or
// the bus can start a service for it. Nothing when the bus itself does not
// answer within `timeout`.
std::optional<bool> name_on_bus(GDBusConnection* bus, const char* name, std::chrono::milliseconds timeout) {
  const int ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, G_MAXINT));
  auto call = [&](const char* method, GVariant* args, const GVariantType* type) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, args, type, G_DBUS_CALL_FLAGS_NONE, ms, nullptr, nullptr);
  };
  GVariant* owned = call("NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"));
  if (!owned) return std::nullopt;
  gboolean has_owner = FALSE;
  g_variant_get(owned, "(b)", &has_owner);
  g_variant_unref(owned);
  if (has_owner) return true;
  GVariant* activatable = call("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
  if (!activatable) return std::nullopt;
  GVariantIter* names = nullptr;
  g_variant_get(activatable, "(as)", &names);
  bool found = false;
  const gchar* each = nullptr;
  while (!found && g_variant_iter_next(names, "&s", &each)) found = g_strcmp0(each, name) == 0;
  g_variant_iter_free(names);
  g_variant_unref(activatable);
  return found;
}

// Whether a failed lookup means that no Secret Service could be reached on
// the bus: none was there to start, or starting it failed.
bool no_service_error(const GError* error) {
  if (!error || error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY: return true;
    default: return false;
  }
}

}  // namespace

bool secret_service_available(std::string_view service, std::string_view account, std::chrono::milliseconds timeout) {
  std::string s(service), a(account);
  GError* error = nullptr;
  gchar* secret = bounded_lookup(s, a, timeout, &error);
  if (secret) secret_password_free(secret);
  if (error) {
    g_error_free(error);
    return false;
  }
  return true;
}

std::unique_ptr<CredentialItem> secret_service_item(std::string service, std::string account,
                                                    std::chrono::milliseconds timeout) {
  return std::make_unique<SecretServiceItem>(std::move(service), std::move(account), timeout);
}

std::unique_ptr<CredentialItem> file_credential_item(fs::path folder, const std::string& service,
                                                     const std::string& account) {
  return std::make_unique<FileItem>(std::move(folder), service, account);
}

Result<std::unique_ptr<CredentialItem>> open_credential_item(std::string service, std::string account,
                                                             std::optional<fs::path> fallback_folder,
                                                             std::chrono::milliseconds timeout) {
  auto file_item = [&]() -> Result<std::unique_ptr<CredentialItem>> {
    if (!fallback_folder) return fail("no credential store");
    return file_credential_item(std::move(*fallback_folder), service, account);
  };
  // Without a session bus, or with one that has no Secret Service to offer,
  // the file keeps the secret.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return file_item();
  std::optional<bool> present = name_on_bus(bus, kSecretServiceName, timeout);
  g_object_unref(bus);
  if (!present) return fail("the session bus did not answer in time");
  if (!*present) return file_item();

  // A Secret Service is there: this one lookup decides, and its outcome is
  // the item's first read. One that does not answer (a locked keyring whose
  // prompt nobody sees) leaves this run without a credential store rather
  // than putting the secret in a file that a later run would not read.
  GError* error = nullptr;
  gchar* secret = bounded_lookup(service, account, timeout, &error);
  if (no_service_error(error)) {
    g_error_free(error);
    return file_item();
  }
  auto first_read = lookup_outcome(secret, error);
  if (!first_read) return fail(std::move(first_read.error()));
  return std::unique_ptr<CredentialItem>(
      std::make_unique<SecretServiceItem>(std::move(service), std::move(account), timeout, std::move(first_read)));
}

}  // namespace norvelta::platform
