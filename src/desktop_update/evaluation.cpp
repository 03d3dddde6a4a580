/*
 * Weighs a policy against the running shell's version and the active web sequence, and writes the
 * outcome into a status. evaluate_policy parses the versions and refuses unusable policies first,
 * so its later rules may assume that nothing in the policy is older than what runs. Its Evaluation
 * then goes to status_from_evaluation, which copies the previous status and replaces the fields a
 * check decides. Nothing here keeps state or verifies a signature; the policy has to be verified
 * beforehand.
 */
#include "desktop_update/evaluation.h"

#include <algorithm>
#include <utility>

#include "desktop_update/policy_rules.h"

namespace norvelta::desktop_update {

namespace {
constexpr std::string_view kNoArtifact = "update policy has no shell artifact for this platform";
}

std::string_view update_decision_name(UpdateDecision decision) {
  switch (decision) {
    case UpdateDecision::none: return "none";
    case UpdateDecision::optional_web: return "optional-web";
    case UpdateDecision::required_web: return "required-web";
    case UpdateDecision::optional_shell: return "optional-shell";
    case UpdateDecision::required_shell: return "required-shell";
    case UpdateDecision::local_only: return "local-only";
  }
  return "none";
}

Result<Evaluation> evaluate_policy(const UpdatePolicy& policy, std::uint64_t active_sequence) {
  auto running = parse_semver(running_shell_version());
  if (!running) return fail(std::move(running).error());
  const ShellPolicy& shell = policy.shell;
  const WebPolicy& web = policy.web;
  auto latest = parse_semver(shell.latest_version);
  if (!latest) return fail(std::move(latest).error());
  auto minimum = parse_semver(shell.minimum_version);
  if (!minimum) return fail(std::move(minimum).error());
  // Tested before any decision, so a policy without this platform's entry fails even when only a
  // web update, or nothing, would be due.
  if (!shell.artifacts.contains(std::string(kCurrentPlatform))) return fail(std::string(kNoArtifact));
  // Equal values pass. Running 1.4.0 against latest 1.3.9 fails, and so does active sequence 12
  // against latest 11.
  if (*running > *latest || web.latest_sequence < active_sequence) {
    return fail(std::string("update policy regresses the installed version"));
  }

  auto shell_decision = [&](UpdateDecision decision) {
    return Evaluation{decision, shell.latest_version, shell.release_notes};
  };
  auto web_decision = [&](UpdateDecision decision) { return Evaluation{decision, web.release_id, web.release_notes}; };

  // Comparing texts is enough because parse_semver accepts just one spelling of each version.
  bool revoked = std::find(shell.revoked_versions.begin(), shell.revoked_versions.end(), running_shell_version()) !=
                 shell.revoked_versions.end();
  if (*running < *minimum || revoked || (*latest > *running && shell.enforcement == Enforcement::required)) {
    return shell_decision(UpdateDecision::required_shell);
  }
  // The minimum overrides optional enforcement: active 7 with minimum 9 and latest 12 is required,
  // while active 10 follows the policy's enforcement.
  if (active_sequence < web.minimum_sequence) return web_decision(UpdateDecision::required_web);
  if (active_sequence < web.latest_sequence) {
    return web_decision(web.enforcement == Enforcement::required ? UpdateDecision::required_web
                                                                 : UpdateDecision::optional_web);
  }
  if (*latest > *running) return shell_decision(UpdateDecision::optional_shell);
  return Evaluation{};
}

UpdateStatus status_from_evaluation(const UpdateStatus& previous, Evaluation evaluation,
                                    std::string_view available_state) {
  UpdateStatus next = previous;
  next.state = evaluation.decision == UpdateDecision::none ? "idle" : std::string(available_state);
  next.decision = std::string(update_decision_name(evaluation.decision));
  next.target_version = std::move(evaluation.target_version);
  next.release_notes = std::move(evaluation.release_notes);
  next.progress.reset();
  next.error_code.reset();
  return next;
}

Result<const ShellArtifact*> shell_artifact_for_current_platform(const UpdatePolicy& policy) {
  auto found = policy.shell.artifacts.find(std::string(kCurrentPlatform));
  if (found == policy.shell.artifacts.end()) return fail(std::string(kNoArtifact));
  // Points into the policy's own map, so the policy must outlive the result.
  return &found->second;
}

}  // namespace norvelta::desktop_update
