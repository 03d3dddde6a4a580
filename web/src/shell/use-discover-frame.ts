// The discover view's data: the market pages of the current search or
// category and the install from the market.
import { useInfiniteQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useMemo, useState } from "react";
import * as commands from "@/lib/commands";
import { failureReason } from "@/lib/failure-reason";
import type { DiscoverViewProps } from "@/lib/frame-model";
import { marketSkillsQuery, queryKeys } from "@/lib/queries";
import type { InstallTarget, MarketSkill, SkillSummary } from "@/lib/types";
import { useBusy } from "./use-busy";

export interface DiscoverFrameOptions {
  enabled: boolean;
  localSkills: SkillSummary[];
  localList: () => Promise<unknown>;
}

export function useDiscoverFrame({ enabled, localSkills, localList }: DiscoverFrameOptions) {
  const client = useQueryClient();
  const [search, setSearch] = useState("");
  const [category, setCategory] = useState("");
  const [installing, runInstall] = useBusy();
  // Why the last install failed: "network" when the service could not be
  // reached, which clears once the service answers again.
  const [installFailed, setInstallFailed] = useState<false | "network" | "refused">(false);
  const market = useInfiniteQuery({ ...marketSkillsQuery(search, search ? "" : category), enabled });
  const { data, isError, isFetching, isFetchNextPageError, isFetchPreviousPageError, hasNextPage, isFetchingNextPage } =
    market;
  const { fetchNextPage } = market;

  const skills = useMemo(() => {
    const seen = new Set<string>();
    const unique: MarketSkill[] = [];
    for (const page of data?.pages ?? []) {
      for (const skill of page.skills) {
        if (seen.has(skill.externalId)) continue;
        seen.add(skill.externalId);
        unique.push(skill);
      }
    }
    return unique;
  }, [data]);

  const callbacks = useMemo(
    () => ({
      onSearch: (text: string) => {
        setInstallFailed(false);
        const trimmed = text.trim();
        setSearch(trimmed);
        if (trimmed) setCategory("");
      },
      onCategoryChange: (value: string) => {
        setInstallFailed(false);
        setCategory(value);
      },
      onRetryLoadMore: () => void fetchNextPage(),
      onInstall: (skill: MarketSkill, target: InstallTarget) =>
        runInstall(async () => {
          setInstallFailed(false);
          try {
            await commands.installMarketSkill(skill.namespace, skill.slug, target);
            void localList();
          } catch (failure) {
            setInstallFailed(failureReason(failure).network ? "network" : "refused");
          }
        }),
    }),
    [fetchNextPage, runInstall, localList],
  );
  // After a failed further page only Retry asks again, so scrolling cannot
  // send a burst of requests to a failing service.
  const onLoadMore = useCallback(() => {
    if (hasNextPage && !isFetchingNextPage && !isFetchNextPageError) void fetchNextPage();
  }, [hasNextPage, isFetchingNextPage, isFetchNextPageError, fetchNextPage]);

  // The first page failed when the query's last fetch failed and it was not
  // a further page: also a refetch that failed over older pages in the cache.
  // A query that fetches again after such a failure (returning to that
  // search) is loading until it answers.
  const firstPageFailed = isError && !isFetching && !isFetchNextPageError && !isFetchPreviousPageError;
  const loading = !firstPageFailed && (data === undefined || (isError && isFetching));
  const props = useMemo<DiscoverViewProps>(
    () => ({
      skills: firstPageFailed ? [] : skills,
      localSkills,
      category,
      searchActive: search !== "",
      loading,
      busy: installing,
      error: installFailed !== false || firstPageFailed,
      hasNextPage,
      fetchingNextPage: isFetchingNextPage,
      nextPageError: isFetchNextPageError,
      onLoadMore,
      ...callbacks,
    }),
    [
      firstPageFailed,
      skills,
      localSkills,
      category,
      search,
      loading,
      installing,
      installFailed,
      hasNextPage,
      isFetchingNextPage,
      isFetchNextPageError,
      onLoadMore,
      callbacks,
    ],
  );

  // Refresh all asks again for every category's pages of the current search.
  const refresh = useCallback(
    () => client.invalidateQueries({ queryKey: queryKeys.marketSearch(search) }, { throwOnError: true }),
    [client, search],
  );
  // The service answers again: a failure that only said it was unreachable
  // is stale now.
  const clearNetworkError = useCallback(
    () => setInstallFailed((current) => (current === "network" ? false : current)),
    [],
  );
  return { props, refresh, clearNetworkError };
}
