// Which requested skill each failure of a batch belongs to. The native batch
// commands label a failure by what they knew at the step that failed: the
// requested SKILL.md path, the skill's display name or its folder name. Two
// skills may share a display name, so the label alone does not always say
// which one failed; this matches each label back to one requested skill.
import { failureReason } from "@/lib/failure-reason";
import type { BatchTransferFailure, SkillSummary } from "@/lib/types";

export interface ResolvedFailure {
  /** The label the command gave. */
  label: string;
  message: string;
  /** The requested skill the failure belongs to, when the label names one. */
  skill: SkillSummary | null;
}

/**
 * Pairs each failure with a requested skill. A skill answers at most one
 * failure. The commands report failures in the order of the request, so among
 * several skills that fit a label the earliest one still free is taken, after
 * the evidence in the message: a refusal for not being portable belongs to a
 * skill that is not, a refusal by the server to a skill that got as far as
 * the upload (labelled by its folder name).
 */
export function resolveBatchFailures(
  requested: readonly SkillSummary[],
  failed: readonly BatchTransferFailure[],
): ResolvedFailure[] {
  const free = new Set(requested);
  const take = (skill: SkillSummary | undefined) => {
    if (skill) free.delete(skill);
    return skill ?? null;
  };
  return failed.map(({ skill: label, message }) => {
    const byPath = requested.find((skill) => skill.path === label && free.has(skill));
    if (byPath) return { label, message, skill: take(byPath) };
    const fits = [...free].filter((skill) => skill.name === label || skill.skillKey === label);
    const reason = failureReason(message);
    let preferred = fits;
    if (reason.key === "errors.notPortable") {
      preferred = fits.filter((skill) => !skill.portable);
    } else if (reason.retryable || reason.key === "errors.tooLarge") {
      preferred = fits.filter((skill) => skill.skillKey === label);
    } else {
      preferred = fits.filter((skill) => skill.name === label);
    }
    return { label, message, skill: take(preferred[0] ?? fits[0]) };
  });
}
