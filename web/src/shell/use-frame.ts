// The application frame's data layer: every query of the cache, every action
// that changes data, and the frame state the views read. The views receive
// data, flags and callbacks from here and never call a command themselves.
import { useInfiniteQuery, useQuery, useQueryClient, type QueryKey } from "@tanstack/react-query";
import { useCallback, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import * as commands from "@/lib/commands";
import {
  detectedAgentsQuery,
  marketSkillsQuery,
  queryKeys,
  serverStatusQuery,
  syncedSkillsQuery,
  teamMembersQuery,
  teamSkillsQuery,
  teamsQuery,
} from "@/lib/queries";
import { localSkillsQuery, scanForLibrary } from "@/library/library-queries";
import type {
  AgentId,
  BatchTransferResult,
  InstallTarget,
  MarketSkill,
  SkillSummary,
  TeamSummary,
  TeamsResponse,
} from "@/lib/types";
import { useUpdate } from "@/update/update-context";
import {
  agentAvailable,
  errorText,
  type CloudError,
  type CloudState,
  type DiscoverViewProps,
  type LibraryViewProps,
  type LocalError,
  type OpenWithRequest,
  type PublishOutcome,
  type ShareToTeamDialogProps,
  type TeamsViewProps,
  type ViewId,
} from "@/lib/frame-model";

/**
 * A busy flag that counts its holders, so that the end of one of two
 * overlapping actions does not clear it while the other still runs.
 */
function useCounter() {
  const [count, setCount] = useState(0);
  const run = useCallback(async <T>(work: () => Promise<T>): Promise<T> => {
    setCount((value) => value + 1);
    try {
      return await work();
    } finally {
      setCount((value) => value - 1);
    }
  }, []);
  return [count > 0, run] as const;
}

/** Paths with the number of uploads that currently hold each of them. */
type PathCounts = ReadonlyMap<string, number>;

function addPaths(counts: PathCounts, paths: readonly string[], delta: 1 | -1): PathCounts {
  const next = new Map(counts);
  for (const path of paths) {
    const value = (next.get(path) ?? 0) + delta;
    if (value > 0) next.set(path, value);
    else next.delete(path);
  }
  return next;
}

export interface FrameOptions {
  currentUserId: string;
}

export function useFrame({ currentUserId }: FrameOptions) {
  const client = useQueryClient();
  const { i18n } = useTranslation();
  const { checkNow } = useUpdate();

  const [view, setView] = useState<ViewId>("discover");
  const [syncing, setSyncing] = useState<PathCounts>(new Map());
  const [cloudError, setCloudError] = useState<"syncFailed" | null>(null);
  const [chosenTeamId, setChosenTeamId] = useState<string | null>(null);
  // The code is kept with the team it invites to, so it is never shown for
  // another team, however the selection changed.
  const [invitation, setInvitation] = useState<{ teamId: string; code: string } | null>(null);
  const [teamBusy, runTeam] = useCounter();
  const [shareSkill, setShareSkill] = useState<SkillSummary | null>(null);
  const [marketSearch, setMarketSearch] = useState("");
  const [marketCategory, setMarketCategory] = useState("");
  const [marketInstalling, runMarketInstall] = useCounter();
  const [marketInstallFailed, setMarketInstallFailed] = useState(false);
  const [localWork, runLocalWork] = useCounter();
  const [openWith, setOpenWith] = useState<OpenWithRequest | null>(null);
  const [openWithBusy, setOpenWithBusy] = useState(false);
  const [openWithError, setOpenWithError] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const [refreshFailed, setRefreshFailed] = useState(false);

  // Queries, enabled by the view that needs them.
  const local = useQuery(localSkillsQuery());
  const status = useQuery(serverStatusQuery());
  const synced = useQuery({ ...syncedSkillsQuery(), enabled: view === "library" });
  const marketCategorySent = marketSearch ? "" : marketCategory;
  const market = useInfiniteQuery({
    ...marketSkillsQuery(marketSearch, marketCategorySent),
    enabled: view === "discover",
  });
  const agents = useQuery({ ...detectedAgentsQuery(), enabled: view === "library" });
  const teams = useQuery({ ...teamsQuery(), enabled: view === "teams" || shareSkill !== null });
  const teamList = useMemo(() => teams.data?.teams ?? [], [teams.data]);
  const selectedTeamId =
    chosenTeamId !== null && teamList.some((team) => team.id === chosenTeamId)
      ? chosenTeamId
      : (teamList[0]?.id ?? null);
  const teamQueriesOn = view === "teams" && selectedTeamId !== null;
  const teamSkills = useQuery({ ...teamSkillsQuery(selectedTeamId ?? ""), enabled: teamQueriesOn });
  const teamMembers = useQuery({ ...teamMembersQuery(selectedTeamId ?? ""), enabled: teamQueriesOn });

  // Derived values.
  const scan = local.data ?? null;
  const total = scan?.skills.length ?? 0;
  const locations = scan?.roots.filter((root) => root.exists).length ?? 0;
  const localError: LocalError = local.isError
    ? errorText(local.error).includes(commands.DESKTOP_ONLY)
      ? "desktopOnly"
      : "scanFailed"
    : refreshFailed
      ? "scanFailed"
      : null;
  const cloudState: CloudState = status.isError ? "offline" : status.data === undefined ? "checking" : "online";
  const shownCloudError: CloudError = cloudError ?? (status.isError || synced.isError ? "unavailable" : null);
  // A first scan that failed is an error, not a scan still loading.
  const localLoading = local.data === undefined && !local.isError;
  const busy = refreshing || localWork || local.isFetching || status.isFetching;
  const syncingPaths = useMemo(() => new Set(syncing.keys()), [syncing]);
  const marketSkills = useMemo(() => {
    const seen = new Set<string>();
    const skills: MarketSkill[] = [];
    for (const page of market.data?.pages ?? []) {
      for (const skill of page.skills) {
        if (seen.has(skill.externalId)) continue;
        seen.add(skill.externalId);
        skills.push(skill);
      }
    }
    return skills;
  }, [market.data]);

  // Invalidation groups.
  const invalidate = useCallback(
    (queryKey: QueryKey, exact = true) => client.invalidateQueries({ queryKey, exact }),
    [client],
  );
  const localList = useCallback(() => invalidate(queryKeys.localSkills()), [invalidate]);
  const cloudLists = useCallback(() => {
    setCloudError(null);
    return Promise.all([invalidate(queryKeys.serverStatus()), invalidate(queryKeys.syncedSkills())]);
  }, [invalidate]);
  const teamLists = useCallback(
    (teamId: string | null) =>
      Promise.all([
        invalidate(queryKeys.teams()),
        ...(teamId ? [invalidate(queryKeys.teamSkills(teamId)), invalidate(queryKeys.teamMembers(teamId))] : []),
      ]),
    [invalidate],
  );

  // Refresh all. The forced scan's answer replaces the cached list unless a
  // scan that started after it has already stored a newer one, and an older
  // refetch still in flight is cancelled first so it cannot overwrite it.
  const refreshAll = useCallback(async () => {
    setRefreshing(true);
    setRefreshFailed(false);
    setCloudError(null);
    const refetch = { throwOnError: true } as const;
    const others: Promise<unknown>[] = [client.invalidateQueries({ queryKey: queryKeys.serverStatus() }, refetch)];
    if (view === "library") {
      others.push(client.invalidateQueries({ queryKey: queryKeys.syncedSkills() }, refetch));
      others.push(client.invalidateQueries({ queryKey: queryKeys.detectedAgents() }, refetch));
    } else if (view === "discover") {
      others.push(client.invalidateQueries({ queryKey: ["market-skills", marketSearch] }, refetch));
    } else if (view === "teams") {
      others.push(teamLists(selectedTeamId));
    }
    const key = queryKeys.localSkills();
    const scanned = (async () => {
      await client.cancelQueries({ queryKey: key, exact: true });
      const startedAt = Date.now();
      const result = await scanForLibrary(true);
      const stored = client.getQueryState(key);
      if (!stored || stored.dataUpdatedAt <= startedAt) client.setQueryData(key, result);
    })();
    const [scanOutcome] = await Promise.allSettled([scanned, checkNow(), ...others]);
    // Only the scan decides the scan error: an unreachable server already
    // shows as offline or unavailable, and must not read as a failed scan.
    if (scanOutcome.status === "rejected") setRefreshFailed(true);
    setRefreshing(false);
  }, [client, view, marketSearch, teamLists, selectedTeamId, checkNow]);

  const changeLanguage = useCallback(() => {
    void i18n.changeLanguage(i18n.resolvedLanguage === "zh-CN" ? "en-US" : "zh-CN");
  }, [i18n]);

  // Library actions.
  const holdPaths = useCallback(async <T>(paths: string[], work: () => Promise<T>): Promise<T> => {
    setSyncing((counts) => addPaths(counts, paths, 1));
    try {
      return await work();
    } finally {
      setSyncing((counts) => addPaths(counts, paths, -1));
    }
  }, []);

  const detected = agents.data;
  const openWithAgent = useCallback(
    async (agentId: AgentId, path: string) => {
      setOpenWithError(false);
      try {
        const agent = detected?.find((candidate) => candidate.id === agentId);
        if (!agent || !agentAvailable(agent)) throw new Error("agent unavailable");
        if (!agent.capabilities.installSkill) {
          await commands.openSkillWithAgent(agentId, path, false, false);
          return;
        }
        const plan = await commands.planSkillOpenWithAgent(agentId, path);
        if (plan.action === "ready") {
          await commands.openSkillWithAgent(agentId, path, false, false);
          return;
        }
        setOpenWith({ agent: agentId, path, plan });
      } catch {
        setOpenWith({ agent: agentId, path, plan: null });
        setOpenWithError(true);
      }
    },
    [detected],
  );

  const confirmOpenWith = useCallback(async () => {
    const request = openWith;
    if (!request?.plan) return;
    setOpenWithBusy(true);
    setOpenWithError(false);
    try {
      await commands.openSkillWithAgent(request.agent, request.path, true, request.plan.action === "replace");
      setOpenWith(null);
      void localList();
    } catch {
      setOpenWithError(true);
    } finally {
      setOpenWithBusy(false);
    }
  }, [openWith, localList]);

  const libraryCallbacks = useMemo(
    () => ({
      onToggleSync: (skill: SkillSummary, enabled: boolean) =>
        holdPaths([skill.path], async () => {
          try {
            await commands.setSkillSync(skill.path, enabled);
            void invalidate(queryKeys.syncedSkills());
            setCloudError(null);
          } catch {
            setCloudError("syncFailed");
          }
        }),
      onUploadLocalSkills: (paths: string[]) =>
        holdPaths(paths, async (): Promise<BatchTransferResult> => {
          try {
            const result = await commands.uploadLocalSkills(paths);
            void cloudLists();
            setCloudError(result.failed.length > 0 ? "syncFailed" : null);
            return result;
          } catch {
            setCloudError("syncFailed");
            return { completed: 0, failed: paths.map((skill) => ({ skill, message: "upload failed" })) };
          }
        }),
      onDownloadAllCloud: (target: InstallTarget) =>
        runLocalWork(async () => {
          try {
            const result = await commands.downloadCloudSkills(target);
            void localList();
            setCloudError(result.failed.length > 0 ? "syncFailed" : null);
          } catch {
            setCloudError("syncFailed");
          }
        }),
      onDownloadCloudSkill: async (skillKey: string, target: InstallTarget) => {
        try {
          await commands.downloadCloudSkill(skillKey, target);
        } catch (error) {
          setCloudError("syncFailed");
          throw error;
        }
        void localList();
        setCloudError(null);
      },
      onReadLocal: (path: string) => commands.readLocalSkill(path),
      onUpdateLocal: (path: string, content: string) =>
        runLocalWork(async () => {
          await commands.updateLocalSkill(path, content);
          void localList();
        }),
      onTrashLocal: (path: string) =>
        runLocalWork(async () => {
          await commands.trashLocalSkill(path);
          void localList();
        }),
      onTrashLocalSkills: (paths: string[]) =>
        runLocalWork(async () => {
          const result = await commands.trashLocalSkills(paths);
          void localList();
          return result;
        }),
      onOpenFolder: async (folderPath: string) => {
        await commands.openLocalFolder(folderPath);
      },
      onInstallAgent: async (agent: AgentId) => {
        await commands.openAgentInstallPage(agent);
      },
      onOpenWithAgent: openWithAgent,
      onShareToTeam: (skill: SkillSummary) => setShareSkill(skill),
      onRetry: () => void refreshAll(),
    }),
    [holdPaths, invalidate, cloudLists, runLocalWork, localList, openWithAgent, refreshAll],
  );

  const library: LibraryViewProps = {
    scan,
    total,
    locations,
    loading: localLoading,
    error: localError,
    cloudState,
    cloudError: shownCloudError,
    syncedSkills: synced.data?.skills ?? [],
    syncingPaths,
    agents: detected ?? [],
    ...libraryCallbacks,
  };

  // Discover actions.
  // The first page failed when the query's last fetch failed and it was not
  // a further page: also a refetch that failed over older pages in the cache.
  // A query that fetches again after such a failure (returning to that
  // search) is loading until it answers.
  const marketFirstPageFailed =
    market.isError && !market.isFetching && !market.isFetchNextPageError && !market.isFetchPreviousPageError;
  const discover: DiscoverViewProps = {
    skills: marketFirstPageFailed ? [] : marketSkills,
    localSkills: scan?.skills ?? [],
    category: marketCategory,
    searchActive: marketSearch !== "",
    loading: !marketFirstPageFailed && (market.data === undefined || (market.isError && market.isFetching)),
    busy: marketInstalling,
    error: marketInstallFailed || marketFirstPageFailed,
    hasNextPage: market.hasNextPage,
    fetchingNextPage: market.isFetchingNextPage,
    nextPageError: market.isFetchNextPageError,
    onSearch: (text: string) => {
      setMarketInstallFailed(false);
      const trimmed = text.trim();
      setMarketSearch(trimmed);
      if (trimmed) setMarketCategory("");
    },
    onCategoryChange: (value: string) => {
      setMarketInstallFailed(false);
      setMarketCategory(value);
    },
    onLoadMore: () => {
      // After a failed further page only Retry asks again, so scrolling cannot
      // send a burst of requests to a failing service.
      if (market.hasNextPage && !market.isFetchingNextPage && !market.isFetchNextPageError) {
        void market.fetchNextPage();
      }
    },
    onRetryLoadMore: () => void market.fetchNextPage(),
    onInstall: (skill: MarketSkill, target: InstallTarget) =>
      runMarketInstall(async () => {
        setMarketInstallFailed(false);
        try {
          await commands.installMarketSkill(skill.namespace, skill.slug, target);
          void localList();
        } catch {
          setMarketInstallFailed(true);
        }
      }),
  };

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

  const teamsProps: TeamsViewProps = {
    teams: teamList,
    selectedTeamId,
    teamSkills: teamSkills.data?.skills ?? [],
    teamMembers: teamMembers.data?.members ?? [],
    invitationCode: invitation !== null && invitation.teamId === selectedTeamId ? invitation.code : null,
    localSkills: scan?.skills ?? [],
    currentUserId,
    loading:
      teams.data === undefined ||
      (selectedTeamId !== null && (teamSkills.data === undefined || teamMembers.data === undefined)),
    busy: teamBusy,
    error: teams.isError || (selectedTeamId !== null && (teamSkills.isError || teamMembers.isError)),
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
      if (teamId === null) return { publishedPaths: [], failedPaths: [...paths] };
      return runTeam(async () => {
        const outcome: PublishOutcome = { publishedPaths: [], failedPaths: [] };
        for (const path of paths) {
          try {
            await commands.publishTeamSkill(teamId, path);
            outcome.publishedPaths.push(path);
          } catch {
            outcome.failedPaths.push(path);
          }
        }
        if (outcome.publishedPaths.length > 0) void teamLists(teamId).catch(() => {});
        return outcome;
      });
    },
  };

  const share: ShareToTeamDialogProps = {
    open: shareSkill !== null,
    skill: shareSkill,
    teams: teamList,
    loading: teams.data === undefined && teams.isFetching,
    loadError: teams.isError,
    onCreateTeam: async (name: string): Promise<TeamSummary> => {
      const team = await commands.createTeam(name);
      setChosenTeamId(team.id);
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
    onRetry: () => void teams.refetch(),
    onOpenChange: (open: boolean) => {
      if (!open) setShareSkill(null);
    },
  };

  const agentName = openWith
    ? (detected?.find((agent) => agent.id === openWith.agent)?.name ?? openWith.agent ?? "Agent")
    : "Agent";

  return {
    view,
    setView,
    busy,
    localError,
    cloudState,
    total,
    localLoading,
    refreshAll,
    changeLanguage,
    library,
    discover,
    teams: teamsProps,
    share,
    openWith: {
      open: openWith !== null,
      plan: openWith?.plan ?? null,
      agentName,
      busy: openWithBusy,
      error: openWithError,
      onOpenChange: (open: boolean) => {
        if (open) return;
        setOpenWith(null);
        setOpenWithError(false);
      },
      onConfirm: () => void confirmOpenWith(),
    },
  };
}
