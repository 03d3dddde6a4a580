// Query cache settings shared by every view: client defaults, freshness
// classes, the market categories, the cache keys and the query options.
import {
  focusManager,
  infiniteQueryOptions,
  QueryClient,
  queryOptions,
  type Query,
  type QueryCache,
} from "@tanstack/react-query";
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

/**
 * Market searches kept in the cache besides those on screen. Every search
 * text and category has an entry of its own, holding every page scrolled
 * through; a session of searching would otherwise keep one per text typed
 * for as long as the cache's collection delay. The searches left most
 * recently are kept, so going back to one of them shows it at once.
 */
export const KEPT_MARKET_SEARCHES = 6;

// Drops the market searches beyond the kept ones, the longest unused first,
// whenever one enters the cache or leaves the screen.
function keepRecentMarketSearches(cache: QueryCache): void {
  const lastUsed = new Map<string, number>();
  let clock = 0;
  const isMarket = (query: Query) => query.queryKey[0] === queryKeys.marketSearch("")[0];
  const evict = (entering: Query | null) => {
    const unused = cache
      .findAll({ predicate: (other) => other !== entering && isMarket(other) && !other.isActive() })
      .sort((a, b) => (lastUsed.get(b.queryHash) ?? 0) - (lastUsed.get(a.queryHash) ?? 0));
    for (const old of unused.slice(KEPT_MARKET_SEARCHES)) cache.remove(old);
  };
  cache.subscribe((event) => {
    const query = event.query;
    if (!isMarket(query)) return;
    switch (event.type) {
      case "removed":
        lastUsed.delete(query.queryHash);
        break;
      case "added":
        // A new entry is not on screen yet: its observer comes next.
        lastUsed.set(query.queryHash, ++clock);
        evict(query);
        break;
      case "observerAdded":
        lastUsed.set(query.queryHash, ++clock);
        break;
      case "observerRemoved":
        lastUsed.set(query.queryHash, ++clock);
        evict(null);
        break;
      default:
        break;
    }
  });
}

export function createQueryClient(): QueryClient {
  listenForWindowFocus();
  const client = new QueryClient({
    defaultOptions: {
      queries: { refetchOnWindowFocus: true, retry: 1 },
      mutations: { retry: false },
    },
  });
  keepRecentMarketSearches(client.getQueryCache());
  return client;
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
