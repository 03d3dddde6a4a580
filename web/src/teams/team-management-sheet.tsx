import {
  ChevronDownIcon,
  CopyIcon,
  EllipsisIcon,
  LoaderCircleIcon,
  PlusIcon,
  ShieldCheckIcon,
  Trash2Icon,
  UserPlusIcon,
} from "lucide-react";
import { Tabs } from "radix-ui";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "@/components/ui/alert-dialog";
import { LetterAvatar } from "@/components/letter-avatar";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import { Input } from "@/components/ui/input";
import { Sheet, SheetContent, SheetDescription, SheetHeader, SheetTitle } from "@/components/ui/sheet";
import type { TeamMember, TeamSummary } from "@/lib/types";
import { cn } from "@/lib/utils";
import { capField, formatInstant, isSubmitEnter } from "./team-parts";

export interface TeamManagementSheetProps {
  open: boolean;
  team: TeamSummary;
  members: TeamMember[];
  invitationCode: string | null;
  currentUserId: string;
  busy: boolean;
  onOpenChange: (open: boolean) => void;
  onInvite: (email: string) => Promise<boolean>;
  onUpdateTeamName: (name: string) => Promise<boolean>;
  onRemoveMember: (userId: string) => Promise<boolean>;
  onTransferOwnership: (userId: string) => Promise<boolean>;
  onLeaveTeam: () => Promise<boolean>;
  onDeleteTeam: () => Promise<boolean>;
  onCreateTeam: () => void;
  onJoinTeam: () => void;
}

type MemberAction = "transfer" | "remove";
type DangerAction = "leave" | "delete";

/** Members, invitations, ownership, the team's name, leaving and deleting. */
export function TeamManagementSheet(props: TeamManagementSheetProps) {
  const { t, i18n } = useTranslation();
  const locale = i18n.resolvedLanguage ?? i18n.language;
  const { team, busy } = props;
  const isOwner = team.role === "owner";
  const [tab, setTab] = useState<"members" | "settings">("members");
  const [email, setEmail] = useState("");
  const [inviteFailed, setInviteFailed] = useState(false);
  const [copied, setCopied] = useState(false);
  const [name, setName] = useState(team.name);
  const [nameStatus, setNameStatus] = useState<"saved" | "failed" | null>(null);
  const [underAction, setUnderAction] = useState<TeamMember | null>(null);
  const [memberFailed, setMemberFailed] = useState<MemberAction | null>(null);
  const [dangerOpen, setDangerOpen] = useState(false);
  const [danger, setDanger] = useState<DangerAction | null>(null);
  const [dangerFailed, setDangerFailed] = useState(false);

  const invite = async () => {
    const address = email.trim();
    if (address === "" || busy) return;
    setInviteFailed(false);
    setCopied(false);
    if (await props.onInvite(address)) setEmail("");
    else setInviteFailed(true);
  };

  const copy = async () => {
    if (!props.invitationCode) return;
    try {
      await navigator.clipboard.writeText(props.invitationCode);
      setCopied(true);
    } catch {
      setCopied(false);
    }
  };

  const trimmedName = name.trim();
  const rename = async () => {
    if (trimmedName === "" || trimmedName === team.name || busy || !isOwner) return;
    setNameStatus(null);
    setNameStatus((await props.onUpdateTeamName(trimmedName)) ? "saved" : "failed");
  };

  const runMemberAction = async (action: MemberAction) => {
    if (!underAction || busy) return;
    setMemberFailed(null);
    const run = action === "transfer" ? props.onTransferOwnership : props.onRemoveMember;
    if (await run(underAction.userId)) setUnderAction(null);
    else setMemberFailed(action);
  };

  const runDanger = async () => {
    if (!danger || busy) return;
    setDangerFailed(false);
    const run = danger === "leave" ? props.onLeaveTeam : props.onDeleteTeam;
    if (await run()) {
      setDanger(null);
      props.onOpenChange(false);
    } else {
      setDangerFailed(true);
    }
  };

  const dangerTitle = danger === "delete" ? t("teams.deleteTeam") : t("teams.leave");
  const actionText = (action: MemberAction) => (action === "transfer" ? t("teams.transfer") : t("teams.removeFromTeam"));

  return (
    <Sheet open={props.open} onOpenChange={props.onOpenChange}>
      <SheetContent className="gap-0 p-0 sm:max-w-[620px]">
        <SheetHeader className="border-b px-6 py-5">
          <SheetTitle className="text-xl font-semibold tracking-[-0.02em]">{team.name}</SheetTitle>
          <SheetDescription>
            {t("teams.summary", { members: props.members.length, skills: team._count.skills })}
          </SheetDescription>
        </SheetHeader>
        <Tabs.Root
          value={tab}
          onValueChange={(value) => setTab(value as "members" | "settings")}
          className="flex min-h-0 flex-1 flex-col"
        >
          <Tabs.List aria-label={t("teams.manage")} className="flex gap-5 border-b px-6">
            {(["members", "settings"] as const).map((entry) => (
              <Tabs.Trigger
                key={entry}
                value={entry}
                className="-mb-px rounded-sm border-b-2 border-transparent py-3 text-sm font-medium text-muted-foreground outline-none hover:text-foreground focus-visible:ring-[3px] focus-visible:ring-ring/50 data-[state=active]:border-primary data-[state=active]:text-foreground"
              >
                {entry === "members" ? t("teams.members") : t("teams.teamSettings")}
              </Tabs.Trigger>
            ))}
          </Tabs.List>
          <Tabs.Content
            value={tab}
            className="min-h-0 flex-1 overflow-y-auto px-6 py-5 outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50 focus-visible:ring-inset"
          >
            {tab === "members" ? (
              <>
                {isOwner ? (
                  <section className="mb-7">
                    <h3 className="text-sm font-semibold">{t("teams.inviteMember")}</h3>
                    <p className="text-xs text-muted-foreground">{t("teams.inviteDescription")}</p>
                    <div className="mt-3 flex gap-2">
                      <label htmlFor="invite-email" className="sr-only">
                        {t("teams.inviteMember")}
                      </label>
                      <Input
                        id="invite-email"
                        type="email"
                        placeholder="name@example.com"
                        aria-invalid={inviteFailed || undefined}
                        value={email}
                        onChange={(event) => setEmail(capField(event.target.value, 320))}
                        onKeyDown={(event) => {
                          if (!isSubmitEnter(event)) return;
                          event.preventDefault();
                          void invite();
                        }}
                      />
                      <Button disabled={busy || email.trim() === ""} onClick={() => void invite()}>
                        {busy ? <LoaderCircleIcon className="animate-spin" /> : <UserPlusIcon />}
                        {t("teams.createInvite")}
                      </Button>
                    </div>
                    {inviteFailed ? <p className="mt-2 text-xs text-destructive">{t("teams.inviteError")}</p> : null}
                    {props.invitationCode ? (
                      <div className="mt-3 rounded-lg bg-muted/55 p-3">
                        <div className="flex items-center justify-between">
                          <span className="text-xs font-medium">{t("teams.inviteCode")}</span>
                          <Button variant="ghost" size="xs" onClick={() => void copy()}>
                            <CopyIcon />
                            {copied ? t("teams.copied") : t("teams.copy")}
                          </Button>
                        </div>
                        <code data-testid="invitation-code" className="block text-xs leading-5 break-all text-foreground/80">
                          {props.invitationCode}
                        </code>
                        <p className="text-xs text-muted-foreground">{t("teams.inviteExpiry")}</p>
                      </div>
                    ) : null}
                  </section>
                ) : null}
                <section>
                  <h3 className="text-sm font-semibold">
                    {t("teams.members")} <span className="text-xs font-normal text-muted-foreground">{props.members.length}</span>
                  </h3>
                  <ul className="divide-y">
                    {props.members.map((member) => {
                      const isCurrent = member.userId === props.currentUserId;
                      const shownAsOwner = member.userId === team.ownerId;
                      return (
                        <li key={member.userId} className="flex items-center gap-3 py-3">
                          <LetterAvatar name={member.email} fallback="" className="size-9 rounded-full bg-muted text-xs" />
                          <div className="min-w-0 flex-1">
                            <div className="truncate text-sm font-medium">
                              {member.displayName || member.email}
                              {isCurrent ? <span className="ml-1 text-xs text-muted-foreground">{t("teams.you")}</span> : null}
                            </div>
                            <div className="truncate text-xs text-muted-foreground">
                              {member.email} · {t("teams.joinedAt", { date: formatInstant(member.joinedAt, locale, { dateStyle: "medium" }) })}
                            </div>
                          </div>
                          {shownAsOwner ? (
                            <Badge variant="secondary" className="rounded-full bg-primary/8 text-primary">
                              {t("teams.owner")}
                            </Badge>
                          ) : isOwner && !isCurrent ? (
                            <Button
                              variant="ghost"
                              size="icon-sm"
                              aria-label={t("teams.memberActions", { email: member.email })}
                              onClick={() => {
                                setMemberFailed(null);
                                setUnderAction(member);
                              }}
                            >
                              <EllipsisIcon />
                            </Button>
                          ) : null}
                        </li>
                      );
                    })}
                  </ul>
                </section>
              </>
            ) : (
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
                      <Button
                        disabled={busy || trimmedName === "" || trimmedName === team.name}
                        onClick={() => void rename()}
                      >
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
                        <Button
                          variant="destructive"
                          onClick={() => {
                            setDangerFailed(false);
                            setDanger("leave");
                          }}
                        >
                          {t("teams.leave")}
                        </Button>
                      ) : (
                        <>
                          <p className="mb-3 text-xs text-destructive/80">{t("teams.ownerDangerHint")}</p>
                          <Button
                            variant="destructive"
                            onClick={() => {
                              setDangerFailed(false);
                              setDanger("delete");
                            }}
                          >
                            {t("teams.deleteTeam")}
                          </Button>
                        </>
                      )}
                    </div>
                  ) : null}
                </section>
              </div>
            )}
          </Tabs.Content>
        </Tabs.Root>
      </SheetContent>
      <Dialog
        open={underAction !== null}
        onOpenChange={(open) => {
          // While the action runs the dialog stays, so its outcome is seen.
          if (open || busy) return;
          setUnderAction(null);
          setMemberFailed(null);
        }}
      >
        <DialogContent className="sm:max-w-md">
          <DialogHeader>
            <DialogTitle>{underAction ? underAction.displayName || underAction.email : ""}</DialogTitle>
            <DialogDescription>{t("teams.memberActionDescription")}</DialogDescription>
          </DialogHeader>
          <div className="flex flex-col gap-2">
            <Button variant="outline" disabled={busy} onClick={() => void runMemberAction("transfer")}>
              <ShieldCheckIcon />
              {t("teams.transfer")}
            </Button>
            <Button variant="destructive" disabled={busy} onClick={() => void runMemberAction("remove")}>
              <Trash2Icon />
              {t("teams.removeFromTeam")}
            </Button>
            {memberFailed ? (
              <p role="alert" className="text-sm text-destructive">
                {t("teams.memberActionError", { action: actionText(memberFailed) })}
              </p>
            ) : null}
          </div>
        </DialogContent>
      </Dialog>
      <AlertDialog
        open={danger !== null}
        onOpenChange={(open) => {
          if (open || busy) return;
          setDanger(null);
          setDangerFailed(false);
        }}
      >
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>{dangerTitle}</AlertDialogTitle>
            <AlertDialogDescription>
              {danger === "delete" ? t("teams.deleteConfirm") : t("teams.leaveConfirm")}
            </AlertDialogDescription>
          </AlertDialogHeader>
          {dangerFailed ? (
            <p role="alert" className="text-sm text-destructive">
              {t("teams.dangerActionError", { action: dangerTitle })}
            </p>
          ) : null}
          <AlertDialogFooter>
            <AlertDialogCancel disabled={busy}>{t("local.cancel")}</AlertDialogCancel>
            <AlertDialogAction
              variant="destructive"
              disabled={busy}
              onClick={(event) => {
                event.preventDefault();
                void runDanger();
              }}
            >
              {busy ? <LoaderCircleIcon className="animate-spin" /> : null}
              {dangerTitle}
            </AlertDialogAction>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
    </Sheet>
  );
}
