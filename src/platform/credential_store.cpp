#include "platform/credential_store.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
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
  static const SecretSchema schema = {
      "app.norvelta.desktop.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SecretSchemaAttributeType(0)},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::string take_message(GError* error, std::string_view fallback) {
  std::string message = error && error->message ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return message;
}

class SecretServiceItem final : public CredentialItem {
 public:
  SecretServiceItem(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  Result<std::optional<std::string>> read() override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(item_schema(), nullptr, &error, "service", service_.c_str(),
                                                "account", account_.c_str(), nullptr);
    if (error) return fail(take_message(error, "the Secret Service refused the lookup"));
    if (!secret) return std::optional<std::string>();
    std::string text(secret);
    secret_password_free(secret);
    if (!base::is_valid_utf8(text)) return fail("the stored item is not UTF-8");
    return std::optional<std::string>(std::move(text));
  }

  Status write(std::string_view text) override {
    std::string value(text);
    std::string label = service_ + " (" + account_ + ")";
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(item_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 value.c_str(), nullptr, &error, "service", service_.c_str(),
                                                 "account", account_.c_str(), nullptr);
    if (error || !stored) return fail(take_message(error, "the Secret Service refused the item"));
    return {};
  }

  std::string_view backend() const override { return "secret-service"; }

 private:
  std::string service_;
  std::string account_;
};

// The largest item text the file backend reads back.
constexpr std::size_t kFileItemLimit = 16 * 1024 * 1024;

class FileItem final : public CredentialItem {
 public:
  FileItem(fs::path folder, std::string service, std::string account)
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
    fs::path temp = folder_ / ("." + file_.filename().string() + "." + base::random_suffix());
    base::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(base::os_error_text(errno));
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        int code = errno;
        ::unlink(temp.c_str());
        return fail(base::os_error_text(code));
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) {
      int code = errno;
      ::unlink(temp.c_str());
      return fail(base::os_error_text(code));
    }
    fd = base::UniqueFd();
    if (::rename(temp.c_str(), file_.c_str()) != 0) {
      int code = errno;
      ::unlink(temp.c_str());
      return fail(base::os_error_text(code));
    }
    return base::fsync_dir(folder_);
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

}  // namespace

bool secret_service_available(std::string_view service, std::string_view account) {
  std::string s(service), a(account);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(item_schema(), nullptr, &error, "service", s.c_str(), "account",
                                              a.c_str(), nullptr);
  if (secret) secret_password_free(secret);
  if (error) {
    g_error_free(error);
    return false;
  }
  return true;
}

std::unique_ptr<CredentialItem> secret_service_item(std::string service, std::string account) {
  return std::make_unique<SecretServiceItem>(std::move(service), std::move(account));
}

std::unique_ptr<CredentialItem> file_credential_item(fs::path folder, std::string service, std::string account) {
  return std::make_unique<FileItem>(std::move(folder), std::move(service), std::move(account));
}

Result<std::unique_ptr<CredentialItem>> open_credential_item(std::string service, std::string account,
                                                             std::optional<fs::path> fallback_folder) {
  if (secret_service_available(service, account)) return secret_service_item(std::move(service), std::move(account));
  if (!fallback_folder) return fail("no credential store");
  return file_credential_item(std::move(*fallback_folder), std::move(service), std::move(account));
}

}  // namespace norvelta::platform
