// How the interface shows why something did not finish: a catalogue
// sentence in the current language that says what to do, and beneath it, as
// a small detail, the words the program or a service sent when the catalogue
// does not know the cause.
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { failureDetail, failureText, portabilityText, type FailureReason } from "@/lib/failure-reason";
import type { SkillSummary } from "@/lib/types";
import { cn } from "@/lib/utils";

/** The source's own words, small and beneath the sentence that explains them. */
export function FailureDetail({ className, children }: { className?: string; children: ReactNode }) {
  return (
    <span data-slot="failure-detail" className={cn("block text-xs break-words opacity-75", className)}>
      {children}
    </span>
  );
}

/** A failure's sentence and, when the catalogue did not know the cause, the source's words. */
export function FailureSentence({ failure }: { failure: FailureReason }) {
  const { t } = useTranslation();
  const detail = failureDetail(failure);
  return (
    <>
      <span className="block break-words">{failureText(t, failure)}</span>
      {detail ? <FailureDetail>{detail}</FailureDetail> : null}
    </>
  );
}

/** The skill's folder as the library shows it: its display path without "/SKILL.md". */
export function displayFolder(skill: SkillSummary): string {
  return skill.displayPath.replace(/\/SKILL\.md$/, "");
}

export interface SkillFailureItemProps {
  /** What the command named the skill by, shown when the skill is not known. */
  label: string;
  skill: SkillSummary | null;
  failure: FailureReason;
}

/**
 * One skill of a batch that did not finish: the skill by name and by the
 * folder the library shows (two skills may share a name), and the reason in
 * the current language. A skill that is not portable also says which
 * requirement it misses.
 */
export function SkillFailureItem({ label, skill, failure }: SkillFailureItemProps) {
  const { t } = useTranslation();
  return (
    <li className="flex flex-col gap-0.5 px-2 py-1.5">
      <span className="font-medium break-all text-foreground">{skill ? skill.name : label}</span>
      {skill ? <span className="font-mono text-[11px] break-all">{displayFolder(skill)}</span> : null}
      <FailureSentence failure={failure} />
      {failure.key === "errors.notPortable" ? (
        <span className="break-words">
          {skill && !skill.portable ? portabilityText(t, skill) : t("errors.portableRule")}
        </span>
      ) : null}
    </li>
  );
}
