// The library view's data: the local scan it is given, the synced skills,
// the detected agents, and every library action.
import { useQuery, type QueryClient } from "@tanstack/react-query";
import { useMemo, useState } from "react";
import * as commands from "@/lib/commands";
import { failureReason } from "@/lib/failure-reason";
import type { CloudError, CloudState, LibraryViewProps, LocalError } from "@/lib/frame-model";
import { detectedAgentsQuery, queryKeys, syncedSkillsQuery } from "@/lib/queries";
import type { AgentId, BatchTransferResult, InstallTarget, SkillScanResult, SkillSummary } from "@/lib/types";
import type { Invalidation } from "./invalidation";
import { useBusy } from "./use-busy";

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

export interface LibraryFrameOptions {
  /** The library view is shown. */
  enabled: boolean;
  scan: SkillScanResult | null;
  loading: boolean;
  error: LocalError;
  cloudState: CloudState;
  /** Whether the server status query failed. */
  statusFailed: boolean;
  /** The frame's sync failure, which refresh all also clears. */
  syncError: "syncFailed" | null;
  /** Sets the sync failure; `network` marks one that only said the service was unreachable. */
  setSyncError: (value: "syncFailed" | null, network?: boolean) => void;
  /** Asks the server for its status again (after a failure to reach it). */
  checkServer: () => void;
  invalidation: Invalidation;
  onOpenWithAgent: (agent: AgentId, path: string) => Promise<void>;
  onShareToTeam: (skill: SkillSummary) => void;
  onRetry: () => void;
}

export function useLibraryFrame(options: LibraryFrameOptions) {
  const { enabled, scan, loading, error, cloudState, statusFailed, invalidation } = options;
  const { onOpenWithAgent, onShareToTeam, onRetry } = options;
  const { syncError, setSyncError, checkServer } = options;
  const { invalidate, localList } = invalidation;
  const [syncing, setSyncing] = useState<PathCounts>(new Map());
  const [localWork, runLocalWork] = useBusy();
  const synced = useQuery({ ...syncedSkillsQuery(), enabled });
  const agents = useQuery({ ...detectedAgentsQuery(), enabled });

  const syncingPaths = useMemo(() => new Set(syncing.keys()), [syncing]);
  const cloudError: CloudError = syncError ?? (statusFailed || synced.isError ? "unavailable" : null);
  // The synced list is not known while the service cannot be reached, and
  // after a failure until a list arrives: a list asked again (the service
  // came back, or the status is asked again while it is offline) reads as
  // pending, not failed, while its answer is on the way.
  const syncedUnavailable =
    cloudState === "offline" || synced.isError || (synced.data === undefined && synced.errorUpdatedAt > 0);

  const callbacks = useMemo(() => {
    const cloudLists = () => {
      setSyncError(null);
      return Promise.all([invalidate(queryKeys.serverStatus()), invalidate(queryKeys.syncedSkills())]);
    };
    // The sync notice asks the user to retry, so it shows only for failures
    // a retry can fix (an unreachable or failing service); a batch whose
    // failures are all skills that cannot be uploaded as they are shows its
    // list alone. Failures inside a batch's answer reach no command listener,
    // so they check the server and rescan here.
    const afterBatch = (failed: readonly { message: string }[]) => {
      const reasons = failed.map((failure) => failureReason(failure.message));
      const retryable = reasons.filter((reason) => reason.retryable);
      setSyncError(
        retryable.length > 0 ? "syncFailed" : null,
        retryable.every((reason) => reason.network),
      );
      if (reasons.some((reason) => reason.network)) checkServer();
      if (reasons.some((reason) => reason.skillMissing)) void localList();
    };
    const afterFailure = (failure: unknown) => {
      const reason = failureReason(failure);
      setSyncError(reason.retryable || !reason.key ? "syncFailed" : null, reason.network);
    };
    const holdPaths = async <T>(paths: string[], work: () => Promise<T>): Promise<T> => {
      setSyncing((counts) => addPaths(counts, paths, 1));
      try {
        return await work();
      } finally {
        setSyncing((counts) => addPaths(counts, paths, -1));
      }
    };
    return {
      onToggleSync: (skill: SkillSummary, on: boolean) =>
        holdPaths([skill.path], async () => {
          try {
            await commands.setSkillSync(skill.path, on);
            void invalidate(queryKeys.syncedSkills());
            setSyncError(null);
          } catch (failure) {
            setSyncError("syncFailed", failureReason(failure).network);
          }
        }),
      onUploadLocalSkills: (paths: string[]) =>
        holdPaths(paths, async (): Promise<BatchTransferResult> => {
          try {
            const result = await commands.uploadLocalSkills(paths);
            void cloudLists();
            afterBatch(result.failed);
            return result;
          } catch (failure) {
            afterFailure(failure);
            return { completed: 0, failed: paths.map((skill) => ({ skill, message: "upload failed" })) };
          }
        }),
      onDownloadAllCloud: (target: InstallTarget) =>
        runLocalWork(async () => {
          try {
            const result = await commands.downloadCloudSkills(target);
            void localList();
            afterBatch(result.failed);
          } catch (failure) {
            afterFailure(failure);
          }
        }),
      onDownloadCloudSkill: async (skillKey: string, target: InstallTarget) => {
        try {
          await commands.downloadCloudSkill(skillKey, target);
        } catch (failure) {
          setSyncError("syncFailed", failureReason(failure).network);
          throw failure;
        }
        void localList();
        setSyncError(null);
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
      onOpenWithAgent,
      onShareToTeam,
      onRetry,
    };
  }, [invalidate, localList, runLocalWork, setSyncError, checkServer, onOpenWithAgent, onShareToTeam, onRetry]);

  const total = scan?.skills.length ?? 0;
  const locations = scan?.roots.filter((root) => root.exists).length ?? 0;
  const syncedSkills = synced.data?.skills;
  const detected = agents.data;
  const props = useMemo<LibraryViewProps>(
    () => ({
      scan,
      total,
      locations,
      loading,
      error,
      cloudState,
      cloudError,
      syncedUnavailable,
      syncedSkills: syncedSkills ?? [],
      syncingPaths,
      agents: detected ?? [],
      ...callbacks,
    }),
    [
      scan,
      total,
      locations,
      loading,
      error,
      cloudState,
      cloudError,
      syncedUnavailable,
      syncedSkills,
      syncingPaths,
      detected,
      callbacks,
    ],
  );

  return { props, busy: localWork };
}

/** Refresh all asks again for the synced skills and the detected agents. */
export function refreshLibraryLists(client: QueryClient) {
  const refetch = { throwOnError: true } as const;
  return Promise.all([
    client.invalidateQueries({ queryKey: queryKeys.syncedSkills() }, refetch),
    client.invalidateQueries({ queryKey: queryKeys.detectedAgents() }, refetch),
  ]);
}
