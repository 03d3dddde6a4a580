// The management sheet's members tab: the invitation (for the owner), the
// member list, and the owner's actions on one member.
import { CopyIcon, EllipsisIcon, LoaderCircleIcon, ShieldCheckIcon, Trash2Icon, UserPlusIcon } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { LetterAvatar } from "@/components/letter-avatar";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import { Input } from "@/components/ui/input";
import type { TeamMember, TeamSummary } from "@/lib/types";
import { capField, formatInstant, isSubmitEnter } from "./team-parts";

type MemberAction = "transfer" | "remove";

export interface MembersTabProps {
  team: TeamSummary;
  members: TeamMember[];
  invitationCode: string | null;
  currentUserId: string;
  busy: boolean;
  onInvite: (email: string) => Promise<boolean>;
  onRemoveMember: (userId: string) => Promise<boolean>;
  onTransferOwnership: (userId: string) => Promise<boolean>;
}

/**
 * The tab's state, held by the sheet so that a draft survives a visit to the
 * other tab.
 */
export function useMembersTab(props: MembersTabProps) {
  const { busy } = props;
  const [email, setEmail] = useState("");
  const [inviteFailed, setInviteFailed] = useState(false);
  const [copied, setCopied] = useState(false);
  const [underAction, setUnderAction] = useState<TeamMember | null>(null);
  const [memberFailed, setMemberFailed] = useState<MemberAction | null>(null);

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

  const runMemberAction = async (action: MemberAction) => {
    if (!underAction || busy) return;
    setMemberFailed(null);
    const run = action === "transfer" ? props.onTransferOwnership : props.onRemoveMember;
    if (await run(underAction.userId)) setUnderAction(null);
    else setMemberFailed(action);
  };

  return {
    email,
    setEmail,
    inviteFailed,
    copied,
    underAction,
    setUnderAction,
    memberFailed,
    setMemberFailed,
    invite,
    copy,
    runMemberAction,
  };
}

export type MembersTabState = ReturnType<typeof useMembersTab>;

export function MembersTab({ state, ...props }: MembersTabProps & { state: MembersTabState }) {
  const { t, i18n } = useTranslation();
  const locale = i18n.resolvedLanguage ?? i18n.language;
  const { team, busy } = props;
  const isOwner = team.role === "owner";
  const { email, setEmail, inviteFailed, copied, setUnderAction, setMemberFailed, invite, copy } = state;
  return (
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
                    {member.email} ·{" "}
                    {t("teams.joinedAt", { date: formatInstant(member.joinedAt, locale, { dateStyle: "medium" }) })}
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
  );
}

export function MemberActionDialog({ state, busy }: { state: MembersTabState; busy: boolean }) {
  const { t } = useTranslation();
  const { underAction, setUnderAction, memberFailed, setMemberFailed, runMemberAction } = state;
  const actionText = (action: MemberAction) =>
    action === "transfer" ? t("teams.transfer") : t("teams.removeFromTeam");
  return (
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
  );
}
