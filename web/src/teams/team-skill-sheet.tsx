import { CheckIcon, CircleCheckIcon, DownloadIcon, EllipsisIcon, LoaderCircleIcon, Trash2Icon } from "lucide-react";
import { RadioGroup } from "radix-ui";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Alert, AlertDescription } from "@/components/ui/alert";
import { ConfirmDialog } from "@/components/confirm-button";
import { Button } from "@/components/ui/button";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuTrigger,
} from "@/components/ui/dropdown-menu";
import { Sheet, SheetContent, SheetDescription, SheetHeader, SheetTitle } from "@/components/ui/sheet";
import type { InstallTarget, SkillSummary, TeamSkill, TeamSummary } from "@/lib/types";
import { cn } from "@/lib/utils";
import { formatInstant, publisherName, shortenDigest, TeamSkillTile } from "./team-parts";

export const teamInstallTargets: readonly InstallTarget[] = ["agents", "claude"];

export interface TeamSkillSheetProps {
  /** False while the sheet slides out after a close. */
  open: boolean;
  skill: TeamSkill;
  team: TeamSummary;
  localSkills: SkillSummary[];
  currentUserId: string;
  busy: boolean;
  onOpenChange: (open: boolean) => void;
  onInstall: (skillKey: string, target: InstallTarget) => Promise<boolean>;
  onDelete: (skillKey: string) => Promise<boolean>;
}

/** A team skill's published details, its install and, for its owner or publisher, its deletion. */
export function TeamSkillSheet({
  open,
  skill,
  team,
  localSkills,
  currentUserId,
  busy,
  onOpenChange,
  onInstall,
  onDelete,
}: TeamSkillSheetProps) {
  const { t, i18n } = useTranslation();
  const locale = i18n.resolvedLanguage ?? i18n.language;
  const [target, setTarget] = useState<InstallTarget>(skill.installTarget);
  const [installFailed, setInstallFailed] = useState(false);
  const [installed, setInstalled] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [deleteFailed, setDeleteFailed] = useState(false);

  const mayDelete = team.role === "owner" || skill.publisher.userId === currentUserId;
  const conflict = localSkills.some((local) => local.skillKey === skill.skillKey);

  const install = async () => {
    setInstallFailed(false);
    setInstalled(false);
    if (await onInstall(skill.skillKey, target)) setInstalled(true);
    else setInstallFailed(true);
  };

  const remove = async () => {
    setDeleteFailed(false);
    if (await onDelete(skill.skillKey)) {
      setConfirmOpen(false);
      onOpenChange(false);
    } else {
      setDeleteFailed(true);
    }
  };

  return (
    <Sheet open={open} onOpenChange={onOpenChange}>
      <SheetContent className="gap-0 p-0 sm:max-w-[600px]">
        <SheetHeader className="border-b px-6 py-5">
          <SheetTitle className="text-xs font-medium text-muted-foreground">{`${team.name} / Skill`}</SheetTitle>
          <SheetDescription className="sr-only">{t("teams.skillDetails")}</SheetDescription>
        </SheetHeader>
        <div className="min-h-0 flex-1 overflow-y-auto p-6">
          <div className="flex items-start gap-3">
            <TeamSkillTile name={skill.name} size={40} />
            <div className="min-w-0">
              <h2 className="text-xl font-semibold tracking-[-0.02em] break-words">{skill.name}</h2>
              <p className="mt-1 text-xs text-muted-foreground">
                {t("teams.publishedBy", {
                  publisher: publisherName(skill.publisher),
                  date: formatInstant(skill.updatedAt, locale, { dateStyle: "medium", timeStyle: "short" }),
                  revision: skill.revision,
                })}
              </p>
            </div>
          </div>
          <p className="mt-6 max-w-[70ch] text-sm leading-6 text-foreground/80">
            {skill.description || t("skill.noDescription")}
          </p>
          <section className="mt-7">
            <h3 className="text-sm font-semibold">{t("teams.trustedInformation")}</h3>
            <dl className="mt-3 grid grid-cols-2 gap-x-6 gap-y-4 rounded-lg bg-muted/50 p-4 text-sm">
              <div>
                <dt className="text-xs text-muted-foreground">{t("teams.releaseRevision")}</dt>
                <dd>Revision {skill.revision}</dd>
              </div>
              <div>
                <dt className="text-xs text-muted-foreground">{t("teams.recommendedTarget")}</dt>
                <dd>{t(`installTargets.${skill.installTarget}`)}</dd>
              </div>
              <div className="col-span-2">
                <dt className="text-xs text-muted-foreground">{t("teams.contentDigest")}</dt>
                <dd className="font-mono text-xs">{shortenDigest(skill.sha256)}</dd>
              </div>
            </dl>
          </section>
          <section className="mt-7">
            <h3 className="text-sm font-semibold">{t("teams.installTo")}</h3>
            {/* A recommended target that is not offered here checks no option. */}
            <RadioGroup.Root
              aria-label={t("teams.installTo")}
              value={teamInstallTargets.includes(target) ? target : ""}
              onValueChange={(value) => {
                setTarget(value as InstallTarget);
                setInstalled(false);
              }}
              className="mt-3 grid grid-cols-1 gap-2 sm:grid-cols-2"
            >
              {teamInstallTargets.map((option) => {
                const checked = option === target;
                return (
                  <RadioGroup.Item
                    key={option}
                    value={option}
                    className={cn(
                      "flex items-center gap-3 rounded-lg p-3 text-left text-sm font-medium ring-1 outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50",
                      checked ? "bg-primary/8 ring-primary/50" : "bg-background ring-border hover:bg-muted/60",
                    )}
                  >
                    <span
                      aria-hidden
                      className={cn(
                        "flex size-5 items-center justify-center rounded-full",
                        checked ? "bg-primary" : "border border-muted-foreground/45",
                      )}
                    >
                      {checked ? <span className="size-1.5 rounded-full bg-primary-foreground" /> : null}
                    </span>
                    {t(`installTargets.${option}`)}
                  </RadioGroup.Item>
                );
              })}
            </RadioGroup.Root>
          </section>
          {/* The warning describes the state before an install; once the
              install succeeded the local skill is the team's copy. */}
          {conflict && !installed ? (
            <p className="mt-5 rounded-lg bg-[oklch(97%_.035_85)] px-4 py-3 text-sm leading-5 text-[oklch(36%_.07_70)] dark:bg-[oklch(30%_.035_70)] dark:text-[oklch(89%_.05_85)]">
              {t("teams.localConflict")}
            </p>
          ) : null}
          {installed ? (
            <Alert className="mt-5 border-primary/25 bg-primary/5">
              <CircleCheckIcon className="size-4" />
              <AlertDescription>{t("teams.installSuccess", { name: skill.name })}</AlertDescription>
            </Alert>
          ) : installFailed ? (
            <Alert className="mt-5">
              <AlertDescription>{t("teams.installError")}</AlertDescription>
            </Alert>
          ) : null}
        </div>
        <div className="flex flex-wrap items-center gap-2 border-t bg-muted/35 px-6 py-4">
          {mayDelete ? (
            <DropdownMenu>
              <DropdownMenuTrigger asChild>
                <Button variant="ghost" size="icon-sm" aria-label={t("teams.moreSkillActions")}>
                  <EllipsisIcon />
                </Button>
              </DropdownMenuTrigger>
              <DropdownMenuContent align="start">
                <DropdownMenuItem
                  variant="destructive"
                  onSelect={() => {
                    setDeleteFailed(false);
                    setConfirmOpen(true);
                  }}
                >
                  <Trash2Icon />
                  {t("teams.deleteTeamVersion")}
                </DropdownMenuItem>
              </DropdownMenuContent>
            </DropdownMenu>
          ) : null}
          <div className="flex-1" />
          <Button variant="outline" disabled={busy} onClick={() => onOpenChange(false)}>
            {t("local.close")}
          </Button>
          <Button disabled={busy} onClick={() => void install()}>
            {busy ? <LoaderCircleIcon className="animate-spin" /> : installed ? <CheckIcon /> : <DownloadIcon />}
            {installed ? t("teams.installed") : t("teams.confirmInstall")}
          </Button>
        </div>
      </SheetContent>
      <ConfirmDialog
        open={confirmOpen}
        onOpenChange={(next) => {
          // While the deletion runs the confirmation stays, so its outcome is seen.
          if (!next && busy) return;
          setConfirmOpen(next);
          if (!next) setDeleteFailed(false);
        }}
        title={t("teams.deleteSkill", { name: skill.name })}
        description={t("teams.deleteSkillConfirm")}
        action={t("teams.deleteTeamVersion")}
        destructive
        staysOpen
        busy={busy}
        error={deleteFailed ? t("teams.deleteSkillError") : null}
        onConfirm={() => void remove()}
      />
    </Sheet>
  );
}
