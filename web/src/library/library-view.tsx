// The library: the local skills found on this computer and the skills
// synced to the user's cloud, under one header with a tab for each.
import { CloudOffIcon, SearchIcon, type LucideIcon } from "lucide-react";
import { Tabs } from "radix-ui";
import { memo, useCallback, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { OfferedTarget } from "@/components/install-target-select";
import { Checkbox } from "@/components/ui/checkbox";
import type { CatalogueKey } from "@/i18n/keys";
import { agentAvailable, type LibraryViewProps } from "@/lib/frame-model";
import type { AgentId, DetectedAgent, SkillScanResult, SkillSummary } from "@/lib/types";
import type { BatchResult } from "./batch-result";
import { CloudActions, CloudSkillList } from "./cloud-tab";
import { libraryIndex, nameOrderRows } from "./library-index";
import {
  buildRows,
  filterSkills,
  normaliseQuery,
  readRecentOpens,
  skillMatchesTarget,
  sortSkills,
  writeRecentOpens,
  type LibraryLayout,
  type LibrarySort,
  type RecentOpens,
} from "./library-model";
import { LibraryNotices } from "./library-notices";
import { LibraryToolbar } from "./library-rows";
import { LocalActions, LocalSkillList } from "./local-tab";
import { SkillDocumentDialog } from "./skill-document-dialog";
import { useSkillDocument } from "./use-skill-document";

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

const NO_OPENS: RecentOpens = {};
const NO_KEYS: ReadonlySet<string> = new Set();
const EMPTY_SCAN: SkillScanResult = { skills: [], roots: [], issues: [] };
type LibraryTab = "local" | "cloud";

interface EmptyState {
  icon: LucideIcon;
  title: CatalogueKey;
  description: CatalogueKey;
}

const NO_MATCH: EmptyState = { icon: SearchIcon, title: "empty.title", description: "empty.description" };

/**
 * Why the cloud tab shows no skill. While the service cannot be reached (or
 * its list is still the failed one, asked again after the service came back)
 * the list is empty because nothing is known, which clearing the search does
 * not help.
 */
function cloudEmptyState(syncedCount: number, unavailable: boolean): EmptyState {
  if (syncedCount === 0 && unavailable) {
    return { icon: CloudOffIcon, title: "cloud.offlineTitle", description: "cloud.offlineDescription" };
  }
  return NO_MATCH;
}

// The title and the tab list, which a keystroke or a new search result
// leaves as they are.
const LibraryHeading = memo(function LibraryHeading() {
  const { t } = useTranslation();
  return (
    <div>
      <h1 className="text-3xl font-semibold tracking-heading">{t("library.title")}</h1>
      <Tabs.List
        aria-label={t("library.viewLabel")}
        className="mt-3 inline-flex rounded-lg bg-muted p-0.5 [@media(max-height:40rem)]:mt-2"
      >
        {(["local", "cloud"] as const).map((value) => (
          <Tabs.Trigger
            key={value}
            value={value}
            className="h-7 rounded-md px-3 text-xs font-medium text-muted-foreground outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50 data-[state=active]:bg-background data-[state=active]:text-foreground data-[state=active]:shadow-sm"
          >
            {t(`library.views.${value}`)}
          </Tabs.Trigger>
        ))}
      </Tabs.List>
    </div>
  );
});

export function LibraryView(props: LibraryViewProps) {
  const { t } = useTranslation();
  const { scan, total, locations, loading, error, cloudState, cloudError, syncedSkills, syncingPaths } = props;
  const { agents, syncedUnavailable } = props;
  const [search, setSearch] = useState("");
  // The list follows the search in the same render as the field: a query
  // costs a walk over the matches of a shorter one and a few new rows, less
  // than the extra frame a deferred render would add before its result.
  const query = normaliseQuery(search);
  const [tab, setTab] = useState<LibraryTab>("local");
  const [layout, setLayout] = useState<LibraryLayout>("folders");
  const [sort, setSort] = useState<LibrarySort>("name");
  const [opens, setOpens] = useState<RecentOpens>(() => readRecentOpens(storage()));
  const opensRef = useRef(opens);
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const [selectionMode, setSelectionMode] = useState(false);
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  // Each result is shown anew, with its failure list folded.
  const [lastBatch, setBatchResult] = useState<(BatchResult & { serial: number }) | null>(null);
  const [folderError, setFolderError] = useState(false);
  const [target, setTarget] = useState<OfferedTarget>("agents");
  const doc = useSkillDocument(props.onReadLocal);
  // The list's scroll element, kept in state so the virtualiser below it
  // learns it once it is attached.
  const [scrollElement, setScrollElement] = useState<HTMLDivElement | null>(null);

  const skills = useMemo(() => scan?.skills ?? [], [scan]);
  const roots = useMemo(() => scan?.roots ?? [], [scan]);
  // The name order, search texts and folder groups are derived once per scan
  // result (and usually before it reaches the view); a keystroke only
  // filters the sorted list.
  const index = useMemo(() => libraryIndex(scan ?? EMPTY_SCAN), [scan]);
  const { texts, places, everyPath, scannedPaths } = index;
  const sortOpens = sort === "recentlyOpened" ? opens : NO_OPENS;
  // The name order (the default) filters and groups from the index's arrays;
  // the other orders sort the scan anew and group the skills they show.
  const sorted = useMemo(
    () => (sort === "name" ? null : sortSkills(skills, sort, sortOpens)),
    [skills, sort, sortOpens],
  );
  const { shown, rows } = useMemo(() => {
    if (sorted === null) return nameOrderRows(index, { query, layout, collapsed });
    const found = filterSkills(sorted, (skill) => texts.get(skill) ?? "", query);
    return {
      shown: found,
      rows: buildRows({
        sorted: found,
        everyPath,
        roots,
        sort,
        layout,
        opens,
        collapsed,
        query,
        places,
        skillRows: index.rows,
      }),
    };
  }, [index, sorted, texts, query, everyPath, roots, sort, layout, opens, collapsed, places]);
  const selectedInScan = useMemo(
    () => [...selected].filter((path) => scannedPaths.has(path)),
    [selected, scannedPaths],
  );
  const available = useMemo(() => agents.filter(agentAvailable), [agents]);
  const recommended: DetectedAgent | undefined =
    available.length === 0
      ? agents.find((agent) => !agent.installed && agent.recommendWhenMissing && agent.promoted)
      : undefined;

  const shownCloud = useMemo(
    () =>
      query
        ? syncedSkills.filter(
            (skill) =>
              skill.name.toLocaleLowerCase().includes(query) || skill.description.toLocaleLowerCase().includes(query),
          )
        : syncedSkills,
    [syncedSkills, query],
  );
  // Only the cloud tab asks which cloud skills exist locally.
  const localKeys = useMemo(
    () =>
      tab === "cloud"
        ? new Set(skills.filter((skill) => skillMatchesTarget(skill, target)).map((skill) => skill.skillKey))
        : NO_KEYS,
    [skills, target, tab],
  );

  const recordOpen = useCallback((skill: SkillSummary) => {
    const next = { ...opensRef.current, [skill.path]: Date.now() };
    opensRef.current = next;
    setOpens(next);
    writeRecentOpens(storage(), next);
  }, []);

  const { onToggleSync, onOpenWithAgent, onOpenFolder } = props;
  const viewSkill = doc.view;
  const viewDocument = useCallback(
    (skill: SkillSummary) => {
      recordOpen(skill);
      void viewSkill(skill);
    },
    [recordOpen, viewSkill],
  );
  const openWith = useCallback(
    (agent: AgentId, skill: SkillSummary) => {
      recordOpen(skill);
      void onOpenWithAgent(agent, skill.path);
    },
    [recordOpen, onOpenWithAgent],
  );
  const toggleSync = useCallback(
    (skill: SkillSummary, enabled: boolean) => void onToggleSync(skill, enabled),
    [onToggleSync],
  );
  const changeSelection = useCallback((paths: string[], on: boolean) => {
    setSelected((current) => {
      const next = new Set(current);
      for (const path of paths) {
        if (on) next.add(path);
        else next.delete(path);
      }
      return next;
    });
  }, []);
  const selectOne = useCallback((path: string, on: boolean) => changeSelection([path], on), [changeSelection]);
  const toggleGroup = useCallback((key: string) => {
    setCollapsed((current) => {
      const next = new Set(current);
      if (!next.delete(key)) next.add(key);
      return next;
    });
  }, []);
  const openFolder = useCallback(
    async (folderPath: string) => {
      setFolderError(false);
      try {
        await onOpenFolder(folderPath);
      } catch {
        setFolderError(true);
      }
    },
    [onOpenFolder],
  );

  const startSelection = useCallback(() => {
    setLayout("folders");
    setSelectionMode(true);
  }, []);
  const endSelection = useCallback(() => {
    setSelectionMode(false);
    setSelected(new Set());
  }, []);
  const clearSelection = useCallback(() => setSelected(new Set()), []);
  const showBatchResult = useCallback(
    (result: BatchResult) => setBatchResult((previous) => ({ ...result, serial: (previous?.serial ?? 0) + 1 })),
    [],
  );
  const changeTab = useCallback((value: string) => setTab(value as LibraryTab), []);
  const { onUpdateLocal, onTrashLocal } = props;
  const documentSkill = doc.skill;
  const closeDocument = doc.setOpen;
  const saveDocument = useCallback(
    async (content: string) => {
      if (!documentSkill) return;
      await onUpdateLocal(documentSkill.path, content);
      closeDocument(false);
    },
    [documentSkill, onUpdateLocal, closeDocument],
  );
  const trashDocument = useCallback(async () => {
    if (!documentSkill) return;
    await onTrashLocal(documentSkill.path);
    closeDocument(false);
  }, [documentSkill, onTrashLocal, closeDocument]);

  const online = cloudState === "online";
  const allShownSelected = shown.length > 0 && shown.every((skill) => selected.has(skill.path));
  const showEmpty = !loading && !error && (tab === "local" ? shown.length === 0 : shownCloud.length === 0);
  const empty = tab === "local" ? NO_MATCH : cloudEmptyState(syncedSkills.length, syncedUnavailable);
  const EmptyIcon = empty.icon;

  return (
    <Tabs.Root value={tab} onValueChange={changeTab} className="flex h-full flex-col">
      {/* In a short window the header block tightens, so that the list keeps
          room for several rows under the notices. */}
      <div className="mx-auto w-full max-w-5xl shrink-0 px-8 pt-9 lg:px-12 [@media(max-height:40rem)]:pt-5">
        <div className="flex flex-wrap items-start justify-between gap-4">
          <LibraryHeading />
          <div className="flex items-center gap-2">
            {tab === "local" ? (
              <LocalActions
                skills={skills}
                nothingShown={shown.length === 0}
                selected={selectedInScan}
                selectionMode={selectionMode}
                online={online}
                onStartSelection={startSelection}
                onEndSelection={endSelection}
                onClearSelection={clearSelection}
                onResult={showBatchResult}
                onTrashLocalSkills={props.onTrashLocalSkills}
                onUploadLocalSkills={props.onUploadLocalSkills}
              />
            ) : shownCloud.length > 0 ? (
              <CloudActions
                target={target}
                disabled={loading || !online}
                onTargetChange={setTarget}
                onDownloadAllCloud={props.onDownloadAllCloud}
              />
            ) : null}
          </div>
        </div>
        <p aria-live="polite" className="mt-3 text-sm text-muted-foreground [@media(max-height:40rem)]:mt-1.5">
          {tab === "local" && loading
            ? t("actions.scanning")
            : t("library.summary", {
                count: total,
                locationCount: t("library.locationCount", { count: locations }),
              })}
        </p>
        {tab === "cloud" ? <p className="mt-1 text-xs text-muted-foreground">{t("library.cloudHint")}</p> : null}
        <div className="mt-4 [@media(max-height:40rem)]:mt-2">
          <LibraryToolbar
            view={tab}
            query={search}
            sort={sort}
            layout={layout}
            onQueryChange={setSearch}
            onSortChange={setSort}
            onLayoutChange={setLayout}
          />
        </div>
        <LibraryNotices
          recommended={tab === "local" ? recommended : undefined}
          issueCount={tab === "local" ? (scan?.issues.length ?? 0) : 0}
          error={error}
          cloudError={cloudError}
          lastBatch={lastBatch}
          folderError={folderError}
          onInstallAgent={props.onInstallAgent}
          onRetry={props.onRetry}
        >
          {tab === "local" && selectionMode ? (
            <label className="flex items-center gap-2 text-sm">
              <Checkbox
                checked={allShownSelected}
                onCheckedChange={(value) =>
                  changeSelection(
                    shown.map((skill) => skill.path),
                    value === true,
                  )
                }
              />
              {t("library.selectCurrent", { count: shown.length })}
            </label>
          ) : null}
        </LibraryNotices>
      </div>
      {/* One panel serves both tabs: it keeps its scroll element (the
          virtualiser's) and takes the identity of the selected tab. */}
      <Tabs.Content value={tab} asChild>
        <div
          ref={setScrollElement}
          data-testid="library-list"
          className="min-h-0 flex-1 overflow-y-auto overscroll-contain outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50 focus-visible:ring-inset"
        >
          <div className="mx-auto w-full max-w-5xl px-8 pb-9 lg:px-12">
            {tab === "local" ? (
              <LocalSkillList
                scrollElement={scrollElement}
                loading={loading}
                rows={rows}
                syncedSkills={syncedSkills}
                cloudState={cloudState}
                syncingPaths={syncingPaths}
                availableAgents={available}
                selectionMode={selectionMode}
                selected={selected}
                showLocation={layout === "list"}
                onToggleGroup={toggleGroup}
                onSelectionChange={changeSelection}
                onSelectOne={selectOne}
                onOpenFolder={openFolder}
                onToggleSync={toggleSync}
                onOpenWithAgent={openWith}
                onView={viewDocument}
                onShare={props.onShareToTeam}
              />
            ) : shownCloud.length > 0 ? (
              <CloudSkillList
                skills={shownCloud}
                target={target}
                localKeys={localKeys}
                disabled={!online}
                onDownloadCloudSkill={props.onDownloadCloudSkill}
              />
            ) : null}
            {showEmpty ? (
              <div className="flex min-h-48 flex-col items-center justify-center gap-1 border-b text-center">
                <EmptyIcon className="size-5 text-primary" aria-hidden />
                <p className="mt-2 text-sm font-medium">{t(empty.title)}</p>
                <p className="text-sm text-muted-foreground">{t(empty.description)}</p>
              </div>
            ) : null}
          </div>
        </div>
      </Tabs.Content>
      <SkillDocumentDialog
        open={doc.open}
        skill={doc.skill}
        document={doc.document}
        loading={doc.loading}
        loadError={doc.loadError}
        onOpenChange={doc.setOpen}
        onSave={saveDocument}
        onTrash={trashDocument}
      />
    </Tabs.Root>
  );
}
