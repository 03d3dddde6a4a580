// What a failed command means for the user. Every view that shows why an
// action did not finish (a single action or one row of a batch) reads the
// native error through `failureReason`, so the same cause always shows the
// same catalogue text in the current language. A cause the catalogue does not
// know still reads as a catalogue sentence that says what to do; the native
// text (or the service's own words) is then shown beneath it as a detail.
import type { TFunction } from "i18next";
import { DESKTOP_ONLY, parseServerRequestError } from "./commands";
import { errorText } from "./frame-model";
import type { SkillSummary } from "./types";

export type FailureKey =
  | "errors.desktopOnly"
  | "errors.network"
  | "errors.timedOut"
  | "errors.server"
  | "errors.unauthorized"
  | "errors.forbidden"
  | "errors.notFound"
  | "errors.conflict"
  | "errors.tooLarge"
  | "errors.rateLimited"
  | "errors.refused"
  | "errors.skillMissing"
  | "errors.notPortable"
  | "errors.nameNotPortable"
  | "errors.duplicateKey"
  | "errors.uploadFailed"
  | "errors.folderName"
  | "errors.nameRule"
  | "errors.descriptionRule"
  | "errors.frontMatter";

export interface FailureReason {
  /** The catalogue text for the cause, or null when the catalogue has none. */
  key: FailureKey | null;
  values?: Record<string, string | number>;
  /** The command's own text, shown as a detail when there is no catalogue text. */
  native: string;
  /** The HTTP status of a refusal by the cloud service, or null. */
  status: number | null;
  /** The service could not be reached at all (transport failure). */
  network: boolean;
  /** Trying again later may succeed: a network failure or a server fault. */
  retryable: boolean;
  /** The skill named in the command is no longer on disk. */
  skillMissing: boolean;
}

// The transport texts of the cloud client: the service did not answer.
const NETWORK_TEXTS: ReadonlyMap<string, FailureKey> = new Map([
  ["server is unavailable", "errors.network"],
  ["server request failed", "errors.network"],
  ["server request timed out", "errors.timedOut"],
]);

// Texts of the skill library that say the skill's SKILL.md is gone: the index
// no longer holds it, or the file it holds has disappeared or been replaced.
const MISSING_SKILL = [
  /^Skill was not found by the local scanner$/,
  /^Indexed SKILL\.md is no longer a file$/,
  /^failed to (inspect|resolve) indexed SKILL\.md: .*\(os error 2\)$/,
  /^failed to (inspect|open) SKILL\.md: .*\(os error 2\)$/,
];

const NOT_PORTABLE = new Set([
  "Only portable Skills can be uploaded",
  "Only portable Skills can be installed for another Agent",
]);

// Rules the editor's save checks, each with the text that states it.
const SAVE_RULES: ReadonlyArray<[RegExp, FailureKey]> = [
  [/^Skill directory must use portable lowercase kebab-case$/, "errors.folderName"],
  [/^Skill name must contain 1 to 128 display characters$/, "errors.nameRule"],
  [/^Skill description must contain 1 to 1024 characters$/, "errors.descriptionRule"],
  [/^SKILL\.md must start with YAML frontmatter$/, "errors.frontMatter"],
  [/^SKILL\.md frontmatter is invalid: /, "errors.frontMatter"],
];

function statusKey(status: number): FailureKey | null {
  if (status === 401) return "errors.unauthorized";
  if (status === 403) return "errors.forbidden";
  if (status === 404) return "errors.notFound";
  if (status === 409) return "errors.conflict";
  if (status === 413) return "errors.tooLarge";
  if (status === 429) return "errors.rateLimited";
  if (status >= 500) return "errors.server";
  return null;
}

function reason(native: string, key: FailureKey | null, extra: Partial<FailureReason> = {}): FailureReason {
  return { key, native, status: null, network: false, retryable: false, skillMissing: false, ...extra };
}

/** Classifies whatever a command rejected with, or the message of one batch failure. */
export function failureReason(error: unknown): FailureReason {
  const text = errorText(error);
  const server = parseServerRequestError(error);
  if (server) {
    const key = statusKey(server.status);
    const retryable = server.status >= 500 || server.status === 429 || server.status === 408;
    // A refusal the catalogue has no text for keeps the service's own words
    // (shown as a detail) when it gave some, and otherwise names the status.
    const serverSaid = server.message !== `Server request failed with status ${server.status}`;
    const extra = { retryable, status: server.status, values: { status: server.status } };
    if (key) return reason(server.message, key, extra);
    return reason(server.message, serverSaid ? null : "errors.refused", extra);
  }
  const trimmed = text.trim();
  const network = NETWORK_TEXTS.get(trimmed);
  if (network) return reason(trimmed, network, { network: true, retryable: true });
  if (trimmed.includes(DESKTOP_ONLY)) return reason(trimmed, "errors.desktopOnly");
  if (MISSING_SKILL.some((pattern) => pattern.test(trimmed))) {
    return reason(trimmed, "errors.skillMissing", { skillMissing: true });
  }
  if (NOT_PORTABLE.has(trimmed)) return reason(trimmed, "errors.notPortable");
  if (trimmed === "Skill name is not portable") return reason(trimmed, "errors.nameNotPortable");
  if (trimmed === "Another selected Skill has the same portable name") return reason(trimmed, "errors.duplicateKey");
  // The frame's own stand-in for a batch whose command failed as a whole.
  if (trimmed === "upload failed") return reason(trimmed, "errors.uploadFailed", { retryable: true });
  for (const [pattern, key] of SAVE_RULES) if (pattern.test(trimmed)) return reason(trimmed, key);
  return reason(trimmed, null);
}

/**
 * The sentence to show for a reason, always from the catalogue: the cause's
 * own text when the catalogue knows it, else a refusal by the service with
 * its status, else the general advice for an action that did not finish.
 */
export function failureText(t: TFunction, failure: FailureReason): string {
  if (failure.key) return t(failure.key, failure.values ?? {});
  if (failure.status !== null) return t("errors.refused", { status: failure.status });
  return t("errors.unknown");
}

/**
 * The source's own words to show beneath the sentence, or null: only for a
 * cause the catalogue does not know, where they are all the user has to go
 * on (and what support will ask for).
 */
export function failureDetail(failure: FailureReason): string | null {
  return failure.key === null && failure.native !== "" ? failure.native : null;
}

export type PortabilityProblem = "folder" | "name" | "descriptionEmpty" | "descriptionLength";

const MAX_DESCRIPTION = 1024;
const MAX_NAME = 128;

function characters(text: string): number {
  let count = 0;
  for (const _ of text) count += 1;
  return count;
}

/** The folder-name rule of portable skills: 1 to 64 bytes of a-z, 0-9 and single inner hyphens. */
export function validPortableName(name: string): boolean {
  return name.length >= 1 && name.length <= 64 && /^[a-z0-9]+(-[a-z0-9]+)*$/.test(name);
}

// The trim of the skill library: every White_Space character at both ends.
function trimWhiteSpace(text: string): string {
  return text.replace(/^[\s\u0085]+|[\s\u0085]+$/gu, "");
}

/**
 * Which requirements of a portable skill this summary fails, as far as the
 * summary tells: the folder name, the display name, an empty description and
 * the description's length. An empty list for a skill that is not portable
 * means the cause is not visible here (a missing `name` key reads as the
 * folder name), and the whole rule is shown instead.
 */
export function portabilityProblems(skill: SkillSummary): PortabilityProblem[] {
  if (skill.portable) return [];
  const problems: PortabilityProblem[] = [];
  if (!validPortableName(skill.skillKey)) problems.push("folder");
  const name = trimWhiteSpace(skill.name);
  // eslint-disable-next-line no-control-regex
  if (characters(name) < 1 || characters(name) > MAX_NAME || /[\u0000-\u001f\u007f-\u009f]/.test(name)) {
    problems.push("name");
  }
  const description = trimWhiteSpace(skill.description);
  if (description.length === 0) problems.push("descriptionEmpty");
  else if (characters(description) > MAX_DESCRIPTION) problems.push("descriptionLength");
  return problems;
}

/** What a skill that is not portable must change, in the current language. */
export function portabilityText(t: TFunction, skill: SkillSummary): string {
  const problems = portabilityProblems(skill);
  if (problems.length === 0) return t("errors.portableRule");
  return problems
    .map((problem) => {
      switch (problem) {
        case "folder":
          return t("errors.portable.folder", { folder: skill.skillKey });
        case "name":
          return t("errors.portable.name");
        case "descriptionEmpty":
          return t("errors.portable.descriptionEmpty");
        case "descriptionLength":
          return t("errors.portable.descriptionLength", {
            length: characters(trimWhiteSpace(skill.description)),
            max: MAX_DESCRIPTION,
          });
      }
    })
    .join(" ");
}
