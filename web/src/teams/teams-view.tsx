import { DownloadIcon, EllipsisIcon, PlusIcon, SearchIcon } from "lucide-react";
import { useDeferredValue, useState } from "react";
import { useTranslation } from "react-i18next";
import { Alert, AlertDescription } from "@/components/ui/alert";
import { Button } from "@/components/ui/button";
import { Tooltip } from "@/components/ui/tooltip";
import { Input, searchBarClassName, searchFieldClassName } from "@/components/ui/input";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/components/ui/select";
import { Skeleton } from "@/components/ui/skeleton";
import { SkillRowSkeleton } from "@/components/skill-row-skeleton";
import type { TeamSkill, TeamSummary } from "@/lib/types";
import { cn } from "@/lib/utils";
import type { TeamsViewProps } from "@/lib/frame-model";
import { CreateTeamDialog, JoinTeamDialog } from "./create-join-dialogs";
import { PublishTeamSkillDialog } from "./publish-dialog";
import { TeamManagementSheet } from "./team-management-sheet";
import { capField, formatInstant, isSubmitEnter, publisherName, TeamSkillTile } from "./team-parts";
import { TeamSkillSheet } from "./team-skill-sheet";

/** The team skills shown for a search query (already trimmed and lower-cased). */
export function filterTeamSkills(skills: TeamSkill[], query: string, locale: string): TeamSkill[] {
  if (query === "") return skills;
  return skills.filter((skill) =>
    [skill.name, skill.description, skill.publisher.displayName, skill.publisher.email].some(
      (text) => text !== "" && text.toLocaleLowerCase(locale).includes(query),
    ),
  );
}

/** The team workspace, or the start page for a user without a team. */
export function TeamsView(props: TeamsViewProps) {
  const { t, i18n } = useTranslation();
  const locale = i18n.resolvedLanguage ?? i18n.language;
  const [search, setSearch] = useState("");
  // The opened skill, and the last one, which stays on its sheet while the
  // sheet slides out. Every opening counts, so each one starts afresh.
  const [opened, setOpenedSkill] = useState<TeamSkill | null>(null);
  const [sheetSkill, setSheetSkill] = useState<{ skill: TeamSkill; opening: number } | null>(null);
  const [publishOpen, setPublishOpen] = useState(false);
  const [manageOpen, setManageState] = useState(false);
  const [manageOpening, setManageOpening] = useState(0);
  const [createOpen, setCreateOpen] = useState(false);
  const [joinOpen, setJoinOpen] = useState(false);
  const [firstName, setFirstName] = useState("");
  const [firstError, setFirstError] = useState(false);

  const team = props.teams.find((entry) => entry.id === props.selectedTeamId) ?? null;
  const query = useDeferredValue(search.trim().toLocaleLowerCase(locale));
  const shown = filterTeamSkills(props.teamSkills, query, locale);
  const localKeys = new Set(props.localSkills.map((skill) => skill.skillKey));

  const setOpened = (skill: TeamSkill | null) => {
    setOpenedSkill(skill);
    if (skill) setSheetSkill((last) => ({ skill, opening: (last?.opening ?? 0) + 1 }));
  };
  const setManageOpen = (open: boolean) => {
    if (open && !manageOpen) setManageOpening((count) => count + 1);
    setManageState(open);
  };

  const switchTeam = (id: string) => {
    setSearch("");
    setOpened(null);
    setPublishOpen(false);
    setManageOpen(false);
    props.onSelectTeam(id);
  };

  const createFirst = async () => {
    const name = firstName.trim();
    if (name === "" || props.busy) return;
    setFirstError(false);
    if (await props.onCreateTeam(name)) setFirstName("");
    else setFirstError(true);
  };

  const retryAlert = (
    <Button size="sm" variant="outline" onClick={props.onRetry}>
      {t("teams.retryTeams")}
    </Button>
  );

  // The create and join dialogs sit beside both pages, so a dialog and its
  // typed text stay when the first team turns the start page into the workspace.
  return (
    <>
      {team ? workspace(team) : startPage()}
      <CreateTeamDialog
        open={createOpen}
        busy={props.busy}
        onOpenChange={setCreateOpen}
        onCreate={props.onCreateTeam}
      />
      <JoinTeamDialog open={joinOpen} busy={props.busy} onOpenChange={setJoinOpen} onJoin={props.onAcceptInvite} />
    </>
  );

  function startPage() {
    return (
      <div className="h-full overflow-y-auto">
        <div className="mx-auto w-full max-w-5xl px-8 pt-9 pb-12 lg:px-12">
          <div className="max-w-2xl">
            <h1 className="text-3xl font-semibold tracking-heading">{t("teams.noTeamTitle")}</h1>
            <p className="mt-2 text-sm leading-6 text-muted-foreground">{t("teams.noTeamDescription")}</p>
          </div>
          {props.error ? (
            <Alert className="mt-5">
              <AlertDescription className="flex items-center justify-between gap-3">
                <div>
                  <div className="font-medium text-foreground">{t("teams.unavailableTitle")}</div>
                  <div>{t("teams.loadError")}</div>
                </div>
                {retryAlert}
              </AlertDescription>
            </Alert>
          ) : props.loading ? (
            <div role="status" aria-label={t("teams.loadingTeams")} className="mt-6 border-y py-6">
              <Skeleton className="h-4 w-28" />
              <Skeleton className="mt-3 h-10 max-w-md" />
            </div>
          ) : (
            <div className="mt-6 max-w-2xl divide-y border-y">
              <section className="py-6">
                <h2 className="text-[15px] font-semibold">{t("teams.create")}</h2>
                <p className="mt-1 text-sm text-muted-foreground">{t("teams.createChoiceDescription")}</p>
                <div className="mt-4 flex flex-col gap-2 sm:flex-row">
                  <label htmlFor="first-team-name" className="sr-only">
                    {t("teams.teamName")}
                  </label>
                  <Input
                    id="first-team-name"
                    className="h-10"
                    placeholder={t("teams.namePlaceholder")}
                    aria-invalid={firstError || undefined}
                    value={firstName}
                    onChange={(event) => setFirstName(capField(event.target.value, 80))}
                    onKeyDown={(event) => {
                      if (!isSubmitEnter(event)) return;
                      event.preventDefault();
                      void createFirst();
                    }}
                  />
                  <Button
                    className="h-10"
                    disabled={props.busy || firstName.trim() === ""}
                    onClick={() => void createFirst()}
                  >
                    {t("teams.startCreating")}
                  </Button>
                </div>
                {firstError ? (
                  <p role="alert" className="mt-2 text-xs text-destructive">
                    {t("teams.createError")}
                  </p>
                ) : null}
              </section>
              <section className="flex flex-col gap-3 py-6 sm:flex-row sm:items-center sm:justify-between">
                <div>
                  <h2 className="text-sm font-medium">{t("teams.haveInvite")}</h2>
                  <p className="mt-1 text-xs text-muted-foreground">{t("teams.joinChoiceDescription")}</p>
                </div>
                <Button size="sm" variant="outline" onClick={() => setJoinOpen(true)}>
                  {t("teams.joinExisting")}
                </Button>
              </section>
            </div>
          )}
        </div>
      </div>
    );
  }

  function workspace(team: TeamSummary) {
    const dateFormat: Intl.DateTimeFormatOptions = { dateStyle: "medium" };
    return (
      <div className="flex h-full flex-col">
        <div className="mx-auto w-full max-w-5xl px-8 pt-9 lg:px-12">
          <h1 className="sr-only">{`${t("teams.title")}: ${team.name}`}</h1>
          <div className="flex items-start justify-between gap-4">
            <div className="min-w-0">
              <Select value={team.id} onValueChange={switchTeam}>
                <SelectTrigger
                  aria-label={t("teams.selectTeam")}
                  className="h-auto max-w-[65vw] min-w-44 border-0 bg-transparent p-0 text-3xl font-semibold tracking-heading shadow-none dark:bg-transparent"
                >
                  <SelectValue>{team.name}</SelectValue>
                </SelectTrigger>
                <SelectContent>
                  {props.teams.map((entry) => (
                    <SelectItem key={entry.id} value={entry.id}>
                      <span className="flex flex-col">
                        <span className="truncate">{entry.name}</span>
                        <span className="text-xs text-muted-foreground">
                          {t("teams.shareTeamMeta", { members: entry._count.members, skills: entry._count.skills })}
                        </span>
                      </span>
                    </SelectItem>
                  ))}
                </SelectContent>
              </Select>
              <p className="mt-2 truncate text-sm text-muted-foreground">
                {t("teams.workspaceSummary", { members: team._count.members, role: t(`teams.roles.${team.role}`) })}
              </p>
            </div>
            <div className="flex items-center gap-1.5">
              <Button
                size="sm"
                aria-label={t("teams.publishSkill")}
                disabled={props.busy || props.loading}
                onClick={() => setPublishOpen(true)}
              >
                <PlusIcon />
                <span className="hidden sm:inline">{t("teams.publishSkill")}</span>
                <span className="sm:hidden">{t("teams.publish")}</span>
              </Button>
              {/* The page's own tip, so that it goes when the sheet opens
                  instead of staying drawn over it. */}
              <Tooltip label={t("teams.manage")} suppressed={manageOpen}>
                <Button
                  size="icon-sm"
                  variant="outline"
                  aria-label={t("teams.manage")}
                  onClick={() => setManageOpen(true)}
                >
                  <EllipsisIcon />
                </Button>
              </Tooltip>
            </div>
          </div>
          <div role="tablist" aria-label={team.name} className="mt-4 inline-flex rounded-lg bg-muted p-0.5">
            <button
              type="button"
              role="tab"
              aria-selected
              className="rounded-md bg-background px-3 py-1 text-sm shadow-sm"
            >
              {t("teams.skillsTab")} {props.teamSkills.length}
            </button>
            <button
              type="button"
              role="tab"
              aria-selected={false}
              className="rounded-md px-3 py-1 text-sm text-muted-foreground"
              onClick={() => setManageOpen(true)}
            >
              {t("teams.members")} {props.teamMembers.length}
            </button>
          </div>
        </div>
        <div className="mt-5 min-h-0 flex-1 overflow-y-auto">
          <div className="mx-auto w-full max-w-5xl px-8 pb-9 lg:px-12">
            <div className={cn("relative", searchBarClassName)}>
              <SearchIcon
                className="pointer-events-none absolute top-1/2 left-4 size-4 -translate-y-1/2 text-muted-foreground"
                aria-hidden
              />
              <input
                className={searchFieldClassName}
                placeholder={t("teams.searchPlaceholder")}
                aria-label={t("teams.searchPlaceholder")}
                value={search}
                onChange={(event) => setSearch(event.target.value)}
              />
            </div>
            {props.error ? (
              <Alert className="mt-4">
                <AlertDescription className="flex items-center justify-between gap-3">
                  {t("teams.loadError")}
                  {retryAlert}
                </AlertDescription>
              </Alert>
            ) : null}
            <div className="mt-5">
              {props.loading && props.teamSkills.length === 0 ? (
                <div role="status" aria-label={t("teams.loadingSkills")}>
                  {[0, 1, 2].map((index) => (
                    <SkillRowSkeleton key={index} className="min-h-23 py-4" actionClassName="h-9 w-24" />
                  ))}
                </div>
              ) : shown.length > 0 ? (
                shown.map((skill) => {
                  const reinstall = localKeys.has(skill.skillKey);
                  return (
                    <div
                      key={skill.skillKey}
                      className="flex min-h-23 items-center gap-4 border-b py-4"
                      data-testid="team-skill"
                    >
                      <button
                        type="button"
                        aria-label={t("teams.openSkillDetails", { name: skill.name })}
                        className="flex min-w-0 flex-1 items-center gap-4 text-left"
                        onClick={() => setOpened(skill)}
                      >
                        <TeamSkillTile name={skill.name} />
                        <span className="min-w-0">
                          <span className="block truncate text-[15px] font-semibold">{skill.name}</span>
                          <span className="mt-1 block truncate text-sm text-muted-foreground">
                            {skill.description || t("skill.noDescription")} · {publisherName(skill.publisher)} ·{" "}
                            {formatInstant(skill.updatedAt, locale, dateFormat)}
                            <span className="hidden sm:inline"> · Revision {skill.revision}</span>
                          </span>
                        </span>
                      </button>
                      <Button
                        size="sm"
                        variant={reinstall ? "outline" : "default"}
                        disabled={props.busy || props.loading}
                        onClick={() => setOpened(skill)}
                      >
                        <DownloadIcon />
                        {reinstall ? t("teams.reinstall") : t("teams.install")}
                      </Button>
                    </div>
                  );
                })
              ) : query !== "" ? (
                <div className="flex min-h-48 flex-col items-center justify-center gap-2 border-b text-center">
                  <SearchIcon className="size-5 text-primary" aria-hidden />
                  <div className="font-medium">{t("teams.noSearchResults")}</div>
                  <p className="text-sm text-muted-foreground">{t("teams.noSearchResultsDescription")}</p>
                  <Button size="sm" variant="outline" onClick={() => setSearch("")}>
                    {t("teams.clearSearch")}
                  </Button>
                </div>
              ) : (
                <div className="flex min-h-48 flex-col items-center justify-center gap-2 border-b text-center">
                  <PlusIcon className="size-5 text-primary" aria-hidden />
                  <div className="font-medium">{t("teams.emptyTitle")}</div>
                  <p className="text-sm text-muted-foreground">{t("teams.empty")}</p>
                  <Button size="sm" onClick={() => setPublishOpen(true)}>
                    <PlusIcon />
                    {t("teams.publishFirstSkill")}
                  </Button>
                </div>
              )}
            </div>
          </div>
        </div>
        <PublishTeamSkillDialog
          key={`publish:${team.id}`}
          open={publishOpen}
          team={team}
          teamSkills={props.teamSkills}
          localSkills={props.localSkills}
          currentUserId={props.currentUserId}
          busy={props.busy}
          onOpenChange={setPublishOpen}
          onPublish={props.onPublish}
        />
        <TeamManagementSheet
          key={`manage:${team.id}:${manageOpening}`}
          open={manageOpen}
          team={team}
          members={props.teamMembers}
          invitationCode={props.invitationCode}
          currentUserId={props.currentUserId}
          busy={props.busy}
          onOpenChange={setManageOpen}
          onInvite={props.onInviteMember}
          onUpdateTeamName={props.onUpdateTeamName}
          onRemoveMember={props.onRemoveMember}
          onTransferOwnership={props.onTransferOwnership}
          onLeaveTeam={props.onLeaveTeam}
          onDeleteTeam={props.onDeleteTeam}
          onCreateTeam={() => {
            setManageOpen(false);
            setCreateOpen(true);
          }}
          onJoinTeam={() => {
            setManageOpen(false);
            setJoinOpen(true);
          }}
        />
        {sheetSkill ? (
          <TeamSkillSheet
            key={`${team.id}:${sheetSkill.skill.skillKey}:${sheetSkill.opening}`}
            open={opened !== null}
            skill={sheetSkill.skill}
            team={team}
            localSkills={props.localSkills}
            currentUserId={props.currentUserId}
            busy={props.busy}
            onOpenChange={(open) => {
              if (!open) setOpened(null);
            }}
            onInstall={props.onInstall}
            onDelete={props.onDeleteSkill}
          />
        ) : null}
      </div>
    );
  }
}
