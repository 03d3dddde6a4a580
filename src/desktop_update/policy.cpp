/*
 * Reads the policy document and rebuilds the exact text that its signature covers.
 * canonical_payload walks the payload through CanonicalWriter, whose methods nest as the records
 * do: policy calls shell and web, and shell calls artifact for each platform. The first failing
 * text stops the walk and its error is passed up unchanged. Member order is fixed by the order of
 * the calls, so moving, adding or renaming one changes the signed message and makes existing
 * signatures fail.
 */
#include "desktop_update/policy.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace norvelta::desktop_update {

// The JSON reader takes its accepted words from this function too, so changing a word alters both
// what is read and what is signed.
std::string_view update_channel_name(UpdateChannel channel) {
  return channel == UpdateChannel::internal ? "internal" : "stable";
}

std::string_view enforcement_name(Enforcement enforcement) {
  return enforcement == Enforcement::optional ? "optional" : "required";
}

Result<PolicyEnvelope> read_policy_document(std::string_view body) { return base::json::read<PolicyEnvelope>(body); }

namespace {

// Writes the canonical form. The member names of the records are fixed
// ASCII words, so their sorted order is written out by hand below; only the
// platform keys of `artifacts` are sorted at run time.
class CanonicalWriter {
 public:
  explicit CanonicalWriter(std::string& out) : writer_(out) {}

  Status text(std::string_view value) {
    // RFC 8785 escapes exactly as our writer does (the short escapes, other
    // controls as \u00xx in lower case, everything else literal), but the
    // writer repairs invalid UTF-8 instead of failing; a signed message must
    // never be repaired silently.
    if (!base::is_valid_utf8(value)) return fail(std::string("a text is not valid UTF-8"));
    writer_.string(value);
    return {};
  }

  // Needed for the platform keys, which come from the document. Calls with fixed ASCII names
  // cannot fail, which is why their result may be dropped.
  Status key(std::string_view name) {
    if (!base::is_valid_utf8(name)) return fail(std::string("a member name is not valid UTF-8"));
    writer_.key(name);
    return {};
  }

  // A member whose value is a text.
  Status text_member(std::string_view name, std::string_view value) {
    if (auto s = key(name); !s) return s;
    return text(value);
  }

  // Sorted order differs from the declared order of ShellArtifact: fileName precedes format
  // because 'i' sorts before 'o'.
  Status artifact(const ShellArtifact& a) {
    writer_.begin_object();
    if (auto s = text_member("downloadUrl", a.download_url); !s) return s;
    if (auto s = text_member("fileName", a.file_name); !s) return s;
    if (auto s = text_member("format", a.format); !s) return s;
    if (auto s = text_member("sha256", a.sha256); !s) return s;
    (void)key("size");
    writer_.integer(a.size);
    if (auto s = text_member("version", a.version); !s) return s;
    writer_.end_object();
    return {};
  }

  Status shell(const ShellPolicy& p) {
    writer_.begin_object();
    (void)key("artifacts");
    // Pointers to the map's entries avoid copying the artifacts; the map is not changed while they
    // are in use.
    std::vector<const std::pair<const std::string, ShellArtifact>*> sorted;
    sorted.reserve(p.artifacts.size());
    for (const auto& entry : p.artifacts) sorted.push_back(&entry);
    // The map's UTF-8 byte order is not always UTF-16 order. U+1F600 starts with byte F0 and
    // follows U+FF5E, which starts with EF, yet its first UTF-16 unit D83D comes before FF5E.
    std::sort(sorted.begin(), sorted.end(),
              [](const auto* a, const auto* b) { return base::compare_utf16(a->first, b->first) < 0; });
    writer_.begin_object();
    for (const auto* entry : sorted) {
      if (auto s = key(entry->first); !s) return s;
      if (auto s = artifact(entry->second); !s) return s;
    }
    writer_.end_object();
    (void)key("enforcement");
    writer_.string(enforcement_name(p.enforcement));
    if (auto s = text_member("latestVersion", p.latest_version); !s) return s;
    if (auto s = text_member("minimumVersion", p.minimum_version); !s) return s;
    if (auto s = text_member("releaseNotes", p.release_notes); !s) return s;
    (void)key("revokedVersions");
    writer_.begin_array();
    // Arrays keep their order in RFC 8785; sorting or removing repeats here would change the
    // signed text.
    for (const auto& version : p.revoked_versions) {
      writer_.element();
      if (auto s = text(version); !s) return s;
    }
    writer_.end_array();
    writer_.end_object();
    return {};
  }

  // In releaseId and releaseNotes the first difference is 'I' against 'N', so the id comes first.
  Status web(const WebPolicy& p) {
    writer_.begin_object();
    (void)key("compressedSize");
    writer_.integer(p.compressed_size);
    if (auto s = text_member("downloadUrl", p.download_url); !s) return s;
    (void)key("enforcement");
    writer_.string(enforcement_name(p.enforcement));
    (void)key("latestSequence");
    writer_.integer(p.latest_sequence);
    (void)key("minimumSequence");
    writer_.integer(p.minimum_sequence);
    if (auto s = text_member("releaseId", p.release_id); !s) return s;
    if (auto s = text_member("releaseNotes", p.release_notes); !s) return s;
    if (auto s = text_member("sha256", p.sha256); !s) return s;
    writer_.end_object();
    return {};
  }

  // Covers the payload alone: the envelope's key id and signature are not part of the message.
  // schemaVersion precedes shell because 'c' sorts before 'h'.
  Status policy(const UpdatePolicy& p) {
    writer_.begin_object();
    (void)key("channel");
    writer_.string(update_channel_name(p.channel));
    if (auto s = text_member("expiresAt", p.expires_at); !s) return s;
    if (auto s = text_member("issuedAt", p.issued_at); !s) return s;
    (void)key("schemaVersion");
    // std::uint8_t is usually a character type, so the cast makes sure that a number is passed on.
    writer_.integer(static_cast<unsigned>(p.schema_version));
    (void)key("shell");
    if (auto s = shell(p.shell); !s) return s;
    (void)key("web");
    if (auto s = web(p.web); !s) return s;
    writer_.end_object();
    return {};
  }

 private:
  base::json::Writer writer_;
};

}  // namespace

Result<std::string> canonical_payload(const UpdatePolicy& payload) {
  std::string out;
  // An estimate that saves reallocations, not a limit; the release notes are counted because they
  // can be the longest texts.
  out.reserve(1024 + payload.shell.release_notes.size() + payload.web.release_notes.size());
  CanonicalWriter writer(out);
  // On failure the partly written text is dropped and only the error is returned.
  if (auto status = writer.policy(payload); !status) return fail(std::move(status).error());
  return out;
}

}  // namespace norvelta::desktop_update
