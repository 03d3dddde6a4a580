#pragma once
// What a verified update policy means for the running program: one decision
// with its target version and release notes, turned into the next status.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop_update/policy.h"
#include "desktop_update/update_status.h"

namespace norvelta::desktop_update {

enum class UpdateDecision { none, optional_web, required_web, optional_shell, required_shell, local_only };

// "none", "optional-web", "required-web", "optional-shell", "required-shell",
// "local-only": the decision as UpdateStatus writes it.
std::string_view update_decision_name(UpdateDecision decision);

struct Evaluation {
  UpdateDecision decision = UpdateDecision::none;
  // Both present for every decision but none.
  std::optional<std::string> target_version;
  std::optional<std::string> release_notes;
};

// Compares a verified policy with the running shell's version and the
// active web bundle's sequence. The first rule that applies wins: a required
// shell update hides every web decision, and a newer web bundle is offered
// before an optional shell update. Fails when the policy would take the
// program backwards or names no installer for this platform.
[[nodiscard]] Result<Evaluation> evaluate_policy(const UpdatePolicy& policy, std::uint64_t active_sequence);

// The status after a successful check: the evaluation's decision and
// targets, `state` "idle" for none and `available_state` otherwise, no
// progress and no error code; everything else copied from `previous`.
UpdateStatus status_from_evaluation(const UpdateStatus& previous, Evaluation evaluation,
                                    std::string_view available_state);

// This platform's installer in the policy ("linux-x64").
[[nodiscard]] Result<const ShellArtifact*> shell_artifact_for_current_platform(const UpdatePolicy& policy);

}  // namespace norvelta::desktop_update
