/*
 * Reads the service's sync answers and writes request bodies and command results, with keys and
 * their order taken from the field lists in the header.
 */
#include "server/sync_records.h"

namespace norvelta::server {

// json_enum passes this function on as the source of the JSON names. Every value but upsert gives
// "POLICY", so a new kind needs its own branch here.
std::string_view change_type_name(ChangeType type) { return type == ChangeType::upsert ? "UPSERT" : "POLICY"; }

Result<SyncedSkillsResponse> read_synced_skills_response(std::string_view bytes) {
  return base::json::read<SyncedSkillsResponse>(bytes);
}
Result<ChangeSet> read_change_set(std::string_view bytes) { return base::json::read<ChangeSet>(bytes); }

std::string write_synced_skills_response(const SyncedSkillsResponse& response) { return base::json::write(response); }
std::string write_sync_policy(const SyncPolicy& policy) { return base::json::write(policy); }
std::string write_device_registration(const DeviceRegistration& device) { return base::json::write(device); }
std::string write_sync_result(const SyncResult& result) { return base::json::write(result); }
std::string write_batch_transfer_result(const BatchTransferResult& result) { return base::json::write(result); }

}  // namespace norvelta::server
