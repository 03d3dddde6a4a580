#pragma once
// Verification and validation of a read update policy, and the rules of form
// the rest of the updater shares: release ids, HTTPS addresses, SHA-256 text,
// installer file names, canonical shell versions, the canonical timestamp
// form and the current time as text.
//
// Everything here is a pure check with one exact error text per rule; the
// clock is a parameter so that tests can place "now" to the millisecond.
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop_update/policy.h"

namespace norvelta::desktop_update {

struct UpdateConfig;

using UtcMillis = std::chrono::sys_time<std::chrono::milliseconds>;

// The version of this program's shell and the platform key of its
// installer (the counterpart of the maker's "darwin-universal" on Linux).
std::string_view running_shell_version();
inline constexpr std::string_view kCurrentPlatform = "linux-x64";

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const SemVer&) const = default;
};

// The whole policy: key id, signature over the canonical payload, every
// value, the channel, then the clock. Returns the verified payload.
[[nodiscard]] Result<UpdatePolicy> verify_policy(PolicyEnvelope envelope, const UpdateConfig& config, UtcMillis now);
[[nodiscard]] Result<UpdatePolicy> verify_policy(PolicyEnvelope envelope, const UpdateConfig& config);

[[nodiscard]] Status validate_policy(const UpdatePolicy& policy);
[[nodiscard]] Status validate_web_policy(const WebPolicy& web);
[[nodiscard]] Status validate_shell_artifact(std::string_view platform, const ShellArtifact& artifact,
                                             std::string_view expected_version);
[[nodiscard]] Status validate_release_id(std::string_view release_id);
[[nodiscard]] Status validate_https_url(std::string_view address);
[[nodiscard]] Status validate_sha256(std::string_view text);
bool valid_file_name(std::string_view name);

// "x.y.z" only; a pre-release or build part is refused with its own text.
[[nodiscard]] Result<SemVer> parse_semver(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" only, a real calendar date and time of day.
[[nodiscard]] Result<UtcMillis> parse_timestamp(std::string_view text);

// RFC 3339 in UTC: seconds, then a fraction only when it is not zero (the
// nanoseconds without trailing zeros), then "Z".
std::string now_utc_string();
std::string utc_string(std::chrono::sys_time<std::chrono::nanoseconds> time);

}  // namespace norvelta::desktop_update
