// The local tab: its header actions (select, sync all, and the batch actions
// of the selection) and its virtualised list of folder groups and skills.
import { useVirtualizer } from "@tanstack/react-virtual";
import { CloudIcon, LoaderCircleIcon, Trash2Icon, UploadIcon } from "lucide-react";
import { memo, useCallback, useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { ConfirmButton } from "@/components/confirm-button";
import { SkillRowSkeleton } from "@/components/skill-row-skeleton";
import { Button } from "@/components/ui/button";
import { useHoverTips } from "@/components/ui/hover-tips";
import type { CloudState } from "@/lib/frame-model";
import type {
  AgentId,
  BatchLocalSkillMutation,
  BatchTransferResult,
  DetectedAgent,
  SkillSummary,
  SyncedSkill,
} from "@/lib/types";
import type { BatchResult } from "./batch-result";
import { skillMatchesTarget, type LibraryRow } from "./library-model";
import { FolderGroupRow, LocalSkillRow } from "./library-rows";

function Spinning({ busy, icon }: { busy: boolean; icon: ReactNode }) {
  return busy ? <LoaderCircleIcon className="animate-spin" aria-hidden /> : icon;
}

export interface LocalActionsProps {
  skills: readonly SkillSummary[];
  /** The search shows no skill (there is nothing to select). */
  nothingShown: boolean;
  /** The selected skills that are in the current scan. */
  selected: string[];
  selectionMode: boolean;
  online: boolean;
  onStartSelection: () => void;
  onEndSelection: () => void;
  onClearSelection: () => void;
  onResult: (result: BatchResult) => void;
  onTrashLocalSkills: (paths: string[]) => Promise<BatchLocalSkillMutation>;
  onUploadLocalSkills: (paths: string[]) => Promise<BatchTransferResult>;
}

export const LocalActions = memo(function LocalActions(props: LocalActionsProps) {
  const { t } = useTranslation();
  const { skills, selected, online } = props;
  const [busy, setBusy] = useState(false);
  const count = selected.length;

  // The requested skills as the scan knows them, so that each failure of the
  // batch can name its skill by the folder the library shows.
  function requestedSkills(paths: readonly string[]): SkillSummary[] {
    const byPath = new Map(skills.map((skill) => [skill.path, skill]));
    return paths.flatMap((path) => byPath.get(path) ?? []);
  }

  async function batchTrash() {
    if (selected.length === 0) return;
    setBusy(true);
    const requested = requestedSkills(selected);
    try {
      const result = await props.onTrashLocalSkills(selected);
      props.onResult({ kind: "delete", completed: result.completed, failed: result.failed, requested });
      props.onClearSelection();
      if (result.failed.length === 0) props.onEndSelection();
    } catch {
      // A refused batch changes nothing; the frame shows no notice for it either.
    } finally {
      setBusy(false);
    }
  }

  async function batchUpload(paths: string[]) {
    if (paths.length === 0) return;
    setBusy(true);
    const requested = requestedSkills(paths);
    let result: BatchTransferResult;
    try {
      result = await props.onUploadLocalSkills(paths);
    } finally {
      setBusy(false);
    }
    props.onResult({ kind: "upload", completed: result.completed, failed: result.failed, requested });
    if (result.failed.length === 0) props.onEndSelection();
  }

  if (!props.selectionMode) {
    return (
      <>
        <Button variant="outline" disabled={props.nothingShown} onClick={props.onStartSelection}>
          {t("library.select")}
        </Button>
        <ConfirmButton
          trigger={
            <Button disabled={skills.length === 0 || !online || busy}>
              <Spinning busy={busy} icon={<CloudIcon />} />
              {t("library.syncAll")}
            </Button>
          }
          title={t("library.syncAllTitle")}
          description={t("library.syncAllDescription", { count: skills.length })}
          action={t("library.syncAll")}
          onConfirm={() => void batchUpload(skills.map((skill) => skill.path))}
        />
      </>
    );
  }
  return (
    <>
      <Button variant="ghost" onClick={props.onEndSelection}>
        {t("local.cancel")}
      </Button>
      <ConfirmButton
        trigger={
          <Button variant="outline" disabled={count === 0 || busy}>
            <Spinning busy={busy} icon={<Trash2Icon />} />
            {t("library.deleteSelected", { count })}
          </Button>
        }
        title={t("library.deleteSelectedTitle")}
        description={t("library.deleteSelectedDescription", { count })}
        action={t("local.moveToTrash")}
        destructive
        onConfirm={() => void batchTrash()}
      />
      <ConfirmButton
        trigger={
          <Button disabled={count === 0 || !online || busy}>
            <Spinning busy={busy} icon={<UploadIcon />} />
            {t("library.syncSelected", { count })}
          </Button>
        }
        title={t("library.syncSelectedTitle")}
        description={t("library.uploadConfirm")}
        action={t("library.syncSelected", { count })}
        onConfirm={() => void batchUpload(selected)}
      />
    </>
  );
});

/** The first synced skill of the same key whose target holds this skill. */
function cloudCounterpart(skill: SkillSummary, synced: readonly SyncedSkill[]): SyncedSkill | null {
  return (
    synced.find((entry) => entry.skillKey === skill.skillKey && skillMatchesTarget(skill, entry.installTarget)) ?? null
  );
}

export interface LocalSkillListProps {
  scrollElement: HTMLDivElement | null;
  loading: boolean;
  rows: LibraryRow[];
  syncedSkills: SyncedSkill[];
  cloudState: CloudState;
  syncingPaths: ReadonlySet<string>;
  availableAgents: DetectedAgent[];
  selectionMode: boolean;
  selected: ReadonlySet<string>;
  showLocation: boolean;
  onToggleGroup: (key: string) => void;
  onSelectionChange: (paths: string[], on: boolean) => void;
  onSelectOne: (path: string, on: boolean) => void;
  onOpenFolder: (folderPath: string) => Promise<void>;
  onToggleSync: (skill: SkillSummary, enabled: boolean) => void;
  onOpenWithAgent: (agent: AgentId, skill: SkillSummary) => void;
  onView: (skill: SkillSummary) => void;
  onShare: (skill: SkillSummary) => void;
}

export const LocalSkillList = memo(function LocalSkillList(props: LocalSkillListProps) {
  const { rows, loading, scrollElement } = props;
  const tips = useHoverTips();
  // A new search or scan replaces the rows under a resting pointer.
  const hideTip = tips.hide;
  useEffect(() => hideTip(), [rows, hideTip]);
  // The virtualiser lays out every row again whenever these functions
  // change, so they keep their identity for as long as the rows do: a render
  // that leaves the rows alone (a new set of synced skills or a selection)
  // costs no walk over thousands of rows.
  const getScrollElement = useCallback(() => scrollElement, [scrollElement]);
  const estimateSize = useCallback((index: number) => (rows[index]?.type === "group" ? 52 : 92), [rows]);
  const getItemKey = useCallback((index: number) => rows[index]?.key ?? index, [rows]);
  const virtualizer = useVirtualizer({
    count: loading ? 0 : rows.length,
    getScrollElement,
    estimateSize,
    // Three rows (nearly 300 pixels) beyond each edge cover a wheel step;
    // every further row is one more to mount whenever the search changes.
    overscan: 3,
    getItemKey,
  });
  if (loading) {
    return Array.from({ length: 6 }, (_, index) => <SkillRowSkeleton key={index} className="h-[92px] border-b" />);
  }
  return (
    <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }} {...tips.handlers}>
      {virtualizer.getVirtualItems().map((item) => {
        const row = rows[item.index];
        if (!row) return null;
        return (
          <div
            key={item.key}
            data-index={item.index}
            ref={virtualizer.measureElement}
            className="absolute top-0 left-0 w-full"
            style={{ transform: `translateY(${item.start}px)` }}
          >
            {row.type === "group" ? (
              <FolderGroupRow
                item={row}
                selectionMode={props.selectionMode}
                selectedPaths={props.selected}
                onToggle={props.onToggleGroup}
                onSelectionChange={props.onSelectionChange}
                onOpenFolder={props.onOpenFolder}
              />
            ) : (
              <LocalSkillRow
                skill={row.skill}
                syncedSkill={cloudCounterpart(row.skill, props.syncedSkills)}
                cloudState={props.cloudState}
                busy={props.syncingPaths.has(row.skill.path)}
                availableAgents={props.availableAgents}
                selectionMode={props.selectionMode}
                selected={props.selected.has(row.skill.path)}
                showLocation={props.showLocation}
                onSelectedChange={props.onSelectOne}
                onToggleSync={props.onToggleSync}
                onOpenWithAgent={props.onOpenWithAgent}
                onView={props.onView}
                onShare={props.onShare}
              />
            )}
          </div>
        );
      })}
      {tips.tip}
    </div>
  );
});
