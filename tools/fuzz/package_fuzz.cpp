// libFuzzer target for package documents from the cloud service and their
// validation. A document that reads is validated twice: as sent, and with
// its digest replaced by the one its own files give, so that the fuzzer
// reaches the checks past the digest. Properties: a package that validates
// has every path safe (relative, no empty, "." or ".." component, no
// backslash, inside any folder it is joined to), no two paths equal when
// lower-cased, files in package order, the digest of its files, and it
// validates again to the same package from its own wire form.
// Build and run: see tools/fuzz/README.md.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "server/records.h"
#include "skills/package.h"

namespace skills = norvelta::skills;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_safe_path(const std::string& path) {
  check(!path.empty() && path.front() != '/' && path.find('\\') == std::string::npos);
  check(path.find('\0') == std::string::npos);
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string component = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    check(!component.empty() && component != "." && component != "..");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const std::filesystem::path root = "/home/user/.agents/skills/name";
  auto joined = (root / path).lexically_normal();
  auto relative = joined.lexically_relative(root);
  check(!relative.empty() && *relative.begin() != "..");
}

void check_validated(const skills::ValidatedPackage& package, const skills::RemotePackage& sent) {
  check(!skills::windows_reserved_name(package.name));
  check_safe_path(package.name);
  check(package.name.find('/') == std::string::npos);
  check(package.digest.size() == 64);
  check(std::all_of(package.digest.begin(), package.digest.end(),
                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  check(package.digest == skills::package_hash(package.files));
  check(skills::check_unique_package_paths(package.files).has_value());
  for (std::size_t i = 0; i < package.files.size(); ++i) {
    check_safe_path(package.files[i].path);
    if (i > 0) check(skills::compare_package_paths(package.files[i - 1].path, package.files[i].path) < 0);
  }
  // Its own wire form validates to the same package.
  skills::RemotePackage again = sent;
  again.files = skills::encode_package_files(package.files);
  again.sha256 = package.digest;
  auto revalidated = skills::validate_remote_package(again, again.slug);
  check(revalidated.has_value());
  check(revalidated->digest == package.digest && revalidated->files.size() == package.files.size());
  for (std::size_t i = 0; i < package.files.size(); ++i) {
    check(revalidated->files[i].path == package.files[i].path);
    check(revalidated->files[i].bytes == package.files[i].bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto package = norvelta::server::read_remote_package(input);
  if (!package) return 0;

  for (const auto& file : package->files) {
    if (skills::validate_relative_path(file.path)) check_safe_path(file.path);
  }
  if (auto valid = skills::validate_remote_package(*package, package->slug)) check_validated(*valid, *package);

  // The same package with the digest of its own files.
  std::vector<skills::DecodedFile> files;
  for (const auto& file : package->files) {
    auto bytes = norvelta::base::decode_base64(file.data_base64);
    if (!bytes) return 0;
    files.push_back({file.path, std::move(*bytes)});
  }
  skills::sort_package_files(files);
  skills::RemotePackage fixed = *package;
  fixed.sha256 = skills::package_hash(files);
  if (auto valid = skills::validate_remote_package(fixed, fixed.slug)) check_validated(*valid, fixed);
  return 0;
}
