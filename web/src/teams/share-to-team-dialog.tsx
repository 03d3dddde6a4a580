import { CheckIcon, ChevronLeftIcon, LoaderCircleIcon, RefreshCwIcon, Share2Icon, UsersIcon } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Alert, AlertDescription } from "@/components/ui/alert";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "@/components/ui/dialog";
import { Input } from "@/components/ui/input";
import type { TeamSummary } from "@/lib/types";
import { cn } from "@/lib/utils";
import type { ShareToTeamDialogProps } from "@/lib/frame-model";
import { LetterAvatar } from "@/components/letter-avatar";
import { capField, isSubmitEnter } from "./team-parts";

/** Shares one local skill with a chosen team, or with a team created on the spot. */
export function ShareToTeamDialog(props: ShareToTeamDialogProps) {
  const { t } = useTranslation();
  const { skill, loading, loadError } = props;
  const [chosenId, setChosenId] = useState<string | null>(null);
  const [createRequested, setCreateRequested] = useState(false);
  const [newName, setNewName] = useState("");
  const [created, setCreated] = useState<TeamSummary | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const [shareFailed, setShareFailed] = useState(false);
  const nameRef = useRef<HTMLInputElement>(null);

  const shown =
    created && !props.teams.some((team) => team.id === created.id) ? [created, ...props.teams] : props.teams;
  const active = shown.find((team) => team.id === chosenId) ?? shown[0] ?? null;
  const createMode = createRequested || (!loading && !loadError && shown.length === 0);

  useEffect(() => {
    if (createMode && props.open) nameRef.current?.focus();
  }, [createMode, props.open]);

  const reset = () => {
    setChosenId(null);
    setCreateRequested(false);
    setNewName("");
    setCreated(null);
    setShareFailed(false);
  };

  const finish = () => {
    reset();
    props.onOpenChange(false);
  };

  const share = async () => {
    if (!skill || !active) return;
    setSubmitting(true);
    setShareFailed(false);
    try {
      await props.onShare(active.id, skill.path);
      finish();
    } catch {
      setShareFailed(true);
    } finally {
      setSubmitting(false);
    }
  };

  const createAndShare = async () => {
    const name = newName.trim();
    if (!skill || name === "") return;
    setSubmitting(true);
    setShareFailed(false);
    try {
      const team = await props.onCreateTeam(name);
      setCreated(team);
      setChosenId(team.id);
      setCreateRequested(false);
      setNewName("");
      await props.onShare(team.id, skill.path);
      finish();
    } catch {
      setShareFailed(true);
    } finally {
      setSubmitting(false);
    }
  };

  const submitDisabled = submitting || loading || loadError || (createMode ? newName.trim() === "" : active === null);

  return (
    <Dialog
      open={props.open}
      onOpenChange={(open) => {
        if (submitting) return;
        if (!open) finish();
      }}
    >
      <DialogContent className="gap-0 p-0 sm:max-w-[480px]">
        <div className="p-5 pr-12">
          <DialogTitle className="text-lg leading-6 font-semibold">
            {createMode ? t("teams.createAndShareTitle") : t("teams.shareTitle")}
          </DialogTitle>
          <DialogDescription className="max-w-[42ch] leading-5">
            {createMode ? t("teams.createAndShareDescription") : t("teams.shareDescription")}
          </DialogDescription>
        </div>
        {skill ? (
          <div className="mx-5 mt-4 flex items-center gap-3 rounded-lg border bg-muted/45 p-3">
            <LetterAvatar name={skill.name} />
            <div className="min-w-0 flex-1">
              <div className="truncate text-sm font-semibold">{skill.name}</div>
              <div className="truncate text-xs text-muted-foreground">
                {skill.description || t("skill.noDescription")}
              </div>
            </div>
            <Share2Icon className="size-4 text-primary" aria-hidden />
          </div>
        ) : null}
        <div className="px-5 py-4">
          {loading ? (
            <div role="status" aria-label={t("teams.loadingTeams")} className="flex flex-col gap-2">
              {[0, 1, 2].map((index) => (
                <div key={index} className="flex min-h-14 items-center gap-3 rounded-lg border p-3">
                  <div className="size-8 rounded-lg bg-muted" />
                  <div className="flex flex-col gap-2">
                    <div className="h-3.5 w-28 rounded bg-muted" />
                    <div className="h-3 w-20 rounded bg-muted" />
                  </div>
                </div>
              ))}
            </div>
          ) : loadError ? (
            <Alert variant="destructive">
              <AlertDescription className="flex items-center justify-between gap-3">
                {t("teams.loadError")}
                <Button size="sm" variant="outline" onClick={props.onRetry}>
                  <RefreshCwIcon />
                  {t("teams.retryTeams")}
                </Button>
              </AlertDescription>
            </Alert>
          ) : createMode ? (
            <div className="flex flex-col gap-2">
              {shown.length > 0 ? (
                <Button
                  variant="ghost"
                  size="sm"
                  className="self-start"
                  disabled={submitting}
                  onClick={() => {
                    setCreateRequested(false);
                    setShareFailed(false);
                  }}
                >
                  <ChevronLeftIcon />
                  {t("teams.backToTeams")}
                </Button>
              ) : null}
              <label htmlFor="share-team-name" className="text-xs font-medium text-muted-foreground">
                {t("teams.teamName")}
              </label>
              <Input
                id="share-team-name"
                ref={nameRef}
                className="h-10"
                autoComplete="off"
                placeholder={t("teams.namePlaceholder")}
                disabled={submitting}
                value={newName}
                onChange={(event) => setNewName(capField(event.target.value, 80))}
                onKeyDown={(event) => {
                  if (!isSubmitEnter(event) || newName.trim() === "") return;
                  event.preventDefault();
                  void createAndShare();
                }}
              />
              <p className="text-xs leading-4 text-muted-foreground">{t("teams.createAndShareHint")}</p>
            </div>
          ) : (
            <div>
              <div className="flex items-center justify-between">
                <span className="text-xs font-medium text-muted-foreground">{t("teams.shareDestination")}</span>
                <Button
                  variant="ghost"
                  size="sm"
                  className="text-primary"
                  disabled={submitting}
                  onClick={() => {
                    setCreateRequested(true);
                    setShareFailed(false);
                  }}
                >
                  {t("teams.createInline")}
                </Button>
              </div>
              <div className="mt-2 flex max-h-60 flex-col gap-1 overflow-y-auto">
                {shown.map((team) => {
                  const isActive = team.id === active?.id;
                  return (
                    <button
                      key={team.id}
                      type="button"
                      aria-pressed={isActive}
                      aria-label={t("teams.selectForShare", { team: team.name })}
                      disabled={submitting}
                      onClick={() => {
                        setChosenId(team.id);
                        setShareFailed(false);
                      }}
                      className={cn(
                        "flex min-h-14 items-center gap-3 rounded-lg p-3 text-left disabled:cursor-wait",
                        isActive ? "bg-primary/7 ring-1 ring-primary/20" : "hover:bg-muted/60",
                      )}
                    >
                      <span
                        className={cn(
                          "flex size-8 items-center justify-center rounded-lg",
                          isActive ? "bg-primary text-primary-foreground" : "bg-muted",
                        )}
                      >
                        <UsersIcon className="size-4" />
                      </span>
                      <span className="min-w-0 flex-1">
                        <span className="block truncate text-sm font-medium">{team.name}</span>
                        <span className="block text-xs text-muted-foreground tabular-nums">
                          {t("teams.shareTeamMeta", { members: team._count.members, skills: team._count.skills })}
                        </span>
                      </span>
                      <span
                        className={cn(
                          "flex size-5 items-center justify-center rounded-full",
                          isActive ? "bg-primary text-primary-foreground" : "border",
                        )}
                      >
                        {isActive ? <CheckIcon className="size-3" /> : null}
                      </span>
                    </button>
                  );
                })}
              </div>
            </div>
          )}
          {shareFailed ? (
            <Alert variant="destructive" className="mt-3">
              <AlertDescription>{t("teams.shareError")}</AlertDescription>
            </Alert>
          ) : null}
        </div>
        <div className="flex justify-end gap-2 border-t bg-muted/35 px-5 py-4">
          <Button variant="outline" disabled={submitting} onClick={finish}>
            {t("local.cancel")}
          </Button>
          <Button disabled={submitDisabled} onClick={() => void (createMode ? createAndShare() : share())}>
            {submitting ? <LoaderCircleIcon className="animate-spin" /> : <Share2Icon />}
            {createMode ? t("teams.createAndShare") : t("teams.shareWith", { team: active?.name ?? "" })}
          </Button>
        </div>
      </DialogContent>
    </Dialog>
  );
}
