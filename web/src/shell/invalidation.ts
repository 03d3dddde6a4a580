import { useQueryClient, type QueryKey } from "@tanstack/react-query";
import { useCallback, useMemo } from "react";
import { queryKeys } from "@/lib/queries";

/** The groups of cached lists an action marks stale. */
export function useInvalidation() {
  const client = useQueryClient();
  const invalidate = useCallback(
    (queryKey: QueryKey, exact = true) => client.invalidateQueries({ queryKey, exact }),
    [client],
  );
  const localList = useCallback(() => invalidate(queryKeys.localSkills()), [invalidate]);
  const teamLists = useCallback(
    (teamId: string | null) =>
      Promise.all([
        invalidate(queryKeys.teams()),
        ...(teamId ? [invalidate(queryKeys.teamSkills(teamId)), invalidate(queryKeys.teamMembers(teamId))] : []),
      ]),
    [invalidate],
  );
  return useMemo(() => ({ invalidate, localList, teamLists }), [invalidate, localList, teamLists]);
}

export type Invalidation = ReturnType<typeof useInvalidation>;
