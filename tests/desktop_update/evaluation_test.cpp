// What a verified policy decides for the running shell (0.2.3 on linux-x64)
// and the JSON of the status the interface receives.
#include "desktop_update/evaluation.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_update/policy_rules.h"

namespace norvelta::desktop_update {
namespace {

// Builds a policy whose floors, shell 0.1.0 and web sequence 1, lie below the running 0.2.3 and
// the active sequences used here, so neither forces an update until a test raises it. It goes
// straight to evaluate_policy without verify_policy, so timestamps, URLs and digests are not
// filled in.
UpdatePolicy policy(std::string latest, Enforcement shell_enforcement, std::uint64_t web_latest,
                    Enforcement web_enforcement) {
  UpdatePolicy p;
  p.schema_version = 2;
  p.shell.latest_version = std::move(latest);
  p.shell.minimum_version = "0.1.0";
  p.shell.enforcement = shell_enforcement;
  p.shell.release_notes = "shell notes";
  // An empty artifact is enough, because evaluation needs the platform key to exist. Without it
  // the cases below would stop at the missing-artifact error, even those about the web.
  p.shell.artifacts["linux-x64"] = ShellArtifact{};
  p.web.latest_sequence = web_latest;
  p.web.minimum_sequence = 1;
  p.web.enforcement = web_enforcement;
  p.web.release_id = "web-" + std::to_string(web_latest) + "-abcdef0";
  p.web.release_notes = "web notes";
  return p;
}

// The rows together fix the precedence: a required shell comes first, then a web update, then an
// optional shell, then none. In the first web row both 0.2.4 and sequence 6 are newer and
// optional, and the web one is chosen.
TEST(Evaluation, FirstApplyingRuleDecides) {
  constexpr auto opt = Enforcement::optional;
  constexpr auto req = Enforcement::required;
  struct Case {
    std::string label;
    UpdatePolicy policy;
    std::uint64_t active;
    std::string decision;  // or the error text
    std::string target;
  };
  auto with = [](UpdatePolicy p, std::function<void(UpdatePolicy&)> edit) {
    edit(p);
    return p;
  };
  // Optional enforcement is overruled by a floor. With active sequence 5 and web minimum 6 the
  // decision is required-web, and the target is the latest release, web-9, not the minimum. A
  // shell minimum of 0.2.4 or a revoked 0.2.3 does the same for the shell.
  const std::vector<Case> cases = {
      {"current everywhere", policy("0.2.3", opt, 5, opt), 5, "none", ""},
      {"newer web, optional", policy("0.2.4", opt, 6, opt), 5, "optional-web", "web-6-abcdef0"},
      {"newer web, required", policy("0.2.4", opt, 6, req), 5, "required-web", "web-6-abcdef0"},
      {"web current, newer optional shell", policy("0.2.4", opt, 5, opt), 5, "optional-shell", "0.2.4"},
      {"required shell hides the web", policy("0.2.4", req, 6, req), 5, "required-shell", "0.2.4"},
      {"below the minimum", with(policy("0.2.4", opt, 5, opt), [](auto& p) { p.shell.minimum_version = "0.2.4"; }), 5,
       "required-shell", "0.2.4"},
      {"running version revoked",
       with(policy("0.2.4", opt, 5, opt), [](auto& p) { p.shell.revoked_versions = {"0.2.3"}; }), 5, "required-shell",
       "0.2.4"},
      {"below the web minimum, optional",
       with(policy("0.2.3", opt, 9, opt), [](auto& p) { p.web.minimum_sequence = 6; }), 5, "required-web",
       "web-9-abcdef0"},
      {"shell older than running", policy("0.2.2", opt, 5, opt), 5, "update policy regresses the installed version",
       ""},
      {"web older than active", policy("0.2.3", opt, 4, opt), 5, "update policy regresses the installed version", ""},
      {"no installer for this platform",
       with(policy("0.2.3", opt, 5, opt),
            [](auto& p) {
              // Another platform's artifact stays in the map, so the lookup must go by platform
              // and not by whether the map is empty. Nothing newer is offered in this row, yet the
              // evaluation still fails.
              p.shell.artifacts.clear();
              p.shell.artifacts["darwin-universal"] = ShellArtifact{};
            }),
       5, "update policy has no shell artifact for this platform", ""},
      {"invalid latest version", policy("1.2", opt, 5, opt), 5, "invalid semantic version: 1.2", ""},
  };
  for (const auto& c : cases) {
    auto evaluation = evaluate_policy(c.policy, c.active);
    // Error rows keep their text in the decision column. A row that expected a decision but got an
    // error therefore fails here with that error shown.
    if (!evaluation) {
      EXPECT_EQ(evaluation.error(), c.decision) << c.label;
      continue;
    }
    EXPECT_EQ(update_decision_name(evaluation->decision), c.decision) << c.label;
    if (c.target.empty()) {
      EXPECT_FALSE(evaluation->target_version) << c.label;
      EXPECT_FALSE(evaluation->release_notes) << c.label;
    } else {
      EXPECT_EQ(evaluation->target_version.value_or(""), c.target) << c.label;
      // The notes must come from the same half of the policy as the target. Web targets start with
      // "web", shell targets are bare versions such as 0.2.4.
      EXPECT_EQ(evaluation->release_notes.value_or(""), c.target.starts_with("web") ? "web notes" : "shell notes")
          << c.label;
    }
  }
}

TEST(Evaluation, StatusAfterACheckAndItsJson) {
  UpdateStatus initial;
  initial.enabled = true;
  initial.shell_version = "0.2.3";
  // The text is compared whole, so member order counts as well, and optional fields without a
  // value must be left out rather than written as null.
  EXPECT_EQ(
      nlohmann::ordered_json(initial).dump(),
      R"({"state":"idle","decision":"none","enabled":true,"shellVersion":"0.2.3","webSequence":1,"channel":"stable"})");

  // After local-only mode a successful check clears the error code.
  UpdateStatus local = initial;
  local.state = "local-only";
  local.decision = "local-only";
  local.web_sequence = 7;
  local.last_checked_at = "2026-12-17T03:04:05Z";
  local.error_code = "POLICY_UNAVAILABLE";
  // The stale progress and error code are set so that the next status can show both being dropped,
  // while lastCheckedAt is carried over.
  local.progress = UpdateProgress{1, 2};
  // Sequence 7 is already active and the shell is 0.2.3, so nothing is offered. The state then
  // becomes "idle" and the "available" argument is not used.
  auto none =
      status_from_evaluation(local,
                             *evaluate_policy(policy("0.2.3", Enforcement::optional, 7, Enforcement::optional), 7),
                             "available");
  EXPECT_EQ(
      nlohmann::ordered_json(none).dump(),
      R"({"state":"idle","decision":"none","enabled":true,"shellVersion":"0.2.3","webSequence":7,"channel":"stable","lastCheckedAt":"2026-12-17T03:04:05Z"})");
  // Sequence 8 against the active 7 gives an optional web update, and now the last argument
  // becomes the state. webSequence stays 7, since an offered bundle is not yet the active one.
  auto web =
      status_from_evaluation(local,
                             *evaluate_policy(policy("0.2.3", Enforcement::optional, 8, Enforcement::optional), 7),
                             "available");
  web.progress = UpdateProgress{10, 20};
  web.error_code = "WEB_UPDATE_FAILED";
  EXPECT_EQ(
      nlohmann::ordered_json(web).dump(),
      R"({"state":"available","decision":"optional-web","enabled":true,"shellVersion":"0.2.3","webSequence":7,)"
      R"("channel":"stable","targetVersion":"web-8-abcdef0","releaseNotes":"web notes",)"
      R"("lastCheckedAt":"2026-12-17T03:04:05Z","progress":{"downloaded":10,"total":20},"errorCode":"WEB_UPDATE_FAILED"})");
}

TEST(Evaluation, ShellArtifactOfThisPlatform) {
  UpdatePolicy p = policy("0.2.4", Enforcement::optional, 5, Enforcement::optional);
  p.shell.artifacts["linux-x64"].file_name = "Norvelta.AppImage";
  p.shell.artifacts["darwin-universal"].file_name = "Norvelta.dmg";
  auto artifact = shell_artifact_for_current_platform(p);
  ASSERT_TRUE(artifact);
  // The name is read before the erase below, because the result may point into the map entry that
  // the erase destroys.
  EXPECT_EQ((*artifact)->file_name, "Norvelta.AppImage");
  p.shell.artifacts.erase("linux-x64");
  EXPECT_EQ(shell_artifact_for_current_platform(p).error(), "update policy has no shell artifact for this platform");
}

}  // namespace
}  // namespace norvelta::desktop_update
