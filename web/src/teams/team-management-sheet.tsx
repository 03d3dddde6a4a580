import { Tabs } from "radix-ui";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Sheet, SheetContent, SheetDescription, SheetHeader, SheetTitle } from "@/components/ui/sheet";
import type { TeamMember, TeamSummary } from "@/lib/types";
import { MemberActionDialog, MembersTab, useMembersTab } from "./team-members-tab";
import { DangerDialog, SettingsTab, useSettingsTab } from "./team-settings-tab";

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

/** Members, invitations, ownership, the team's name, leaving and deleting. */
export function TeamManagementSheet(props: TeamManagementSheetProps) {
  const { t } = useTranslation();
  const { team, busy } = props;
  const [tab, setTab] = useState<"members" | "settings">("members");
  const membersProps = {
    team,
    members: props.members,
    invitationCode: props.invitationCode,
    currentUserId: props.currentUserId,
    busy,
    onInvite: props.onInvite,
    onRemoveMember: props.onRemoveMember,
    onTransferOwnership: props.onTransferOwnership,
  };
  const settingsProps = {
    team,
    busy,
    onUpdateTeamName: props.onUpdateTeamName,
    onLeaveTeam: props.onLeaveTeam,
    onDeleteTeam: props.onDeleteTeam,
    onDone: () => props.onOpenChange(false),
    onCreateTeam: props.onCreateTeam,
    onJoinTeam: props.onJoinTeam,
  };
  const members = useMembersTab(membersProps);
  const settings = useSettingsTab(settingsProps);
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
          {/* The list sits flush under the header, so each tab draws its
              focus ring inside itself, where nothing cuts it off. */}
          <Tabs.List aria-label={t("teams.manage")} className="flex gap-5 border-b px-6">
            {(["members", "settings"] as const).map((entry) => (
              <Tabs.Trigger
                key={entry}
                value={entry}
                className="-mx-1 -mb-px rounded-sm border-b-2 border-transparent px-1 py-3 text-sm font-medium text-muted-foreground outline-none hover:text-foreground focus-visible:ring-[3px] focus-visible:ring-ring/50 focus-visible:ring-inset data-[state=active]:border-primary data-[state=active]:text-foreground"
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
              <MembersTab state={members} {...membersProps} />
            ) : (
              <SettingsTab state={settings} {...settingsProps} />
            )}
          </Tabs.Content>
        </Tabs.Root>
      </SheetContent>
      <MemberActionDialog state={members} busy={busy} />
      <DangerDialog state={settings} busy={busy} />
    </Sheet>
  );
}
