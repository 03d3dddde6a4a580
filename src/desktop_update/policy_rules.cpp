/*
 * Decides whether a policy document may be acted on. verify_policy checks the key id and the
 * signature over the canonical payload first, then hands the payload to validate_policy for its
 * content rules, and last compares channel and time with this build and the clock. validate_policy
 * in turn runs the shell artifact and web checks, which share the small parsers for versions,
 * release ids, URLs and hashes. Each check stops at its first failure and returns that text, so
 * the order of checks decides which error a caller sees. There is no shared mutable state.
 */
#include "desktop_update/policy_rules.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <set>
#include <utility>

#include "base/base64.h"
#include "base/url.h"
#include "desktop_update/update_config.h"
#include "norvelta/build_config.h"

namespace norvelta::desktop_update {

namespace {

// 9007199254740991, the largest integer up to which a double, the number type of many JSON
// readers, holds every whole number exactly and unambiguously.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;
// 64 MiB; the installer limit below is 512 MiB. Both limits are themselves allowed sizes.
constexpr std::uint64_t kMaxCompressedSize = 67108864;
constexpr std::uint64_t kMaxInstallerSize = 536870912;
// Counted in UTF-8 bytes, not characters, since it is compared with std::string::size.
constexpr std::size_t kMaxReleaseNotes = 20000;
constexpr std::size_t kMaxRevoked = 1000;
// Tolerates a local clock that runs slightly behind the one that stamped the policy.
constexpr auto kIssueAllowance = std::chrono::minutes(5);

// One row ties a platform's key in the policy to the folder word in its download path, its format
// name and its file ending.
struct Platform {
  std::string_view key;
  std::string_view path_word;
  std::string_view format;
  std::string_view ending;
};
// validate_policy demands an artifact for exactly these keys, so adding a row makes every policy
// without the new platform invalid, and removing one rejects policies that still carry it.
constexpr std::array<Platform, 3> kPlatforms = {{
    {"darwin-universal", "macos", "dmg", ".dmg"},
    {"linux-x64", "linux", "appimage", ".AppImage"},
    {"win32-x64", "windows", "iso", ".iso"},
}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// An unsigned decimal number the usual way: one optional leading '+',
// digits only, leading zeros allowed, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" is refused as well as an empty text.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports a value beyond 64 bits as an error, so 18446744073709551616 gives no number
  // instead of wrapping to 0.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The sequence part of a release id ("web-{sequence}-{commit}").
std::optional<std::uint64_t> release_sequence(std::string_view release_id) {
  // For "web-42-0a1b2c3" the result is 42. The commit part is not looked at here;
  // validate_release_id does that.
  if (!release_id.starts_with("web-")) return std::nullopt;
  std::string_view rest = release_id.substr(4);
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return parse_u64(rest.substr(0, dash));
}

// A SemVer numeric identifier: "0" or digits without a leading zero,
// within 64 bits.
std::optional<std::uint64_t> numeric_identifier(std::string_view text) {
  // "0" passes and "01" does not, which leaves one text for each number. The textual comparisons
  // of revoked versions depend on this.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool semver_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers of a pre-release (numeric ones without leading
// zeros) or of build metadata.
bool valid_identifiers(std::string_view text, bool pre_release) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    // With a trailing dot, as in "rc.", the start equals the text's length; substr then gives an
    // empty part and the next test refuses it.
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    bool numeric = true;
    for (char c : part) {
      if (!semver_identifier_char(c)) return false;
      if (!is_digit(c)) numeric = false;
    }
    // "rc.01" is refused as a pre-release, but "01" may stand in build metadata, and "0a" passes
    // in both because it is not numeric.
    if (pre_release && numeric && part.size() > 1 && part.front() == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// A path that ends in '/' gives an empty segment, which cannot match a valid file name.
std::string_view last_segment(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string_view running_shell_version() { return build_config::kVersion; }

// Splits off the suffixes, reads the three numbers and only then judges the suffixes. A
// well-formed version with a suffix is refused too, but with its own text: "1.2.3-rc.1" is
// reported as not canonical, "1.2.3-" as invalid.
Result<SemVer> parse_semver(std::string_view text) {
  auto invalid = [&] { return fail("invalid semantic version: " + std::string(text)); };
  std::string_view core = text;
  std::string_view build;
  std::string_view pre;
  bool has_build = false;
  bool has_pre = false;
  // The '+' must be cut first, because build metadata may contain '-': "1.2.3+a-b" has the build
  // "a-b" and no pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (auto minus = core.find('-'); minus != std::string_view::npos) {
    pre = core.substr(minus + 1);
    core = core.substr(0, minus);
    has_pre = true;
  }
  std::array<std::uint64_t, 3> parts{};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.', start);
    bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return invalid();
    auto value = numeric_identifier(core.substr(start, last ? std::string_view::npos : dot - start));
    if (!value) return invalid();
    parts[i] = *value;
    // After the third number dot is npos and this wraps to 0, but the loop ends there and the
    // value is not used.
    start = dot + 1;
  }
  if ((has_pre && !valid_identifiers(pre, true)) || (has_build && !valid_identifiers(build, false))) {
    return invalid();
  }
  if (has_pre || has_build) return fail("desktop shell version must be canonical x.y.z: " + std::string(text));
  return SemVer{parts[0], parts[1], parts[2]};
}

// Accepts one fixed layout, such as "2000-02-29T23:59:59.999Z", so each instant has a single
// spelling. The layout is checked before any number is read, and gives a different error from an
// impossible date or time.
Result<UtcMillis> parse_timestamp(std::string_view text) {
  constexpr std::string_view kNotCanonical = "update timestamp is not canonical UTC milliseconds";
  if (text.size() != 24) return fail(std::string(kNotCanonical));
  for (std::size_t i = 0; i < 24; ++i) {
    char want = 0;
    switch (i) {
      case 4:
      case 7: want = '-'; break;
      case 10: want = 'T'; break;
      case 13:
      case 16: want = ':'; break;
      case 19: want = '.'; break;
      case 23: want = 'Z'; break;
      default: break;
    }
    // A want of 0 marks a position that must hold a digit.
    if (want ? text[i] != want : !is_digit(text[i])) return fail(std::string(kNotCanonical));
  }
  // Relies on the layout check above for digits at these positions; at most four are read, so the
  // value cannot overflow.
  auto number = [&](std::size_t at, std::size_t length) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + length; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
    return value;
  };
  using namespace std::chrono;
  // The chrono types take out-of-range parts without complaint; date.ok() below is what refuses
  // month 13 or 29 February 2001.
  year_month_day date{year(static_cast<int>(number(0, 4))), month(number(5, 2)), day(number(8, 2))};
  unsigned hours = number(11, 2);
  unsigned minutes = number(14, 2);
  unsigned seconds = number(17, 2);
  // A leap second (":60") is refused: no time of day of the update service
  // needs one, and accepting it would make two texts name one instant.
  if (!date.ok() || hours > 23 || minutes > 59 || seconds > 59) return fail(std::string("update timestamp is invalid"));
  // Milliseconds need no range test, since three digits cannot exceed 999.
  return UtcMillis(sys_days(date).time_since_epoch() + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
                   std::chrono::seconds(seconds) + milliseconds(number(20, 3)));
}

// Writes the fraction only as long as needed, so the result is in general not a text that
// parse_timestamp accepts, which needs exactly three fraction digits.
std::string utc_string(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  using namespace std::chrono;
  // floor rounds towards the past, which keeps the time of day from being negative before 1970:
  // one second before the epoch becomes the day before plus 23:59:59.
  auto day_start = floor<days>(time);
  year_month_day date(day_start);
  int y = static_cast<int>(date.year());
  // Keeps the year at four digits; a time outside that range is written as the epoch.
  if (y < 0 || y > 9999) return "1970-01-01T00:00:00Z";
  auto in_day = time - day_start;
  auto h = duration_cast<hours>(in_day);
  auto m = duration_cast<minutes>(in_day - h);
  auto s = duration_cast<seconds>(in_day - h - m);
  auto nanos = (in_day - h - m - s).count();
  char buffer[48];
  int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", y,
                             static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                             static_cast<int>(h.count()), static_cast<int>(m.count()), static_cast<int>(s.count()));
  std::string out(buffer, static_cast<std::size_t>(length));
  // 250000000 ns becomes ".25", and a whole second gets no fraction. Because the value is not
  // zero, dropping zeros stops at a digit before it reaches the dot.
  if (nanos != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
    std::string digits(fraction);
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  out += 'Z';
  return out;
}

std::string now_utc_string() {
  return utc_string(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

// Requires a sequence above zero and a commit of 7 to 40 lower-case hex digits, as in
// "web-42-0a1b2c3". The split is at the first dash after the prefix, so a further dash falls into
// the commit and is refused there.
Status validate_release_id(std::string_view release_id) {
  auto invalid = [] { return fail(std::string("web release id is invalid")); };
  if (!release_id.starts_with("web-")) return invalid();
  std::string_view rest = release_id.substr(4);
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return invalid();
  auto sequence = parse_u64(rest.substr(0, dash));
  if (!sequence || *sequence == 0) return invalid();
  std::string_view commit = rest.substr(dash + 1);
  if (commit.size() < 7 || commit.size() > 40) return invalid();
  for (char c : commit) {
    if (!is_lower_hex(c)) return invalid();
  }
  return {};
}

Status validate_https_url(std::string_view address) {
  auto url = base::parse_url(address);
  if (!url) return fail(std::string("update URL is invalid"));
  // Comparing href() with the input refuses an address that the parser would write differently, so
  // the text that was checked is also the text that is used.
  if (url->scheme != "https" || !url->username.empty() || !url->password.empty() || url->fragment ||
      url->href() != address) {
    return fail(std::string("update URL must be HTTPS without credentials or fragments"));
  }
  return {};
}

// 32 bytes as hex. Upper-case digits are refused, which leaves one spelling for each hash.
Status validate_sha256(std::string_view text) {
  if (text.size() != 64) return fail(std::string("artifact SHA-256 is invalid"));
  for (char c : text) {
    if (!is_lower_hex(c)) return fail(std::string("artifact SHA-256 is invalid"));
  }
  return {};
}

bool valid_file_name(std::string_view name) {
  if (name.empty() || name.size() > 181) return false;
  auto alnum = [](char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The first character is held to a stricter rule than the rest, so names such as ".." or "-x"
  // are refused although '.' and '-' are allowed further on.
  if (!alnum(name.front())) return false;
  for (char c : name) {
    if (!alnum(c) && c != '+' && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// Checks one installer entry against the platform it is listed under and the policy's latest shell
// version. The file name is checked before the URL because the expected path is built from it.
Status validate_shell_artifact(std::string_view platform, const ShellArtifact& artifact,
                               std::string_view expected_version) {
  if (artifact.version != expected_version)
    return fail(std::string("Shell artifact version does not match latest Shell"));
  // Stays null for a key that is not in the table.
  const Platform* entry = nullptr;
  for (const auto& p : kPlatforms) {
    if (p.key == platform) entry = &p;
  }
  if (!entry) return fail(std::string("Shell artifact platform is invalid"));
  if (artifact.format != entry->format || !artifact.file_name.ends_with(entry->ending)) {
    return fail(std::string("Shell artifact format does not match its platform"));
  }
  // valid_file_name admits no '/' and no name starting with '.', so the name
  // is always one plain path component.
  if (!valid_file_name(artifact.file_name)) return fail(std::string("Shell artifact file name is invalid"));
  auto url = base::parse_url(artifact.download_url);
  if (!url) return fail(std::string("Shell artifact URL is invalid"));
  if (auto status = validate_https_url(url->href()); !status) return status;
  // The full path comparison below would also catch this; testing the name first gives a wrong
  // file name its own error text.
  if (last_segment(url->path) != artifact.file_name) {
    return fail(std::string("Shell artifact URL file name does not match policy"));
  }
  // For version 1.4.0 on linux-x64 the path must be "/releases/linux/v1.4.0/" followed by the file
  // name, so a URL cannot point at another version's folder.
  std::string expected_path =
      "/releases/" + std::string(entry->path_word) + "/v" + std::string(expected_version) + "/" + artifact.file_name;
  if (url->path != expected_path) return fail(std::string("Shell artifact URL version does not match policy"));
  if (auto status = validate_sha256(artifact.sha256); !status) return status;
  if (artifact.size < 1 || artifact.size > kMaxInstallerSize) {
    return fail(std::string("Shell artifact size is outside the allowed range"));
  }
  return {};
}

Status validate_web_policy(const WebPolicy& web) {
  if (auto status = validate_release_id(web.release_id); !status) return status;
  // validate_release_id returns no number, so the sequence is read again to compare it:
  // "web-42-0a1b2c3" needs a latest sequence of 42.
  auto sequence = release_sequence(web.release_id);
  if (!sequence) return fail(std::string("web release id is invalid"));
  if (web.latest_sequence == 0 || web.latest_sequence > kMaxSafeInteger || web.latest_sequence != *sequence) {
    return fail(std::string("web release id and sequence do not match"));
  }
  // A minimum equal to the latest is allowed; it makes every older bundle a required update in
  // evaluate_policy.
  if (web.minimum_sequence < 1 || web.minimum_sequence > kMaxSafeInteger ||
      web.minimum_sequence > web.latest_sequence) {
    return fail(std::string("latest Web sequence is below the supported minimum"));
  }
  if (auto status = validate_https_url(web.download_url); !status) return status;
  auto url = base::parse_url(web.download_url);
  if (!url) return fail(std::string("web bundle URL is invalid"));
  // Ties the download to the release id, so the id, the sequence and the bundle path all have to
  // name the same release.
  if (url->path != "/releases/web/" + web.release_id + "/bundle.zip") {
    return fail(std::string("web bundle URL does not match its release"));
  }
  if (auto status = validate_sha256(web.sha256); !status) return status;
  if (web.compressed_size < 1 || web.compressed_size > kMaxCompressedSize) {
    return fail(std::string("web bundle size is outside the allowed range"));
  }
  return {};
}

// Checks what can be judged from the payload alone; channel, signature and the current time are
// left to verify_policy.
Status validate_policy(const UpdatePolicy& policy) {
  if (policy.schema_version != 2) return fail(std::string("unsupported update policy schema"));
  auto issued = parse_timestamp(policy.issued_at);
  if (!issued) return fail(std::move(issued).error());
  auto expires = parse_timestamp(policy.expires_at);
  if (!expires) return fail(std::move(expires).error());
  // Equal times are refused too, as such a policy would never have a period of validity.
  if (*expires <= *issued) return fail(std::string("update policy expiry must follow issue time"));
  const ShellPolicy& shell = policy.shell;
  auto latest = parse_semver(shell.latest_version);
  if (!latest) return fail(std::move(latest).error());
  auto minimum = parse_semver(shell.minimum_version);
  if (!minimum) return fail(std::move(minimum).error());
  if (*latest < *minimum) return fail(std::string("latest shell version is below the supported minimum"));
  if (shell.revoked_versions.size() > kMaxRevoked) return fail(std::string("too many revoked Shell versions"));
  // Holds views into the policy's own strings, which outlive this function. Distinct texts mean
  // distinct versions because parse_semver has accepted each one.
  std::set<std::string_view> seen;
  for (const auto& revoked : shell.revoked_versions) {
    if (auto parsed = parse_semver(revoked); !parsed) return fail(std::move(parsed).error());
    if (!seen.insert(revoked).second) return fail(std::string("revoked shell versions contain duplicates"));
  }
  // evaluate_policy answers a revoked running version with a required update to the latest; a
  // revoked latest version would demand an update again after it was installed.
  if (seen.contains(shell.latest_version)) return fail(std::string("latest shell version cannot be revoked"));
  if (policy.web.latest_sequence < policy.web.minimum_sequence) {
    return fail(std::string("latest web sequence is below the supported minimum"));
  }
  // An equal count plus the presence of every known key means exactly these platforms: a missing
  // one fails the lookup, an extra one the count.
  bool complete = shell.artifacts.size() == kPlatforms.size();
  for (const auto& p : kPlatforms) complete = complete && shell.artifacts.contains(std::string(p.key));
  if (!complete) return fail(std::string("update policy must contain every supported shell artifact"));
  for (const auto& [platform, artifact] : shell.artifacts) {
    if (auto status = validate_shell_artifact(platform, artifact, shell.latest_version); !status) return status;
  }
  if (shell.release_notes.size() > kMaxReleaseNotes || policy.web.release_notes.size() > kMaxReleaseNotes) {
    return fail(std::string("update release notes are too large"));
  }
  return validate_web_policy(policy.web);
}

// Takes the envelope by value so that the accepted payload can be moved out at the end. The
// signature is checked before the content rules, so their errors are reported only for a payload
// signed with the configured key.
Result<UpdatePolicy> verify_policy(PolicyEnvelope envelope, const UpdateConfig& config, UtcMillis now) {
  if (envelope.key_id != config.key_id) return fail(std::string("update policy uses an unknown signing key"));
  auto signature = base::decode_base64(envelope.signature);
  if (!signature) return fail(std::string("update policy signature is invalid base64"));
  if (signature->size() != 64) return fail(std::string("update policy signature length is invalid"));
  // The message is rebuilt from the parsed payload, so spacing and member order in the received
  // document do not affect the result.
  auto message = canonical_payload(envelope.payload);
  if (!message) return fail("failed to canonicalize update policy: " + message.error());
  if (!config.verifying_key.verify(*message, *signature))
    return fail(std::string("update policy signature is invalid"));
  if (auto status = validate_policy(envelope.payload); !status) return fail(std::move(status).error());
  if (envelope.payload.channel != config.channel)
    return fail(std::string("update policy channel does not match this build"));
  // validate_policy has parsed both times already but does not return them, so they are read again
  // here.
  auto issued = parse_timestamp(envelope.payload.issued_at);
  if (!issued) return fail(std::move(issued).error());
  auto expires = parse_timestamp(envelope.payload.expires_at);
  if (!expires) return fail(std::move(expires).error());
  // A policy stamped exactly five minutes ahead still passes; one millisecond more is refused.
  if (*issued > now + kIssueAllowance) return fail(std::string("update policy was issued in the future"));
  // Expiry has no allowance: at the very instant of expires_at the policy already counts as
  // expired.
  if (!(now < *expires)) return fail(std::string("update policy has expired"));
  return std::move(envelope.payload);
}

// Uses the system clock, cut to the milliseconds in which policy times are written. The overload
// with an explicit time does all the checking.
Result<UpdatePolicy> verify_policy(PolicyEnvelope envelope, const UpdateConfig& config) {
  auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return verify_policy(std::move(envelope), config, now);
}

}  // namespace norvelta::desktop_update
