#pragma once
// The records of the per-user skill sync: what the cloud service answers
// about the user's synced skills and their change stream, the request
// bodies the sync sends, and the results its commands hand the interface.
//
// Reading rules (every record read here): one JSON object, nothing but
// white space after it; unknown keys are skipped whatever their value; a
// listed key that occurs twice, a missing key or null anywhere rejects the
// whole input. Texts only from strings, counts only from unsigned integers
// within 64 bits, booleans only from true/false. The caller answers every
// rejection with "server returned invalid JSON".
//
// Writing rules: compact JSON, every key once, in declared order.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "skills/install_target.h"

namespace norvelta::server {

using skills::InstallTarget;

// One synced skill as the service describes it (read and written).
struct SyncedSkill {
  std::string skill_key;  // "skillKey": the folder name
  std::string name;
  std::string description;
  InstallTarget install_target = InstallTarget::agents;  // "installTarget"
  std::string sha256;
  bool sync_enabled = false;  // "syncEnabled": false while paused
  std::uint64_t revision = 0;
};

constexpr auto json_fields(base::json::Tag<SyncedSkill>) {
  using base::json::field;
  return base::json::fields(field("skillKey", &SyncedSkill::skill_key), field("name", &SyncedSkill::name),
                            field("description", &SyncedSkill::description),
                            field("installTarget", &SyncedSkill::install_target), field("sha256", &SyncedSkill::sha256),
                            field("syncEnabled", &SyncedSkill::sync_enabled),
                            field("revision", &SyncedSkill::revision));
}

// The answer of GET /api/v1/sync/skills and the result of list_synced_skills.
struct SyncedSkillsResponse {
  std::vector<SyncedSkill> skills;
  std::uint64_t total = 0;  // as the service reports it; never compared with skills
};

constexpr auto json_fields(base::json::Tag<SyncedSkillsResponse>) {
  using base::json::field;
  return base::json::fields(field("skills", &SyncedSkillsResponse::skills),
                            field("total", &SyncedSkillsResponse::total));
}

// The kind of one change: "UPSERT" (content created or replaced) or
// "POLICY" (the sync switch changed). Exactly these upper-case strings.
enum class ChangeType { upsert, policy };
inline constexpr std::array<ChangeType, 2> kChangeTypes = {ChangeType::upsert, ChangeType::policy};
std::string_view change_type_name(ChangeType type);
inline auto json_enum(base::json::Tag<ChangeType>) { return base::json::enum_names(kChangeTypes, change_type_name); }

// One entry of a change page (read only).
struct SyncChange {
  std::string cursor;  // decimal digits of the stream position, kept as text
  std::string skill_key;  // "skillKey"
  ChangeType type = ChangeType::upsert;
  std::uint64_t revision = 0;
};

constexpr auto json_fields(base::json::Tag<SyncChange>) {
  using base::json::field;
  return base::json::fields(field("cursor", &SyncChange::cursor), field("skillKey", &SyncChange::skill_key),
                            field("type", &SyncChange::type), field("revision", &SyncChange::revision));
}

// One page of the change stream, GET /api/v1/sync/changes?cursor= (read only).
struct ChangeSet {
  std::vector<SyncChange> changes;
  std::string next_cursor;  // "nextCursor", kept as text
};

constexpr auto json_fields(base::json::Tag<ChangeSet>) {
  using base::json::field;
  return base::json::fields(field("changes", &ChangeSet::changes), field("nextCursor", &ChangeSet::next_cursor));
}

// Body of PATCH /api/v1/sync/skills/{skillKey}/policy.
struct SyncPolicy {
  bool enabled = false;
};

constexpr auto json_fields(base::json::Tag<SyncPolicy>) {
  return base::json::fields(base::json::field("enabled", &SyncPolicy::enabled));
}

// Body of POST /api/v1/devices.
struct DeviceRegistration {
  std::string device_key;  // "deviceKey"
  std::string name;
  std::string platform = "linux";  // the operating system this client runs on
};

constexpr auto json_fields(base::json::Tag<DeviceRegistration>) {
  using base::json::field;
  return base::json::fields(field("deviceKey", &DeviceRegistration::device_key),
                            field("name", &DeviceRegistration::name), field("platform", &DeviceRegistration::platform));
}

// Result of switching a skill's sync on or off.
struct SyncResult {
  std::string skill_key;  // "skillKey"
  bool enabled = false;
  bool uploaded = false;
};

constexpr auto json_fields(base::json::Tag<SyncResult>) {
  using base::json::field;
  return base::json::fields(field("skillKey", &SyncResult::skill_key), field("enabled", &SyncResult::enabled),
                            field("uploaded", &SyncResult::uploaded));
}

// One failed item of a batch upload or download.
struct BatchTransferFailure {
  std::string skill;  // the item as the command names it
  std::string message;
};

constexpr auto json_fields(base::json::Tag<BatchTransferFailure>) {
  using base::json::field;
  return base::json::fields(field("skill", &BatchTransferFailure::skill),
                            field("message", &BatchTransferFailure::message));
}

// Result of a batch upload or download: a count and the failures.
struct BatchTransferResult {
  std::uint64_t completed = 0;
  std::vector<BatchTransferFailure> failed;
};

constexpr auto json_fields(base::json::Tag<BatchTransferResult>) {
  using base::json::field;
  return base::json::fields(field("completed", &BatchTransferResult::completed),
                            field("failed", &BatchTransferResult::failed));
}

// Readers (body bytes as received) and writers (compact, declared order).
[[nodiscard]] Result<SyncedSkillsResponse> read_synced_skills_response(std::string_view bytes);
[[nodiscard]] Result<ChangeSet> read_change_set(std::string_view bytes);
std::string write_synced_skills_response(const SyncedSkillsResponse& response);
std::string write_sync_policy(const SyncPolicy& policy);
std::string write_device_registration(const DeviceRegistration& device);
std::string write_sync_result(const SyncResult& result);
std::string write_batch_transfer_result(const BatchTransferResult& result);

}  // namespace norvelta::server
