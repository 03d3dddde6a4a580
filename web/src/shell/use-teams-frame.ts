// The teams view's data: the user's teams, the selected team's skills and
// members, the invitation code, and every team action.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useMemo, useState } from "react";
import * as commands from "@/lib/commands";
import type { PublishOutcome, TeamsViewProps } from "@/lib/frame-model";
import { queryKeys, teamMembersQuery, teamSkillsQuery, teamsQuery } from "@/lib/queries";
import type { InstallTarget, SkillSummary, TeamsResponse } from "@/lib/types";
import type { Invalidation } from "./invalidation";
import { useBusy } from "./use-busy";

export interface TeamsFrameOptions {
  /** The teams view is shown. */
  enabled: boolean;
  /** The team list is needed elsewhere too (the share dialog). */
  listNeeded: boolean;
  currentUserId: string;
  localSkills: SkillSummary[];
  invalidation: Invalidation;
}

export function useTeamsFrame({ enabled, listNeeded, currentUserId, localSkills, invalidation }: TeamsFrameOptions) {
  const client = useQueryClient();
  const { invalidate, localList, teamLists } = invalidation;
  const [chosenTeamId, setChosenTeamId] = useState<string | null>(null);
  // The code is kept with the team it invites to, so it is never shown for
  // another team, however the selection changed.
  const [invitation, setInvitation] = useState<{ teamId: string; code: string } | null>(null);
  const [busy, runTeam] = useBusy();

  const teams = useQuery({ ...teamsQuery(), enabled: enabled || listNeeded });
  const teamList = useMemo(() => teams.data?.teams ?? [], [teams.data]);
  const selectedTeamId =
    chosenTeamId !== null && teamList.some((team) => team.id === chosenTeamId)
      ? chosenTeamId
      : (teamList[0]?.id ?? null);
  const teamQueriesOn = enabled && selectedTeamId !== null;
  const teamSkills = useQuery({ ...teamSkillsQuery(selectedTeamId ?? ""), enabled: teamQueriesOn });
  const teamMembers = useQuery({ ...teamMembersQuery(selectedTeamId ?? ""), enabled: teamQueriesOn });

  // Team actions: true on success, false on failure; none passes a failure on.
  const teamAction = useCallback(
    (work: (teamId: string) => Promise<void>, needsTeam = true) =>
      async (): Promise<boolean> => {
        if (needsTeam && selectedTeamId === null) return false;
        return runTeam(async () => {
          try {
            await work(selectedTeamId ?? "");
            return true;
          } catch {
            return false;
          }
        });
      },
    [selectedTeamId, runTeam],
  );

  const callbacks = useMemo(() => {
    // A team the user just left or deleted leaves the cache at once: otherwise
    // the next selection could fall on it and request lists the service now
    // refuses, before the refreshed team list arrives.
    const forgetTeam = (teamId: string) => {
      client.setQueryData<TeamsResponse>(queryKeys.teams(), (cached) =>
        cached
          ? { teams: cached.teams.filter((team) => team.id !== teamId), total: Math.max(0, cached.total - 1) }
          : cached,
      );
      client.removeQueries({ queryKey: queryKeys.teamSkills(teamId) });
      client.removeQueries({ queryKey: queryKeys.teamMembers(teamId) });
      setChosenTeamId(null);
      setInvitation(null);
      void invalidate(queryKeys.teams());
    };
    return {
      onSelectTeam: (id: string) => {
        setChosenTeamId(id);
        setInvitation(null);
      },
      onRetry: () => void teamLists(selectedTeamId),
      onCreateTeam: (name: string) =>
        teamAction(async () => {
          const team = await commands.createTeam(name);
          setChosenTeamId(team.id);
          void teamLists(team.id);
        }, false)(),
      onAcceptInvite: (code: string) =>
        teamAction(async () => {
          const accepted = await commands.acceptTeamInvite(code);
          setChosenTeamId(accepted.teamId);
          void teamLists(accepted.teamId);
        }, false)(),
      onInviteMember: (email: string) =>
        teamAction(async (teamId) => {
          setInvitation(null);
          const invite = await commands.inviteTeamMember(teamId, email);
          setInvitation({ teamId, code: invite.code });
        })(),
      onUpdateTeamName: (name: string) =>
        teamAction(async (teamId) => {
          await commands.updateTeamName(teamId, name);
          void teamLists(teamId);
        })(),
      onRemoveMember: (memberId: string) =>
        teamAction(async (teamId) => {
          await commands.removeTeamMember(teamId, memberId);
          void teamLists(teamId);
        })(),
      onTransferOwnership: (userId: string) =>
        teamAction(async (teamId) => {
          await commands.transferTeam(teamId, userId);
          void teamLists(teamId);
        })(),
      onLeaveTeam: teamAction(async (teamId) => {
        await commands.leaveTeam(teamId);
        forgetTeam(teamId);
      }),
      onDeleteTeam: teamAction(async (teamId) => {
        await commands.deleteTeam(teamId);
        forgetTeam(teamId);
      }),
      onInstall: (skillKey: string, target: InstallTarget) =>
        teamAction(async (teamId) => {
          await commands.installTeamSkill(teamId, skillKey, target);
          void localList();
        })(),
      onDeleteSkill: (skillKey: string) =>
        teamAction(async (teamId) => {
          await commands.deleteTeamSkill(teamId, skillKey);
          void teamLists(teamId);
        })(),
      onPublish: async (paths: string[]): Promise<PublishOutcome> => {
        const teamId = selectedTeamId;
        if (teamId === null) {
          return { publishedPaths: [], failed: paths.map((path) => ({ path, error: "no team is selected" })) };
        }
        return runTeam(async () => {
          const outcome: PublishOutcome = { publishedPaths: [], failed: [] };
          for (const path of paths) {
            try {
              await commands.publishTeamSkill(teamId, path);
              outcome.publishedPaths.push(path);
            } catch (error) {
              outcome.failed.push({ path, error });
            }
          }
          if (outcome.publishedPaths.length > 0) void teamLists(teamId).catch(() => {});
          return outcome;
        });
      },
    };
  }, [client, invalidate, localList, teamLists, teamAction, runTeam, selectedTeamId]);

  const invitationCode = invitation !== null && invitation.teamId === selectedTeamId ? invitation.code : null;
  const loading =
    teams.data === undefined ||
    (selectedTeamId !== null && (teamSkills.data === undefined || teamMembers.data === undefined));
  const error = teams.isError || (selectedTeamId !== null && (teamSkills.isError || teamMembers.isError));
  const skills = teamSkills.data?.skills;
  const members = teamMembers.data?.members;
  const props = useMemo<TeamsViewProps>(
    () => ({
      teams: teamList,
      selectedTeamId,
      teamSkills: skills ?? [],
      teamMembers: members ?? [],
      invitationCode,
      localSkills,
      currentUserId,
      loading,
      busy,
      error,
      ...callbacks,
    }),
    [
      teamList,
      selectedTeamId,
      skills,
      members,
      invitationCode,
      localSkills,
      currentUserId,
      loading,
      busy,
      error,
      callbacks,
    ],
  );

  const refresh = useCallback(() => teamLists(selectedTeamId), [teamLists, selectedTeamId]);
  return {
    props,
    refresh,
    /** The team list with its state, for the share dialog. */
    list: {
      teams: teamList,
      loading: teams.data === undefined && teams.isFetching,
      error: teams.isError,
      refetch: teams.refetch,
    },
    selectTeam: setChosenTeamId,
  };
}
