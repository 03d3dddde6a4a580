/*
 * Writes the status record as JSON and builds the status of a build without update configuration.
 */
#include "desktop_update/update_status.h"

#include "norvelta/build_config.h"

namespace norvelta::desktop_update {

void to_json(nlohmann::ordered_json& out, const UpdateStatus& status) {
  // Starting from an empty object drops whatever out held before; the ordered type then keeps the
  // keys in the order assigned below.
  out = nlohmann::ordered_json::object();
  out["state"] = status.state;
  out["decision"] = status.decision;
  out["enabled"] = status.enabled;
  out["shellVersion"] = status.shell_version;
  out["webSequence"] = status.web_sequence;
  out["channel"] = status.channel;
  // Presence decides, not content: an empty string that is set is still written.
  if (status.target_version) out["targetVersion"] = *status.target_version;
  if (status.release_notes) out["releaseNotes"] = *status.release_notes;
  if (status.last_checked_at) out["lastCheckedAt"] = *status.last_checked_at;
  if (status.progress) out["progress"] = *status.progress;
  if (status.error_code) out["errorCode"] = *status.error_code;
}

UpdateStatus not_configured_status(std::uint64_t web_sequence) {
  // Fields not set here keep UpdateStatus's member defaults, so changing a default changes this
  // answer.
  UpdateStatus status;
  status.shell_version = std::string(build_config::kVersion);
  status.web_sequence = web_sequence;
  return status;
}

}  // namespace norvelta::desktop_update
