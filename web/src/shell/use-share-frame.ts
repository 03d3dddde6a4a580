// The share-to-team dialog's data: the skill being shared and the team list.
import { useQueryClient } from "@tanstack/react-query";
import { useMemo } from "react";
import * as commands from "@/lib/commands";
import type { ShareToTeamDialogProps } from "@/lib/frame-model";
import { queryKeys } from "@/lib/queries";
import type { SkillSummary, TeamSummary, TeamsResponse } from "@/lib/types";
import type { Invalidation } from "./invalidation";

export interface ShareFrameOptions {
  skill: SkillSummary | null;
  onClose: () => void;
  list: { teams: TeamSummary[]; loading: boolean; error: boolean; refetch: () => Promise<unknown> };
  /** Selects a team the dialog created, so the teams view shows it next. */
  selectTeam: (teamId: string) => void;
  invalidation: Invalidation;
}

export function useShareFrame({ skill, onClose, list, selectTeam, invalidation }: ShareFrameOptions) {
  const client = useQueryClient();
  const { invalidate } = invalidation;
  const { teams, loading, error, refetch } = list;
  const callbacks = useMemo(
    () => ({
      onCreateTeam: async (name: string): Promise<TeamSummary> => {
        const team = await commands.createTeam(name);
        selectTeam(team.id);
        client.setQueryData<TeamsResponse>(queryKeys.teams(), (cached) => {
          if (!cached) return { teams: [team], total: 1 };
          const known = cached.teams.some((entry) => entry.id === team.id);
          return {
            teams: [team, ...cached.teams.filter((entry) => entry.id !== team.id)],
            total: known ? cached.total : cached.total + 1,
          };
        });
        return team;
      },
      onShare: async (teamId: string, path: string) => {
        await commands.publishTeamSkill(teamId, path);
        void invalidate(queryKeys.teams());
        void invalidate(queryKeys.teamSkills(teamId));
      },
      onRetry: () => void refetch(),
      onOpenChange: (open: boolean) => {
        if (!open) onClose();
      },
    }),
    [client, selectTeam, invalidate, refetch, onClose],
  );
  return useMemo<ShareToTeamDialogProps>(
    () => ({ open: skill !== null, skill, teams, loading, loadError: error, ...callbacks }),
    [skill, teams, loading, error, callbacks],
  );
}
