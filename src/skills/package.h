#pragma once
// The package form of a skill: its files with relative paths and bytes, in
// one fixed order, with one SHA-256 digest over all of them. Packages come
// from the cloud service (validated here before anything is installed), go
// to it (upload bodies), and carry a local skill into another agent's
// folder. Everything here is stateless and takes no lock.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/result.h"
#include "skills/install_target.h"

namespace norvelta::skills {

inline constexpr std::size_t kMaxPackageFiles = 1000;
inline constexpr std::size_t kMaxPackageBytes = 20971520;  // 20 MiB of content in all
inline constexpr std::size_t kMaxPackagePathBytes = 1024;
inline constexpr std::size_t kMaxPackageComponentBytes = 255;

// One package file in memory: a relative, '/'-separated path that obeys
// validate_relative_path, and its content.
struct DecodedFile {
  std::string path;
  std::string bytes;
};

// One package file on the wire: the path and the content in strict Base64.
struct PackageFile {
  std::string path;
  std::string data_base64;  // JSON key "dataBase64"
};

constexpr auto json_fields(base::json::Tag<PackageFile>) {
  using base::json::field;
  return base::json::fields(field("path", &PackageFile::path), field("dataBase64", &PackageFile::data_base64));
}

// A package record as the cloud service delivers it.
struct RemotePackage {
  std::string slug;
  std::string name;
  std::string description;
  std::string version;
  InstallTarget install_target = InstallTarget::agents;  // JSON key "installTarget"
  std::string sha256;
  std::vector<PackageFile> files;
};

// Every key is required; unknown keys are skipped, a repeated key is an
// error.
constexpr auto json_fields(base::json::Tag<RemotePackage>) {
  using base::json::field;
  return base::json::fields(field("slug", &RemotePackage::slug), field("name", &RemotePackage::name),
                            field("description", &RemotePackage::description),
                            field("version", &RemotePackage::version),
                            field("installTarget", &RemotePackage::install_target),
                            field("sha256", &RemotePackage::sha256), field("files", &RemotePackage::files));
}

// A package ready to install. The digest is always computed here from the
// files, never copied from a sender.
struct ValidatedPackage {
  std::string name;     // the skill key; it becomes the folder name
  std::string version;  // reported back by the installing command
  std::string digest;   // 64 lower-case hexadecimal digits
  std::vector<DecodedFile> files;  // in package order
  InstallTarget install_target = InstallTarget::agents;
};

// Three-way comparison in package order: UTF-16 code units, unit by unit,
// a prefix first. Equals byte order except that characters above U+FFFF
// sort below U+E000..U+FFFF.
int compare_package_paths(std::string_view a, std::string_view b);

// Sorts files into package order (stable).
void sort_package_files(std::vector<DecodedFile>& files);

// SHA-256 over every file in package order: path bytes, one zero byte,
// content. Streams the contents; nothing is copied or joined.
std::string package_hash(const std::vector<DecodedFile>& files);

// The path rules; the error is "server package path is unsafe: {path}".
[[nodiscard]] Status validate_relative_path(std::string_view path);

// True when the whole name, ASCII letters upper-cased, is CON, PRN, AUX,
// NUL, or COM1..COM9 / LPT1..LPT9.
bool windows_reserved_name(std::string_view name);

// Validates a package received from the cloud service against the slug the
// caller asked for; the first failing check gives the error text.
[[nodiscard]] Result<ValidatedPackage> validate_remote_package(RemotePackage package, std::string_view requested_slug);

// Refuses a package whose SKILL.md the scan could not read as a skill:
// "cannot install Skill {name}: its SKILL.md front matter cannot be read:
// {reason}", the reason being the scan's own issue text. The market, catalog
// and team installs check this before anything is written, so that what
// they install is always listed; sync does not, as it puts the person's own
// files back exactly as they were uploaded.
[[nodiscard]] Status check_package_skill_document(const ValidatedPackage& package);

// Appends the regular files below `folder` to `files`, with paths relative
// to `root`. Every entry is opened relative to its open parent without
// following links and must be the very file that was inspected, so a link
// swapped in during the walk can never pull in a file from elsewhere. On
// failure `files` is left as it was passed in.
[[nodiscard]] Status collect_directory(const std::filesystem::path& root, const std::filesystem::path& folder,
                                       std::vector<DecodedFile>& files);

// The files of a skill folder in package order, or an error text.
[[nodiscard]] Result<std::vector<DecodedFile>> collect_local_files(const std::filesystem::path& folder);

// Test hook: when set, collection calls it with an entry's path relative to
// the collection root ('/'-separated) right after inspecting the entry and
// before opening it, so that tests can replace the entry at exactly that
// moment. Pass an empty function to clear it. Not for production use.
void set_collect_inspected_hook_for_test(std::function<void(const std::string& path)> hook);

// Refuses a file list in which two paths are equal once lower-cased by the
// full Unicode case mapping (the rule validate_remote_package applies), with
// "server package contains duplicate path: {path}" naming the later one.
// Upload bodies are checked with it so that the service is never sent a
// package that no client could install.
[[nodiscard]] Status check_unique_package_paths(const std::vector<DecodedFile>& files);

// Wire form of files, same order, contents in strict Base64.
std::vector<PackageFile> encode_package_files(const std::vector<DecodedFile>& files);

// {"path": ..., "dataBase64": ...} in this key order.
nlohmann::ordered_json package_file_json(const PackageFile& file);

}  // namespace norvelta::skills
