#pragma once
// The updater's status record, the result of every update command and the
// payload of the "norvelta://desktop-update-status" event. Keys are written
// in declaration order; the optional ones are left out when absent (the only
// record of the program that does so).
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_fields.h"

namespace norvelta::desktop_update {

struct UpdateProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
};
constexpr auto json_fields(base::json::Tag<UpdateProgress>) {
  using base::json::field;
  return base::json::fields(field("downloaded", &UpdateProgress::downloaded), field("total", &UpdateProgress::total));
}
using base::json::to_json;

struct UpdateStatus {
  std::string state = "idle";
  std::string decision = "none";
  bool enabled = false;
  std::string shell_version;
  std::uint64_t web_sequence = 1;
  std::string channel = "stable";
  std::optional<std::string> target_version;
  std::optional<std::string> release_notes;
  std::optional<std::string> last_checked_at;
  std::optional<UpdateProgress> progress;
  std::optional<std::string> error_code;
};

// Written by hand: its absent optionals are left out, not written as null.
void to_json(nlohmann::ordered_json& out, const UpdateStatus& status);

// The status of a build whose updates are not configured: idle, decision
// "none", `enabled` false, this build's version and channel, and the given
// web sequence.
UpdateStatus not_configured_status(std::uint64_t web_sequence);

}  // namespace norvelta::desktop_update
