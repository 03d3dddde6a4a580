import i18next from "i18next";
import { describe, expect, it } from "vitest";
import { failureDetail, failureReason, failureText, portabilityProblems } from "./failure-reason";
import type { SkillSummary } from "./types";

describe("failureReason", () => {
  it.each([
    // text, catalogue key, network, retryable, skill missing
    ["norvelta_http_error:500:injected failure", "errors.server", false, true, false],
    ["norvelta_http_error:413:Skill package is too large", "errors.tooLarge", false, false, false],
    ["norvelta_http_error:418", "errors.refused", false, false, false],
    ["norvelta_http_error:400:name is taken", null, false, false, false],
    ["server is unavailable", "errors.network", true, true, false],
    ["server request timed out", "errors.timedOut", true, true, false],
    [
      "failed to inspect indexed SKILL.md: No such file or directory (os error 2)",
      "errors.skillMissing",
      false,
      false,
      true,
    ],
    ["Skill was not found by the local scanner", "errors.skillMissing", false, false, true],
    ["failed to inspect indexed SKILL.md: Permission denied (os error 13)", null, false, false, false],
    ["Only portable Skills can be uploaded", "errors.notPortable", false, false, false],
    ["Skill name is not portable", "errors.nameNotPortable", false, false, false],
    ["Skill description must contain 1 to 1024 characters", "errors.descriptionRule", false, false, false],
    ["something new", null, false, false, false],
  ] as const)("%s", (text, key, network, retryable, skillMissing) => {
    const reason = failureReason(text);
    expect([reason.key, reason.network, reason.retryable, reason.skillMissing]).toEqual([
      key,
      network,
      retryable,
      skillMissing,
    ]);
  });

  it("keeps the service's own words where the catalogue has no text", () => {
    expect(failureReason("norvelta_http_error:400:name is taken").native).toBe("name is taken");
  });

  // Whatever the program or the service said, the user reads a catalogue
  // sentence in the current language; the words are shown beneath it only
  // when the catalogue does not know the cause.
  it.each([
    [
      "norvelta_http_error:400:name is taken",
      "en-US",
      "The server refused the request (HTTP 400). Try again, and contact Norvelta support if it keeps being refused.",
      "name is taken",
    ],
    [
      "norvelta_http_error:400:name is taken",
      "zh-CN",
      "服务器拒绝了请求（HTTP 400）。请重试；如果仍被拒绝，请联系 Norvelta 支持。",
      "name is taken",
    ],
    [
      "something new",
      "en-US",
      "The action did not finish. Try again, and contact Norvelta support if it keeps failing.",
      "something new",
    ],
    ["something new", "zh-CN", "操作没有完成。请重试；如果仍然失败，请联系 Norvelta 支持。", "something new"],
    ["norvelta_http_error:403:Forbidden", "zh-CN", "你的账户无权执行此操作。", null],
    [
      "server is unavailable",
      "en-US",
      "The server could not be reached. Check that the service is running, then retry.",
      null,
    ],
  ] as const)("%s in %s", (text, language, sentence, detail) => {
    const reason = failureReason(text);
    expect([failureText(i18next.getFixedT(language), reason), failureDetail(reason)]).toEqual([sentence, detail]);
  });
});

describe("portabilityProblems", () => {
  const summary = (extra: Partial<SkillSummary>): SkillSummary => ({
    skillKey: "my-skill",
    name: "My skill",
    description: "Does things",
    path: "/h/.agents/skills/my-skill/SKILL.md",
    displayPath: "~/.agents/skills/my-skill/SKILL.md",
    addedAt: null,
    sources: ["agents"],
    portable: false,
    ...extra,
  });

  it.each([
    ["a folder name with capitals", { skillKey: "My-Skill" }, ["folder"]],
    ["a folder name with a double hyphen", { skillKey: "my--skill" }, ["folder"]],
    ["an empty description", { description: "  " }, ["descriptionEmpty"]],
    ["1025 characters of description", { description: "é".repeat(1025) }, ["descriptionLength"]],
    ["1024 characters of description", { description: "é".repeat(1024) }, []],
    ["a name of 129 characters", { name: "n".repeat(129) }, ["name"]],
    ["nothing the summary shows", {}, []],
  ] as const)("%s", (_, extra, problems) => {
    expect(portabilityProblems(summary(extra))).toEqual(problems);
  });
});
