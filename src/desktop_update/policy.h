#pragma once
// The signed update policy that the maker's update service publishes for
// each channel: its records, the strict reader of the whole document and
// the canonical text of the payload that the signature covers.
//
// The document is only ever read (it is never written back or stored). The
// reader is strict at every depth: unknown, repeated or missing members fail
// it; a record may also be written as the array of its values in declared
// order; an enumeration may be written as {"name":null}; numbers are plain
// unsigned integers within their field's range; inside `artifacts` a
// repeated platform key is accepted and the later member wins.
//
// The signature covers the payload as read, re-written in the canonical form
// of RFC 8785 (JSON Canonicalization Scheme), never the bytes received, so
// every spelling of the same payload carries the same signature.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace norvelta::desktop_update {

enum class UpdateChannel { internal, stable };
enum class Enforcement { optional, required };

std::string_view update_channel_name(UpdateChannel channel);
std::string_view enforcement_name(Enforcement enforcement);

inline constexpr std::array<UpdateChannel, 2> kUpdateChannels = {UpdateChannel::internal, UpdateChannel::stable};
inline constexpr std::array<Enforcement, 2> kEnforcements = {Enforcement::optional, Enforcement::required};

constexpr auto json_enum(base::json::Tag<UpdateChannel>) {
  return base::json::strict_enum_names(kUpdateChannels, update_channel_name);
}
constexpr auto json_enum(base::json::Tag<Enforcement>) {
  return base::json::strict_enum_names(kEnforcements, enforcement_name);
}

struct ShellArtifact {
  std::string version;
  std::string format;
  std::string file_name;
  std::string download_url;
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const ShellArtifact&) const = default;
};

struct ShellPolicy {
  std::string latest_version;
  std::string minimum_version;
  std::vector<std::string> revoked_versions;  // document order, repeats kept
  Enforcement enforcement = Enforcement::optional;
  std::string release_notes;
  // Platform key to installer, ordered by the key's UTF-8 bytes.
  base::json::LaterWinsMap<ShellArtifact> artifacts;
  bool operator==(const ShellPolicy&) const = default;
};

struct WebPolicy {
  std::uint64_t latest_sequence = 0;
  std::uint64_t minimum_sequence = 0;
  Enforcement enforcement = Enforcement::optional;
  std::string release_id;
  std::string release_notes;
  std::string download_url;
  std::string sha256;
  std::uint64_t compressed_size = 0;
  bool operator==(const WebPolicy&) const = default;
};

struct UpdatePolicy {
  std::uint8_t schema_version = 0;
  UpdateChannel channel = UpdateChannel::stable;
  std::string issued_at;
  std::string expires_at;
  ShellPolicy shell;
  WebPolicy web;
  bool operator==(const UpdatePolicy&) const = default;
};

struct PolicyEnvelope {
  std::string key_id;
  UpdatePolicy payload;
  std::string signature;
};

constexpr auto json_fields(base::json::Tag<ShellArtifact>) {
  using base::json::field;
  return base::json::strict_fields(field("version", &ShellArtifact::version), field("format", &ShellArtifact::format),
                                   field("fileName", &ShellArtifact::file_name),
                                   field("downloadUrl", &ShellArtifact::download_url),
                                   field("sha256", &ShellArtifact::sha256), field("size", &ShellArtifact::size));
}

constexpr auto json_fields(base::json::Tag<ShellPolicy>) {
  using base::json::field;
  return base::json::strict_fields(field("latestVersion", &ShellPolicy::latest_version),
                                   field("minimumVersion", &ShellPolicy::minimum_version),
                                   field("revokedVersions", &ShellPolicy::revoked_versions),
                                   field("enforcement", &ShellPolicy::enforcement),
                                   field("releaseNotes", &ShellPolicy::release_notes),
                                   field("artifacts", &ShellPolicy::artifacts));
}

constexpr auto json_fields(base::json::Tag<WebPolicy>) {
  using base::json::field;
  return base::json::strict_fields(field("latestSequence", &WebPolicy::latest_sequence),
                                   field("minimumSequence", &WebPolicy::minimum_sequence),
                                   field("enforcement", &WebPolicy::enforcement),
                                   field("releaseId", &WebPolicy::release_id),
                                   field("releaseNotes", &WebPolicy::release_notes),
                                   field("downloadUrl", &WebPolicy::download_url), field("sha256", &WebPolicy::sha256),
                                   field("compressedSize", &WebPolicy::compressed_size));
}

constexpr auto json_fields(base::json::Tag<UpdatePolicy>) {
  using base::json::field;
  return base::json::strict_fields(field("schemaVersion", &UpdatePolicy::schema_version),
                                   field("channel", &UpdatePolicy::channel),
                                   field("issuedAt", &UpdatePolicy::issued_at),
                                   field("expiresAt", &UpdatePolicy::expires_at), field("shell", &UpdatePolicy::shell),
                                   field("web", &UpdatePolicy::web));
}

constexpr auto json_fields(base::json::Tag<PolicyEnvelope>) {
  using base::json::field;
  return base::json::strict_fields(field("keyId", &PolicyEnvelope::key_id), field("payload", &PolicyEnvelope::payload),
                                   field("signature", &PolicyEnvelope::signature));
}

// Reads a whole policy document (the complete response body). The error is
// the reader's own detail, for tests only: callers report every failure as
// "update policy is invalid JSON".
[[nodiscard]] Result<PolicyEnvelope> read_policy_document(std::string_view body);

// The payload's canonical JSON text (RFC 8785): no whitespace, members of
// every object sorted by the UTF-16 code units of their names, strings
// escaped as RFC 8785 prescribes, unsigned numbers as plain decimal digits,
// enumerations as their names, `revokedVersions` in list order. Its UTF-8
// bytes are the signed message. Fails only for a text that is not valid
// UTF-8, which the reader never produces.
[[nodiscard]] Result<std::string> canonical_payload(const UpdatePolicy& payload);

}  // namespace norvelta::desktop_update
