import { ArrowLeftIcon, CheckIcon, CircleCheckIcon, LoaderCircleIcon, ShieldCheckIcon, UploadIcon } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { SkillFailureItem } from "@/components/failure-text";
import { Alert, AlertDescription } from "@/components/ui/alert";
import { Button } from "@/components/ui/button";
import { Checkbox } from "@/components/ui/checkbox";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "@/components/ui/dialog";
import type { SkillSummary, TeamSkill, TeamSummary } from "@/lib/types";
import { cn } from "@/lib/utils";
import { failureReason } from "@/lib/failure-reason";
import type { PublishOutcome } from "@/lib/frame-model";
import { TeamSkillTile } from "./team-parts";

export interface PublishPlanEntry {
  skill: SkillSummary;
  revision: number;
  mayUpdate: boolean;
}

export interface PublishPlan {
  candidates: SkillSummary[];
  selected: PublishPlanEntry[];
  selectAll: string[];
  allSelected: boolean;
  checkPassed: boolean;
}

/** Everything the publish steps derive from the selection and the lists on screen. */
export function publishPlan(
  selection: readonly string[],
  team: TeamSummary,
  teamSkills: TeamSkill[],
  localSkills: SkillSummary[],
  currentUserId: string,
): PublishPlan {
  const candidates = localSkills.filter((skill) => skill.portable);
  const chosen = new Set(selection);
  const selected = candidates
    .filter((skill) => chosen.has(skill.path))
    .map((skill) => {
      const existing = teamSkills.find((entry) => entry.skillKey === skill.skillKey);
      return {
        skill,
        revision: existing ? existing.revision + 1 : 1,
        mayUpdate: !existing || team.role === "owner" || existing.publisher.userId === currentUserId,
      };
    });
  const firstOfKey = new Map<string, string>();
  for (const skill of candidates) if (!firstOfKey.has(skill.skillKey)) firstOfKey.set(skill.skillKey, skill.path);
  const selectAll = [...firstOfKey.values()];
  const selectedKeys = new Set(selected.map((entry) => entry.skill.skillKey));
  return {
    candidates,
    selected,
    selectAll,
    allSelected: selectAll.length > 0 && selectedKeys.size === selectAll.length,
    checkPassed: selected.length > 0 && selected.every((entry) => entry.mayUpdate),
  };
}

/** Ticking a source unticks any other source of the same skill key. */
export function toggleSelection(
  selection: readonly string[],
  candidates: SkillSummary[],
  path: string,
  checked: boolean,
): string[] {
  if (!checked) return selection.filter((entry) => entry !== path);
  if (selection.includes(path)) return [...selection];
  const key = candidates.find((skill) => skill.path === path)?.skillKey;
  const sameKey = new Set(candidates.filter((skill) => skill.skillKey === key).map((skill) => skill.path));
  return [...selection.filter((entry) => !sameKey.has(entry)), path];
}

/** The last publish that did not fully succeed, and whether publishing again can help. */
interface PublishResult extends PublishOutcome {
  retry: boolean;
}

/**
 * Sorts a publish's outcome for the retry. Only a failure that another try
 * may cure (the service could not be reached, failed or was busy) is kept
 * selected; a skill the service refused, or one that cannot be packaged,
 * fails the same way again. With nothing to retry, the failed skills stay
 * selected so that the user sees them, but the publish is not offered again.
 */
export function publishRetry(outcome: PublishOutcome): { retry: boolean; selection: string[] } {
  const retryable = outcome.failed.filter((failure) => failureReason(failure.error).retryable);
  if (retryable.length > 0) return { retry: true, selection: retryable.map((failure) => failure.path) };
  return { retry: false, selection: outcome.failed.map((failure) => failure.path) };
}

export interface PublishTeamSkillDialogProps {
  open: boolean;
  team: TeamSummary;
  teamSkills: TeamSkill[];
  localSkills: SkillSummary[];
  currentUserId: string;
  busy: boolean;
  onOpenChange: (open: boolean) => void;
  onPublish: (paths: string[]) => Promise<PublishOutcome>;
}

/** Publishes local skills to the selected team in three steps: select, check, confirm. */
export function PublishTeamSkillDialog(props: PublishTeamSkillDialogProps) {
  const { t } = useTranslation();
  const { team, busy } = props;
  const [step, setStep] = useState<1 | 2 | 3>(1);
  const [selection, setSelection] = useState<string[]>([]);
  const [result, setResult] = useState<PublishResult | null>(null);
  const plan = publishPlan(selection, team, props.teamSkills, props.localSkills, props.currentUserId);
  const count = plan.selected.length;

  const close = () => {
    setStep(1);
    setSelection([]);
    setResult(null);
    props.onOpenChange(false);
  };

  const blocked = result !== null && !result.retry;
  const publish = async () => {
    if (count === 0 || busy || !plan.checkPassed || blocked) return;
    setResult(null);
    const paths = plan.selected.map((entry) => entry.skill.path);
    let outcome: PublishOutcome;
    try {
      outcome = await props.onPublish(paths);
    } catch (error) {
      outcome = { publishedPaths: [], failed: paths.map((path) => ({ path, error })) };
    }
    if (outcome.failed.length === 0) {
      close();
      return;
    }
    const { retry, selection: next } = publishRetry(outcome);
    setResult({ ...outcome, retry });
    setSelection(next);
  };

  const steps = [1, 2, 3] as const;
  const selectedCount = t("teams.selectedSkillCount", { count });

  return (
    <Dialog
      open={props.open}
      onOpenChange={(open) => {
        if (busy) return;
        if (!open) close();
      }}
    >
      <DialogContent className="gap-0 p-0 sm:max-w-[620px]">
        <div className="p-6 pr-14">
          <DialogTitle className="text-xl font-semibold tracking-[-0.02em]">{t("teams.publishSkill")}</DialogTitle>
          <DialogDescription>{t("teams.publishToTeam", { team: team.name })}</DialogDescription>
        </div>
        <ol aria-label={t("teams.publishProgress")} className="mx-6 grid grid-cols-3 gap-2">
          {steps.map((index) => (
            <li key={index} aria-current={index === step ? "step" : undefined}>
              <div className={cn("h-1 rounded-full", index <= step ? "bg-primary" : "bg-muted")} />
              <div
                className={cn("mt-2 text-xs font-medium", index === step ? "text-foreground" : "text-muted-foreground")}
              >
                {t(`teams.publishSteps.${index}`)}
              </div>
            </li>
          ))}
        </ol>
        <div className="min-h-[350px] px-6 py-5">
          {step === 1 ? (
            <>
              <h3 className="text-sm font-semibold">{t("teams.chooseLocalSkill")}</h3>
              <p className="text-sm text-muted-foreground">{t("teams.chooseLocalSkillDescription")}</p>
              {plan.candidates.length === 0 ? (
                <div className="mt-4 border-y py-8">
                  <div className="text-sm font-medium">{t("teams.noPortableSkills")}</div>
                  <div className="text-xs text-muted-foreground">{t("teams.noPortableSkillsDescription")}</div>
                </div>
              ) : (
                <div className="mt-4 border-y">
                  <div className="flex items-center gap-3 bg-muted/25 py-2.5">
                    <Checkbox
                      id="publish-select-all"
                      aria-label={t("teams.selectAllSkills")}
                      checked={plan.allSelected ? true : count > 0 ? "indeterminate" : false}
                      onCheckedChange={(checked) => {
                        setResult(null);
                        setSelection(checked === true ? plan.selectAll : []);
                      }}
                    />
                    <label htmlFor="publish-select-all" className="text-sm">
                      {t("teams.selectAllSkills")}
                    </label>
                    <span className="ml-auto text-xs text-muted-foreground">
                      {count === 0 ? t("teams.noSkillsSelected") : selectedCount}
                    </span>
                  </div>
                  <div className="max-h-[220px] overflow-y-auto">
                    {plan.candidates.map((skill) => {
                      const checked = selection.includes(skill.path);
                      return (
                        <label
                          key={skill.path}
                          className={cn(
                            "flex cursor-pointer items-center gap-3 py-3",
                            checked ? "bg-muted/60" : "bg-background hover:bg-muted/35",
                          )}
                        >
                          <Checkbox
                            aria-label={t("teams.selectSkillSource", { name: skill.name, path: skill.displayPath })}
                            checked={checked}
                            onCheckedChange={(next) => {
                              setResult(null);
                              setSelection((current) =>
                                toggleSelection(current, plan.candidates, skill.path, next === true),
                              );
                            }}
                          />
                          <TeamSkillTile name={skill.name} size={36} />
                          <span className="min-w-0">
                            <span className="block truncate text-sm font-semibold">{skill.name}</span>
                            <span className="block truncate text-xs text-muted-foreground">{skill.displayPath}</span>
                          </span>
                        </label>
                      );
                    })}
                  </div>
                </div>
              )}
            </>
          ) : null}
          {step === 2 && count > 0 ? (
            <>
              <div className="flex items-center justify-between border-y py-3">
                <div>
                  <div className="text-sm font-semibold">{selectedCount}</div>
                  <div className="text-xs text-muted-foreground">{t("teams.reviewSelectedSkills")}</div>
                </div>
                <Button variant="ghost" size="sm" onClick={() => setStep(1)}>
                  {t("teams.changeSkill")}
                </Button>
              </div>
              <div className="max-h-[132px] overflow-y-auto border-b">
                {plan.selected.map(({ skill, revision }) => (
                  <div key={skill.path} className="flex items-center gap-3 py-2">
                    <TeamSkillTile name={skill.name} size={32} />
                    <div className="min-w-0 flex-1">
                      <div className="truncate text-sm font-medium">{skill.name}</div>
                      <div className="truncate text-xs text-muted-foreground">{skill.displayPath}</div>
                    </div>
                    <span className="text-xs">Revision {revision}</span>
                  </div>
                ))}
              </div>
              <div className={cn("mt-5 border-y py-4", plan.checkPassed ? "" : "border-destructive/30")}>
                <div className="flex items-center gap-2 font-medium">
                  {plan.checkPassed ? (
                    <CircleCheckIcon className="size-5 text-primary" />
                  ) : (
                    <ShieldCheckIcon className="size-5 text-destructive" />
                  )}
                  {plan.checkPassed ? t("teams.shareCheckPassed") : t("teams.shareCheckBlocked")}
                </div>
                <ul className="mt-2 space-y-1 text-sm text-foreground/75">
                  <li className="flex items-center gap-2">
                    <CheckIcon className="size-3.5" />
                    {t("teams.portableCheck")}
                  </li>
                  <li className="flex items-center gap-2">
                    <CheckIcon className="size-3.5" />
                    {t("teams.pathCheck")}
                  </li>
                  <li className="flex items-center gap-2">
                    {plan.checkPassed ? (
                      <>
                        <CheckIcon className="size-3.5" />
                        {t("teams.batchRevisionCheck", { count })}
                      </>
                    ) : (
                      <>
                        <ShieldCheckIcon className="size-3.5 text-destructive" />
                        {t("teams.updateNotAllowed")}
                      </>
                    )}
                  </li>
                </ul>
              </div>
            </>
          ) : null}
          {step === 3 && count > 0 ? (
            <>
              <h3 className="text-sm font-semibold">{t("teams.confirmPublishTitle")}</h3>
              <dl className="mt-3 grid grid-cols-[96px_1fr] gap-y-2 border-y py-3">
                <dt className="text-xs text-muted-foreground">{t("teams.destination")}</dt>
                <dd className="text-sm font-medium">{team.name}</dd>
                <dt className="text-xs text-muted-foreground">Skill</dt>
                <dd className="text-sm font-medium">{selectedCount}</dd>
              </dl>
              <div className="max-h-[140px] overflow-y-auto border-b">
                {plan.selected.map(({ skill, revision }) => (
                  <div key={skill.path} className="flex justify-between py-2 text-sm">
                    <span className="truncate">{skill.name}</span>
                    <span>Revision {revision}</span>
                  </div>
                ))}
              </div>
              <p className="mt-3 text-sm leading-6 text-muted-foreground">{t("teams.publishPermissionNotice")}</p>
              {result ? (
                <Alert className="mt-3" data-testid="publish-result">
                  <AlertDescription className="flex flex-col gap-1">
                    <p>
                      {t(result.retry ? "teams.batchPublishError" : "teams.batchPublishBlocked", {
                        published: result.publishedPaths.length,
                        failed: result.failed.length,
                      })}
                    </p>
                    {/* Each skill that did not publish and why, read as the
                        library reads the failures of Sync all. */}
                    <ul
                      aria-label={t("library.batchFailures", { count: result.failed.length })}
                      className="max-h-[160px] divide-y overflow-y-auto rounded-md border bg-muted/30 text-xs"
                    >
                      {result.failed.map((failure) => (
                        <SkillFailureItem
                          key={failure.path}
                          label={failure.path}
                          skill={props.localSkills.find((skill) => skill.path === failure.path) ?? null}
                          failure={failureReason(failure.error)}
                        />
                      ))}
                    </ul>
                  </AlertDescription>
                </Alert>
              ) : null}
            </>
          ) : null}
        </div>
        <div className="flex items-center justify-between border-t bg-muted/50 px-6 py-4">
          {step === 1 ? (
            <Button variant="outline" disabled={busy} onClick={close}>
              {t("local.cancel")}
            </Button>
          ) : (
            <Button variant="outline" disabled={busy} onClick={() => setStep(step === 3 ? 2 : 1)}>
              <ArrowLeftIcon />
              {t("teams.back")}
            </Button>
          )}
          {step < 3 ? (
            <Button
              disabled={count === 0 || (step === 2 && !plan.checkPassed)}
              onClick={() => setStep(step === 1 ? 2 : 3)}
            >
              {t("teams.continue")}
            </Button>
          ) : (
            <Button disabled={busy || !plan.checkPassed || blocked} onClick={() => void publish()}>
              {busy ? <LoaderCircleIcon className="animate-spin" /> : <UploadIcon />}
              {t("teams.confirmPublish")}
            </Button>
          )}
        </div>
      </DialogContent>
    </Dialog>
  );
}
