// The management sheet's settings tab: the team's name, the other teams,
// and leaving or deleting the team.
import { ChevronDownIcon, LoaderCircleIcon, PlusIcon, UserPlusIcon } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { ConfirmDialog } from "@/components/confirm-button";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import type { TeamSummary } from "@/lib/types";
import { cn } from "@/lib/utils";
import { capField, isSubmitEnter } from "./team-parts";

type DangerAction = "leave" | "delete";

export interface SettingsTabProps {
  team: TeamSummary;
  busy: boolean;
  onUpdateTeamName: (name: string) => Promise<boolean>;
  onLeaveTeam: () => Promise<boolean>;
  onDeleteTeam: () => Promise<boolean>;
  /** Closes the sheet after the user left or deleted the team. */
  onDone: () => void;
  onCreateTeam: () => void;
  onJoinTeam: () => void;
}

/**
 * The tab's state, held by the sheet so that a draft survives a visit to the
 * other tab.
 */
export function useSettingsTab(props: SettingsTabProps) {
  const { team, busy } = props;
  const isOwner = team.role === "owner";
  const [name, setName] = useState(team.name);
  const [nameStatus, setNameStatus] = useState<"saved" | "failed" | null>(null);
  const [dangerOpen, setDangerOpen] = useState(false);
  const [danger, setDanger] = useState<DangerAction | null>(null);
  const [dangerFailed, setDangerFailed] = useState(false);

  const trimmedName = name.trim();
  const rename = async () => {
    if (trimmedName === "" || trimmedName === team.name || busy || !isOwner) return;
    setNameStatus(null);
    setNameStatus((await props.onUpdateTeamName(trimmedName)) ? "saved" : "failed");
  };

  const askDanger = (action: DangerAction) => {
    setDangerFailed(false);
    setDanger(action);
  };

  const runDanger = async () => {
    if (!danger || busy) return;
    setDangerFailed(false);
    const run = danger === "leave" ? props.onLeaveTeam : props.onDeleteTeam;
    if (await run()) {
      setDanger(null);
      props.onDone();
    } else {
      setDangerFailed(true);
    }
  };

  return {
    name,
    setName,
    trimmedName,
    nameStatus,
    setNameStatus,
    dangerOpen,
    setDangerOpen,
    danger,
    setDanger,
    dangerFailed,
    setDangerFailed,
    askDanger,
    rename,
    runDanger,
  };
}

export type SettingsTabState = ReturnType<typeof useSettingsTab>;

export function SettingsTab({ state, ...props }: SettingsTabProps & { state: SettingsTabState }) {
  const { t } = useTranslation();
  const { team, busy } = props;
  const isOwner = team.role === "owner";
  const { name, setName, trimmedName, nameStatus, setNameStatus, dangerOpen, setDangerOpen, askDanger, rename } = state;
  return (
    <div className="flex flex-col gap-7">
      <section>
        <h3 className="text-sm font-semibold">{t("teams.generalSettings")}</h3>
        <label htmlFor="team-name-field" className="mt-3 block text-xs font-medium">
          {t("teams.teamName")}
        </label>
        <p className="text-xs text-muted-foreground">{t("teams.teamNameDescription")}</p>
        <div className="mt-2 flex gap-2">
          <Input
            id="team-name-field"
            disabled={!isOwner}
            aria-invalid={nameStatus === "failed" || undefined}
            value={name}
            onChange={(event) => {
              setName(capField(event.target.value, 80));
              setNameStatus(null);
            }}
            onKeyDown={(event) => {
              if (!isSubmitEnter(event)) return;
              event.preventDefault();
              void rename();
            }}
          />
          {isOwner ? (
            <Button disabled={busy || trimmedName === "" || trimmedName === team.name} onClick={() => void rename()}>
              {busy ? <LoaderCircleIcon className="animate-spin" /> : null}
              {t("teams.saveTeamName")}
            </Button>
          ) : null}
        </div>
        {isOwner ? (
          nameStatus === "saved" ? (
            <p role="status" className="mt-2 text-xs text-primary">
              {t("teams.teamNameSaved")}
            </p>
          ) : nameStatus === "failed" ? (
            <p role="alert" className="mt-2 text-xs text-destructive">
              {t("teams.teamNameUpdateError")}
            </p>
          ) : null
        ) : (
          <p className="mt-2 text-xs text-muted-foreground">{t("teams.teamNameOwnerOnly")}</p>
        )}
      </section>
      <section className="border-t pt-6">
        <h3 className="text-sm font-semibold">{t("teams.otherTeams")}</h3>
        <p className="text-sm text-muted-foreground">{t("teams.teamContextDescription")}</p>
        <div className="mt-3 flex gap-2">
          <Button variant="outline" onClick={props.onCreateTeam}>
            <PlusIcon />
            {t("teams.createAnother")}
          </Button>
          <Button variant="outline" onClick={props.onJoinTeam}>
            <UserPlusIcon />
            {t("teams.joinAnother")}
          </Button>
        </div>
      </section>
      <section className="border-t pt-6">
        <button
          type="button"
          aria-expanded={dangerOpen}
          onClick={() => setDangerOpen(!dangerOpen)}
          className="flex w-full items-center justify-between text-left"
        >
          <span>
            <span className="block text-sm font-semibold">{t("teams.dangerZone")}</span>
            <span className="block text-xs text-muted-foreground">{t("teams.dangerDescription")}</span>
          </span>
          <ChevronDownIcon className={cn("size-4 transition-transform", dangerOpen && "rotate-180")} />
        </button>
        {dangerOpen ? (
          <div className="mt-3 rounded-lg bg-destructive/6 p-4">
            {team.role === "member" ? (
              <Button variant="destructive" onClick={() => askDanger("leave")}>
                {t("teams.leave")}
              </Button>
            ) : (
              <>
                <p className="mb-3 text-xs text-destructive/80">{t("teams.ownerDangerHint")}</p>
                <Button variant="destructive" onClick={() => askDanger("delete")}>
                  {t("teams.deleteTeam")}
                </Button>
              </>
            )}
          </div>
        ) : null}
      </section>
    </div>
  );
}

export function DangerDialog({ state, busy }: { state: SettingsTabState; busy: boolean }) {
  const { t } = useTranslation();
  const { danger, setDanger, dangerFailed, setDangerFailed, runDanger } = state;
  const dangerTitle = danger === "delete" ? t("teams.deleteTeam") : t("teams.leave");
  return (
    <ConfirmDialog
      open={danger !== null}
      onOpenChange={(open) => {
        if (open || busy) return;
        setDanger(null);
        setDangerFailed(false);
      }}
      title={dangerTitle}
      description={danger === "delete" ? t("teams.deleteConfirm") : t("teams.leaveConfirm")}
      action={dangerTitle}
      destructive
      staysOpen
      busy={busy}
      error={dangerFailed ? t("teams.dangerActionError", { action: dangerTitle }) : null}
      onConfirm={() => void runDanger()}
    />
  );
}
