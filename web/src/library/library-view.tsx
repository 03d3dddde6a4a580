import { useVirtualizer } from "@tanstack/react-virtual";
import { CloudIcon, DownloadIcon, LoaderCircleIcon, SearchIcon, SparklesIcon, Trash2Icon, UploadIcon } from "lucide-react";
import { useCallback, useDeferredValue, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Tabs } from "radix-ui";
import { Alert, AlertDescription } from "@/components/ui/alert";
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
  AlertDialogTrigger,
} from "@/components/ui/alert-dialog";
import { Button } from "@/components/ui/button";
import { Checkbox } from "@/components/ui/checkbox";
import { SkillRowSkeleton } from "@/components/skill-row-skeleton";
import type {
  AgentId,
  BatchTransferResult,
  DetectedAgent,
  InstallTarget,
  LocalSkillDocument,
  SkillScanResult,
  SkillSummary,
  SyncedSkill,
} from "@/lib/types";
import { agentAvailable, type LibraryViewProps } from "@/lib/frame-model";
import { InstallTargetSelect, type OfferedTarget } from "@/components/install-target-select";
import {
  buildRows,
  filterSkills,
  normaliseQuery,
  readRecentOpens,
  skillMatchesTarget,
  sortSkills,
  writeRecentOpens,
  type LibraryLayout,
  type LibraryRow,
  type LibrarySort,
  type RecentOpens,
} from "./library-model";
import { BatchResultNotice, type BatchResult } from "./batch-result";
import { libraryIndex } from "./library-index";
import { CloudSkillRow, FolderGroupRow, LibraryToolbar, LocalSkillRow } from "./library-rows";
import { SkillDocumentDialog } from "./skill-document-dialog";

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

/** A button that asks before it acts; the question closes once the action starts. */
function ConfirmButton({
  trigger,
  title,
  description,
  action,
  destructive = false,
  onConfirm,
}: {
  trigger: ReactNode;
  title: string;
  description: string;
  action: string;
  destructive?: boolean;
  onConfirm: () => void;
}) {
  const { t } = useTranslation();
  return (
    <AlertDialog>
      <AlertDialogTrigger asChild>{trigger}</AlertDialogTrigger>
      <AlertDialogContent>
        <AlertDialogHeader>
          <AlertDialogTitle>{title}</AlertDialogTitle>
          <AlertDialogDescription>{description}</AlertDialogDescription>
        </AlertDialogHeader>
        <AlertDialogFooter>
          <AlertDialogCancel>{t("local.cancel")}</AlertDialogCancel>
          <AlertDialogAction variant={destructive ? "destructive" : "default"} onClick={onConfirm}>
            {action}
          </AlertDialogAction>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}

/** The first synced skill of the same key whose target holds this skill. */
function cloudCounterpart(skill: SkillSummary, synced: readonly SyncedSkill[]): SyncedSkill | null {
  return (
    synced.find((entry) => entry.skillKey === skill.skillKey && skillMatchesTarget(skill, entry.installTarget)) ?? null
  );
}

export function LibraryView(props: LibraryViewProps) {
  const { t } = useTranslation();
  const { scan, total, locations, loading, error, cloudState, cloudError, syncedSkills, syncingPaths, agents } = props;
  const [search, setSearch] = useState("");
  const deferredSearch = useDeferredValue(search);
  const query = normaliseQuery(deferredSearch);
  const [tab, setTab] = useState<"local" | "cloud">("local");
  const [layout, setLayout] = useState<LibraryLayout>("folders");
  const [sort, setSort] = useState<LibrarySort>("name");
  const [opens, setOpens] = useState<RecentOpens>(() => readRecentOpens(storage()));
  const opensRef = useRef(opens);
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const [selectionMode, setSelectionMode] = useState(false);
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [batchBusy, setBatchBusy] = useState(false);
  // Each result is shown anew, with its failure list folded.
  const [lastBatch, setBatchResult] = useState<(BatchResult & { serial: number }) | null>(null);
  const setLastBatch = (result: BatchResult) =>
    setBatchResult((previous) => ({ ...result, serial: (previous?.serial ?? 0) + 1 }));
  const [folderError, setFolderError] = useState(false);
  const [recommendationError, setRecommendationError] = useState(false);
  // Cloud tab.
  const [target, setTarget] = useState<OfferedTarget>("agents");
  const [downloadingAll, setDownloadingAll] = useState(false);
  const [downloading, setDownloading] = useState<ReadonlySet<string>>(new Set());
  const [downloadFailed, setDownloadFailed] = useState<ReadonlySet<string>>(new Set());
  // Document dialog. Every read carries a number; an answer for an older
  // read than the latest is dropped, so a late answer never shows one
  // skill's text under another skill's title.
  const [docOpen, setDocOpen] = useState(false);
  const [docSkill, setDocSkill] = useState<SkillSummary | null>(null);
  const [document, setDocument] = useState<LocalSkillDocument | null>(null);
  const [docLoading, setDocLoading] = useState(false);
  const [docError, setDocError] = useState(false);
  const latestRead = useRef(0);

  const skills = useMemo(() => scan?.skills ?? [], [scan]);
  const roots = useMemo(() => scan?.roots ?? [], [scan]);
  // The name order, search texts and folder groups are derived once per scan
  // result (and usually before it reaches the view); a keystroke only
  // filters the sorted list.
  const index = useMemo(() => libraryIndex(scan ?? EMPTY_SCAN), [scan]);
  const { texts, places, everyPath, scannedPaths } = index;
  const sortOpens = sort === "recentlyOpened" ? opens : NO_OPENS;
  const sorted = useMemo(
    () => (sort === "name" ? index.byName : sortSkills(skills, sort, sortOpens)),
    [index, skills, sort, sortOpens],
  );
  const shown = useMemo(() => filterSkills(sorted, (skill) => texts.get(skill) ?? "", query), [sorted, texts, query]);
  const selectedInScan = useMemo(() => [...selected].filter((path) => scannedPaths.has(path)), [selected, scannedPaths]);
  const rows = useMemo<LibraryRow[]>(
    () =>
      buildRows({
        sorted: shown,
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
    [shown, everyPath, roots, sort, layout, opens, collapsed, query, places, index],
  );
  const available = useMemo(() => agents.filter(agentAvailable), [agents]);
  const recommended: DetectedAgent | undefined =
    available.length === 0
      ? agents.find((agent) => !agent.installed && agent.recommendWhenMissing && agent.promoted)
      : undefined;

  // Cloud tab values.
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

  const { onReadLocal, onToggleSync, onOpenWithAgent, onShareToTeam, onOpenFolder } = props;
  const viewDocument = useCallback(
    async (skill: SkillSummary) => {
      recordOpen(skill);
      const read = ++latestRead.current;
      setDocSkill(skill);
      setDocument(null);
      setDocError(false);
      setDocLoading(true);
      setDocOpen(true);
      try {
        const loaded = await onReadLocal(skill.path);
        if (read === latestRead.current) setDocument(loaded);
      } catch {
        if (read === latestRead.current) setDocError(true);
      } finally {
        if (read === latestRead.current) setDocLoading(false);
      }
    },
    [recordOpen, onReadLocal],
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

  function endSelection() {
    setSelectionMode(false);
    setSelected(new Set());
  }

  async function batchTrash() {
    const paths = selectedInScan;
    if (paths.length === 0) return;
    setBatchBusy(true);
    try {
      const result = await props.onTrashLocalSkills(paths);
      setLastBatch({ kind: "delete", completed: result.completed, failed: result.failed });
      setSelected(new Set());
      if (result.failed.length === 0) setSelectionMode(false);
    } catch {
      // A refused batch changes nothing; the frame shows no notice for it either.
    } finally {
      setBatchBusy(false);
    }
  }

  async function batchUpload(paths: string[]) {
    if (paths.length === 0) return;
    setBatchBusy(true);
    let result: BatchTransferResult;
    try {
      result = await props.onUploadLocalSkills(paths);
    } finally {
      setBatchBusy(false);
    }
    setLastBatch({ kind: "upload", completed: result.completed, failed: result.failed });
    if (result.failed.length === 0) endSelection();
  }

  async function downloadOne(skill: SyncedSkill) {
    const key = `${target}:${skill.skillKey}`;
    if (localKeys.has(skill.skillKey) && !window.confirm(t("library.downloadConfirm"))) return;
    setDownloading((current) => new Set(current).add(key));
    setDownloadFailed((current) => {
      const next = new Set(current);
      next.delete(key);
      return next;
    });
    try {
      await props.onDownloadCloudSkill(skill.skillKey, target as InstallTarget);
    } catch {
      // The frame also raises its cloud notice; the row says which skill failed.
      setDownloadFailed((current) => new Set(current).add(key));
    } finally {
      setDownloading((current) => {
        const next = new Set(current);
        next.delete(key);
        return next;
      });
    }
  }

  async function downloadAll() {
    if (!window.confirm(t("library.downloadConfirm"))) return;
    setDownloadingAll(true);
    try {
      await props.onDownloadAllCloud(target);
    } finally {
      setDownloadingAll(false);
    }
  }

  const scrollElement = useRef<HTMLDivElement>(null);
  const rowCount = tab === "local" && !loading ? rows.length : 0;
  const virtualizer = useVirtualizer({
    count: rowCount,
    getScrollElement: () => scrollElement.current,
    estimateSize: (index) => (rows[index]?.type === "group" ? 52 : 92),
    overscan: 6,
    getItemKey: (index) => rows[index]?.key ?? index,
  });

  const online = cloudState === "online";
  const count = selectedInScan.length;
  const allShownSelected = shown.length > 0 && shown.every((skill) => selected.has(skill.path));
  const showEmpty =
    !loading && !error && (tab === "local" ? shown.length === 0 : shownCloud.length === 0);

  let actions: ReactNode = null;
  if (tab === "local" && !selectionMode) {
    actions = (
      <>
        <Button
          variant="outline"
          disabled={shown.length === 0}
          onClick={() => {
            setLayout("folders");
            setSelectionMode(true);
          }}
        >
          {t("library.select")}
        </Button>
        <ConfirmButton
          trigger={
            <Button disabled={skills.length === 0 || !online || batchBusy}>
              {batchBusy ? <LoaderCircleIcon className="animate-spin" aria-hidden /> : <CloudIcon />}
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
  } else if (tab === "local") {
    actions = (
      <>
        <Button variant="ghost" onClick={endSelection}>
          {t("local.cancel")}
        </Button>
        <ConfirmButton
          trigger={
            <Button variant="outline" disabled={count === 0 || batchBusy}>
              {batchBusy ? <LoaderCircleIcon className="animate-spin" aria-hidden /> : <Trash2Icon />}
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
            <Button disabled={count === 0 || !online || batchBusy}>
              {batchBusy ? <LoaderCircleIcon className="animate-spin" aria-hidden /> : <UploadIcon />}
              {t("library.syncSelected", { count })}
            </Button>
          }
          title={t("library.syncSelectedTitle")}
          description={t("library.uploadConfirm")}
          action={t("library.syncSelected", { count })}
          onConfirm={() => void batchUpload(selectedInScan)}
        />
      </>
    );
  } else if (shownCloud.length > 0) {
    actions = (
      <div className="flex items-end gap-2">
        <div className="flex flex-col gap-1">
          <label htmlFor="cloud-download-target" className="text-xs font-medium text-muted-foreground">
            {t("library.downloadTo")}
          </label>
          <InstallTargetSelect id="cloud-download-target" value={target} onValueChange={setTarget} />
        </div>
        <Button size="sm" disabled={loading || downloadingAll || !online} onClick={() => void downloadAll()}>
          {downloadingAll ? <LoaderCircleIcon className="animate-spin" aria-hidden /> : <DownloadIcon />}
          {t("cloud.downloadAll")}
        </Button>
      </div>
    );
  }

  return (
    <Tabs.Root value={tab} onValueChange={(value) => setTab(value as "local" | "cloud")} className="flex h-full flex-col">
      <div className="mx-auto w-full max-w-5xl shrink-0 px-8 pt-9 lg:px-12">
        <div className="flex flex-wrap items-start justify-between gap-4">
          <div>
            <h1 className="text-3xl font-semibold tracking-heading">{t("library.title")}</h1>
            <Tabs.List aria-label={t("library.viewLabel")} className="mt-3 inline-flex rounded-lg bg-muted p-0.5">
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
          <div className="flex items-center gap-2">{actions}</div>
        </div>
        <p aria-live="polite" className="mt-3 text-sm text-muted-foreground">
          {tab === "local" && loading
            ? t("actions.scanning")
            : t("library.summary", {
                count: total,
                locationCount: t("library.locationCount", { count: locations }),
              })}
        </p>
        {tab === "cloud" ? <p className="mt-1 text-xs text-muted-foreground">{t("library.cloudHint")}</p> : null}
        <div className="mt-4">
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
        <div className="mt-3 flex flex-col gap-2 empty:hidden">
          {tab === "local" && recommended ? (
            <Alert>
              <SparklesIcon />
              <AlertDescription className="flex flex-wrap items-center gap-2">
                {t("agents.recommendation", { agent: recommended.name })}
                <Button
                  variant="outline"
                  size="sm"
                  onClick={async () => {
                    setRecommendationError(false);
                    try {
                      await props.onInstallAgent(recommended.id);
                    } catch {
                      setRecommendationError(true);
                    }
                  }}
                >
                  {t("agents.installRecommended", { agent: recommended.name })}
                </Button>
              </AlertDescription>
            </Alert>
          ) : null}
          {recommendationError ? (
            <Alert variant="destructive">
              <AlertDescription>{t("agents.recommendationError")}</AlertDescription>
            </Alert>
          ) : null}
          {tab === "local" && selectionMode ? (
            <label className="flex items-center gap-2 text-sm">
              <Checkbox
                checked={allShownSelected}
                onCheckedChange={(value) => changeSelection(shown.map((skill) => skill.path), value === true)}
              />
              {t("library.selectCurrent", { count: shown.length })}
            </label>
          ) : null}
          {tab === "local" && scan && scan.issues.length > 0 ? (
            <div role="status" className="rounded-lg border border-amber-200 bg-amber-50 px-2.5 py-2 text-sm text-amber-950">
              {t("issues", { count: scan.issues.length })}
            </div>
          ) : null}
          {error ? (
            <Alert variant="destructive">
              <AlertDescription className="flex flex-wrap items-center gap-2">
                {t(error === "desktopOnly" ? "errors.desktopOnly" : "errors.scanFailed")}
                {error === "scanFailed" ? (
                  <Button variant="outline" size="sm" onClick={props.onRetry}>
                    {t("actions.retry")}
                  </Button>
                ) : null}
              </AlertDescription>
            </Alert>
          ) : null}
          {cloudError ? (
            <Alert variant="destructive">
              <AlertDescription>{t(`cloud.${cloudError}`)}</AlertDescription>
            </Alert>
          ) : null}
          {lastBatch ? <BatchResultNotice key={lastBatch.serial} result={lastBatch} /> : null}
          {folderError ? (
            <Alert variant="destructive">
              <AlertDescription>{t("library.folderActionError")}</AlertDescription>
            </Alert>
          ) : null}
        </div>
      </div>
      {/* One panel serves both tabs: it keeps its scroll element (the
          virtualiser's) and takes the identity of the selected tab. */}
      <Tabs.Content value={tab} asChild>
        <div ref={scrollElement} data-testid="library-list" className="min-h-0 flex-1 overflow-y-auto overscroll-contain outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50 focus-visible:ring-inset">
          <div className="mx-auto w-full max-w-5xl px-8 pb-9 lg:px-12">
            {tab === "local" && loading
              ? Array.from({ length: 6 }, (_, index) => <SkillRowSkeleton key={index} className="h-[92px] border-b" />)
              : null}
            {tab === "local" && !loading ? (
              <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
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
                          selectionMode={selectionMode}
                          selectedPaths={selected}
                          onToggle={toggleGroup}
                          onSelectionChange={changeSelection}
                          onOpenFolder={openFolder}
                        />
                      ) : (
                        <LocalSkillRow
                          skill={row.skill}
                          syncedSkill={cloudCounterpart(row.skill, syncedSkills)}
                          cloudState={cloudState}
                          busy={syncingPaths.has(row.skill.path)}
                          availableAgents={available}
                          selectionMode={selectionMode}
                          selected={selected.has(row.skill.path)}
                          showLocation={layout === "list"}
                          onSelectedChange={selectOne}
                          onToggleSync={toggleSync}
                          onOpenWithAgent={openWith}
                          onView={viewDocument}
                          onShare={onShareToTeam}
                        />
                      )}
                    </div>
                  );
                })}
              </div>
            ) : null}
            {tab === "cloud" && shownCloud.length > 0 ? (
              <div className="mt-5 divide-y">
                {shownCloud.map((skill) => {
                  const key = `${target}:${skill.skillKey}`;
                  return (
                    <CloudSkillRow
                      key={`${skill.skillKey}:${skill.installTarget}`}
                      skill={skill}
                      existsLocally={localKeys.has(skill.skillKey)}
                      busy={downloading.has(key)}
                      failed={downloadFailed.has(key)}
                      disabled={!online}
                      onDownload={() => void downloadOne(skill)}
                    />
                  );
                })}
              </div>
            ) : null}
            {showEmpty ? (
              <div className="flex min-h-48 flex-col items-center justify-center gap-1 border-b text-center">
                <SearchIcon className="size-5 text-primary" aria-hidden />
                <p className="mt-2 text-sm font-medium">{t("empty.title")}</p>
                <p className="text-sm text-muted-foreground">{t("empty.description")}</p>
              </div>
            ) : null}
          </div>
        </div>
      </Tabs.Content>
      <SkillDocumentDialog
        open={docOpen}
        skill={docSkill}
        document={document}
        loading={docLoading}
        loadError={docError}
        onOpenChange={setDocOpen}
        onSave={async (content) => {
          if (!docSkill) return;
          await props.onUpdateLocal(docSkill.path, content);
          setDocOpen(false);
        }}
        onTrash={async () => {
          if (!docSkill) return;
          await props.onTrashLocal(docSkill.path);
          setDocOpen(false);
        }}
      />
    </Tabs.Root>
  );
}
