// The application frame's data layer: the shown view, refresh all, and the
// per-view hooks that hold every query and action. The views receive data,
// flags and callbacks from here and never call a command themselves; each
// view's props keep their identity until something they hold changes.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import * as commands from "@/lib/commands";
import { failureReason } from "@/lib/failure-reason";
import { errorText, type CloudState, type LocalError, type ViewId } from "@/lib/frame-model";
import { queryKeys, serverStatusQuery } from "@/lib/queries";
import type { SkillSummary } from "@/lib/types";
import { localSkillsQuery, scanForLibrary } from "@/library/library-queries";
import { useUpdate } from "@/update/update-context";
import { useInvalidation } from "./invalidation";
import { useDiscoverFrame } from "./use-discover-frame";
import { refreshLibraryLists, useLibraryFrame } from "./use-library-frame";
import { useOpenWithFrame } from "./use-open-with-frame";
import { useShareFrame } from "./use-share-frame";
import { useTeamsFrame } from "./use-teams-frame";

const NO_SKILLS: SkillSummary[] = [];

export interface FrameOptions {
  currentUserId: string;
}

export function useFrame({ currentUserId }: FrameOptions) {
  const client = useQueryClient();
  const { i18n } = useTranslation();
  const { checkNow } = useUpdate();
  const invalidation = useInvalidation();

  const [view, setView] = useState<ViewId>("discover");
  const [syncError, setSyncErrorState] = useState<"syncFailed" | null>(null);
  // Whether the sync failure only said that the service was unreachable.
  const syncErrorNetwork = useRef(false);
  const setSyncError = useCallback((value: "syncFailed" | null, network = false) => {
    syncErrorNetwork.current = value !== null && network;
    setSyncErrorState(value);
  }, []);
  const [shareSkill, setShareSkill] = useState<SkillSummary | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const [refreshFailed, setRefreshFailed] = useState(false);

  const local = useQuery(localSkillsQuery());
  const status = useQuery(serverStatusQuery());
  const scan = local.data ?? null;
  const localSkills = scan?.skills ?? NO_SKILLS;
  const localError: LocalError = local.isError
    ? errorText(local.error).includes(commands.DESKTOP_ONLY)
      ? "desktopOnly"
      : "scanFailed"
    : refreshFailed
      ? "scanFailed"
      : null;
  const cloudState: CloudState = status.isError ? "offline" : status.data === undefined ? "checking" : "online";
  // A first scan that failed is an error, not a scan still loading.
  const localLoading = local.data === undefined && !local.isError;

  const discover = useDiscoverFrame({
    enabled: view === "discover",
    localSkills,
    localList: invalidation.localList,
  });
  const teams = useTeamsFrame({
    enabled: view === "teams",
    listNeeded: shareSkill !== null,
    currentUserId,
    localSkills,
    invalidation,
  });
  const closeShare = useCallback(() => setShareSkill(null), []);
  const share = useShareFrame({
    skill: shareSkill,
    onClose: closeShare,
    list: teams.list,
    selectTeam: teams.selectTeam,
    invalidation,
  });
  const openWith = useOpenWithFrame({ enabled: view === "library", localList: invalidation.localList });

  // Any command that cannot reach the service makes the frame ask for the
  // server's status again, so the status pill agrees with the view that
  // failed; a command that finds its skill gone rescans, so the list stops
  // showing it. The status command itself is left out: its failure already
  // is the status.
  const checkServer = useCallback(() => {
    const key = queryKeys.serverStatus();
    if (client.getQueryState(key)?.fetchStatus === "fetching") return;
    void client.invalidateQueries({ queryKey: key, exact: true });
  }, [client]);
  const { localList } = invalidation;
  useEffect(() => {
    commands.setCommandFailureListener((command, error) => {
      const reason = failureReason(error);
      if (reason.network && command !== "server_status") checkServer();
      if (reason.skillMissing) void localList();
    });
    return () => commands.setCommandFailureListener(null);
  }, [checkServer, localList]);

  // Once the service answers again after a failure, the errors that only
  // said it was unreachable are stale: the failed lists are asked again and
  // the failed install and sync notices go.
  const serverFailed = useRef(false);
  const clearDiscoverNetworkError = discover.clearNetworkError;
  useEffect(() => {
    if (status.isError) {
      serverFailed.current = true;
      return;
    }
    if (!status.isSuccess || !serverFailed.current) return;
    serverFailed.current = false;
    clearDiscoverNetworkError();
    if (syncErrorNetwork.current) setSyncError(null);
    void client.invalidateQueries({
      predicate: (query) => query.state.status === "error" && query.queryKey[0] !== queryKeys.localSkills()[0],
    });
  }, [status.isError, status.isSuccess, client, clearDiscoverNetworkError, setSyncError]);

  // Refresh all. The forced scan's answer replaces the cached list unless a
  // scan that started after it has already stored a newer one, and an older
  // refetch still in flight is cancelled first so it cannot overwrite it.
  const refreshDiscover = discover.refresh;
  const refreshTeams = teams.refresh;
  const refreshAll = useCallback(async () => {
    setRefreshing(true);
    setRefreshFailed(false);
    setSyncError(null);
    const others: Promise<unknown>[] = [
      client.invalidateQueries({ queryKey: queryKeys.serverStatus() }, { throwOnError: true }),
    ];
    if (view === "library") others.push(refreshLibraryLists(client));
    else if (view === "discover") others.push(refreshDiscover());
    else if (view === "teams") others.push(refreshTeams());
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
  }, [client, view, refreshDiscover, refreshTeams, checkNow, setSyncError]);
  const retry = useCallback(() => void refreshAll(), [refreshAll]);

  const library = useLibraryFrame({
    enabled: view === "library",
    scan,
    loading: localLoading,
    error: localError,
    cloudState,
    statusFailed: status.isError,
    syncError,
    setSyncError,
    checkServer,
    invalidation,
    onOpenWithAgent: openWith.openWithAgent,
    onShareToTeam: setShareSkill,
    onRetry: retry,
  });

  const changeLanguage = useCallback(() => {
    void i18n.changeLanguage(i18n.resolvedLanguage === "zh-CN" ? "en-US" : "zh-CN");
  }, [i18n]);

  return {
    view,
    setView,
    busy: refreshing || library.busy || local.isFetching || status.isFetching,
    localError,
    cloudState,
    total: localSkills.length,
    localLoading,
    refreshAll,
    changeLanguage,
    library: library.props,
    discover: discover.props,
    teams: teams.props,
    share,
    openWith: openWith.props,
  };
}
