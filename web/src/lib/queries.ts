// Query cache settings shared by every view: client defaults, freshness
// classes, the market categories, the cache keys and the query options.
import { focusManager, infiniteQueryOptions, QueryClient, queryOptions } from "@tanstack/react-query";
import {
  detectAgents,
  listMarketSkills,
  listSyncedSkills,
  listTeamMembers,
  listTeamSkills,
  listTeams,
  serverStatus,
} from "./commands";
import type { MarketResponse } from "./types";

export const staleTimes = {
  localSkills: Number.POSITIVE_INFINITY,
  serverStatus: 15_000,
  remoteLists: 30_000,
  discovery: 300_000,
} as const;

export const MARKET_PAGE_SIZE = 50;

export interface MarketCategory {
  /** Sent as `category`; the empty value means no category. */
  value: string;
  /** Catalogue key below `discover.categories.`. */
  key: string;
}

export const marketCategories = [
  { value: "", key: "all" },
  { value: "Research", key: "research" },
  { value: "Coding", key: "coding" },
  { value: "Writing", key: "writing" },
  { value: "Data & Analytics", key: "dataAnalytics" },
  { value: "Design", key: "design" },
  { value: "Planning", key: "planning" },
  { value: "Communication", key: "communication" },
  { value: "Productivity", key: "productivity" },
  { value: "DevOps", key: "devops" },
  { value: "AI & ML", key: "aiMl" },
  { value: "Security", key: "security" },
  { value: "Business", key: "business" },
] as const satisfies readonly MarketCategory[];

export const queryKeys = {
  localSkills: () => ["local-skills"] as const,
  serverStatus: () => ["server-status"] as const,
  syncedSkills: () => ["synced-skills"] as const,
  /** Every category's pages of one search. */
  marketSearch: (search: string) => ["market-skills", search] as const,
  marketSkills: (search: string, category: string) => ["market-skills", search, category] as const,
  detectedAgents: () => ["detected-agents"] as const,
  teams: () => ["teams"] as const,
  teamSkills: (teamId: string) => ["team-skills", teamId] as const,
  teamMembers: (teamId: string) => ["team-members", teamId] as const,
};

/** The page after `page` while there is one; none after the last page. */
export function nextMarketPageParam(page: Pick<MarketResponse, "page" | "totalPages">): number | undefined {
  return page.page < page.totalPages ? page.page + 1 : undefined;
}

// The query library counts the window as refocused only when the page's
// visibility changes. A desktop window that the user switches back to stays
// visible all along, so its focus event counts as well. Replacing the
// listener removes the one set before, so this may run once per client.
function listenForWindowFocus(): void {
  focusManager.setEventListener((handleFocus) => {
    const onChange = () => handleFocus();
    window.addEventListener("visibilitychange", onChange, false);
    window.addEventListener("focus", onChange, false);
    return () => {
      window.removeEventListener("visibilitychange", onChange);
      window.removeEventListener("focus", onChange);
    };
  });
}

export function createQueryClient(): QueryClient {
  listenForWindowFocus();
  return new QueryClient({
    defaultOptions: {
      queries: { refetchOnWindowFocus: true, retry: 1 },
      mutations: { retry: false },
    },
  });
}

// Option factories; the application frame decides when each is enabled.

export const serverStatusQuery = () =>
  queryOptions({
    queryKey: queryKeys.serverStatus(),
    queryFn: () => serverStatus(),
    staleTime: staleTimes.serverStatus,
    // While the service cannot be reached, ask again every stale period, so
    // the interface notices on its own when the service is back.
    refetchInterval: (query) => (query.state.status === "error" ? staleTimes.serverStatus : false),
  });

export const syncedSkillsQuery = () =>
  queryOptions({
    queryKey: queryKeys.syncedSkills(),
    queryFn: () => listSyncedSkills(),
    staleTime: staleTimes.remoteLists,
    placeholderData: (previous) => previous,
  });

export const marketSkillsQuery = (search: string, category: string) =>
  infiniteQueryOptions({
    queryKey: queryKeys.marketSkills(search, category),
    queryFn: ({ pageParam }) => listMarketSkills(search, category || undefined, pageParam, MARKET_PAGE_SIZE),
    initialPageParam: 1,
    getNextPageParam: nextMarketPageParam,
    staleTime: staleTimes.discovery,
  });

export const detectedAgentsQuery = () =>
  queryOptions({
    queryKey: queryKeys.detectedAgents(),
    queryFn: () => detectAgents(),
    staleTime: staleTimes.discovery,
  });

export const teamsQuery = () =>
  queryOptions({
    queryKey: queryKeys.teams(),
    queryFn: () => listTeams(),
    staleTime: staleTimes.remoteLists,
    placeholderData: (previous) => previous,
  });

export const teamSkillsQuery = (teamId: string) =>
  queryOptions({
    queryKey: queryKeys.teamSkills(teamId),
    queryFn: () => listTeamSkills(teamId),
    staleTime: staleTimes.remoteLists,
  });

export const teamMembersQuery = (teamId: string) =>
  queryOptions({
    queryKey: queryKeys.teamMembers(teamId),
    queryFn: () => listTeamMembers(teamId),
    staleTime: staleTimes.remoteLists,
  });
