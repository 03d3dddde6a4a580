import { useVirtualizer } from "@tanstack/react-virtual";
import { LoaderCircleIcon, SearchIcon, StarIcon } from "lucide-react";
import { type FormEvent, type KeyboardEvent, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Alert, AlertDescription } from "@/components/ui/alert";
import { Button } from "@/components/ui/button";
import { searchBarClassName, searchFieldClassName } from "@/components/ui/input";
import { SkillRowSkeleton } from "@/components/skill-row-skeleton";
import { marketCategories } from "@/lib/queries";
import type { MarketSkill } from "@/lib/types";
import { cn } from "@/lib/utils";
import type { DiscoverViewProps } from "@/lib/frame-model";
import { InstallTargetSelect, type OfferedTarget } from "@/components/install-target-select";
import { LetterAvatar } from "@/components/letter-avatar";

const ROW_HEIGHT = 112;
const SEARCH_LIMIT = 200;

/** Two columns once the list region itself is at least this wide. */
export function columnsForWidth(width: number): 1 | 2 {
  return width >= 768 ? 2 : 1;
}

/** The category a key press on a focused tab moves to, or null for keys the strip leaves alone. */
export function categoryIndexForKey(key: string, index: number, count: number): number | null {
  switch (key) {
    case "ArrowRight":
      return (index + 1) % count;
    case "ArrowLeft":
      return (index - 1 + count) % count;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

/** The market view: search, categories, a virtual list that pages as it scrolls, and installs. */
export function DiscoverView(props: DiscoverViewProps) {
  const { t } = useTranslation();
  const [field, setField] = useState("");
  const [target, setTarget] = useState<OfferedTarget>("agents");
  const [columns, setColumns] = useState<1 | 2>(1);
  const listRef = useRef<HTMLDivElement>(null);
  const sentinelRef = useRef<HTMLDivElement>(null);
  const tabRefs = useRef<(HTMLButtonElement | null)[]>([]);

  const installed = new Set(props.localSkills.map((skill) => skill.name));
  const rowCount = Math.ceil(props.skills.length / columns);

  useEffect(() => {
    const region = listRef.current;
    if (!region || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver((entries) => {
      for (const entry of entries) setColumns(columnsForWidth(entry.contentRect.width));
    });
    observer.observe(region);
    return () => observer.disconnect();
  }, []);

  const virtualizer = useVirtualizer({
    count: props.loading ? 0 : rowCount,
    getScrollElement: () => listRef.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 6,
    getItemKey: (index) => `${columns}:${props.skills[index * columns]?.externalId ?? index}`,
  });

  const { hasNextPage, fetchingNextPage, nextPageError, onLoadMore } = props;
  useEffect(() => {
    // While a further page has failed, only the Retry button may ask again:
    // scrolling near the end must not hammer a failing service.
    if (!hasNextPage || nextPageError) return;
    const sentinel = sentinelRef.current;
    if (!sentinel || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((entry) => entry.isIntersecting) && !fetchingNextPage) onLoadMore();
      },
      { root: listRef.current, rootMargin: "600px 0px" },
    );
    observer.observe(sentinel);
    return () => observer.disconnect();
  }, [hasNextPage, fetchingNextPage, nextPageError, onLoadMore]);

  const scrollTop = () => {
    if (listRef.current) listRef.current.scrollTop = 0;
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    scrollTop();
    props.onSearch(field);
  };

  const choose = (index: number) => {
    const category = marketCategories[index];
    if (!category) return;
    scrollTop();
    props.onCategoryChange(category.value);
    tabRefs.current[index]?.focus();
  };

  const onTabKey = (event: KeyboardEvent, index: number) => {
    const next = categoryIndexForKey(event.key, index, marketCategories.length);
    if (next === null) return;
    event.preventDefault();
    choose(next);
  };

  const entry = (skill: MarketSkill) => {
    const title = skill.displayName || skill.slug;
    const isInstalled = installed.has(skill.slug);
    return (
      <div
        key={skill.externalId}
        className="flex h-28 min-w-0 items-center gap-4 border-b py-5"
        data-testid="market-entry"
      >
        <LetterAvatar name={title} className="size-12 rounded-xl bg-primary/10 text-base text-primary" />
        <div className="min-w-0 flex-1">
          <div className="truncate text-[15px] font-semibold">{title}</div>
          <p className="mt-1 line-clamp-2 text-xs leading-5 text-muted-foreground">{skill.description}</p>
          <div className="mt-2 flex items-center gap-2 text-[11px] text-muted-foreground">
            {skill.verified ? <span>{t("discover.verified")}</span> : null}
            {skill.stars > 0 ? (
              <span className="inline-flex items-center gap-1">
                <StarIcon className="size-3" aria-hidden />
                {skill.stars}
              </span>
            ) : null}
          </div>
        </div>
        <Button
          size="sm"
          variant={isInstalled ? "secondary" : "default"}
          disabled={props.busy || isInstalled}
          onClick={() => void props.onInstall(skill, target)}
        >
          {isInstalled ? t("discover.installed") : t("discover.install")}
        </Button>
      </div>
    );
  };

  return (
    <div className="flex h-full flex-col">
      <div className="mx-auto w-full max-w-5xl px-8 pt-9 lg:px-12">
        <div className="flex items-end justify-between gap-5">
          <div>
            <h1 className="text-3xl font-semibold tracking-heading">{t("discover.title")}</h1>
            <p className="mt-2 text-sm text-muted-foreground">{t("discover.description")}</p>
          </div>
          <div className="flex flex-col gap-1.5">
            <label htmlFor="discover-target" className="text-xs font-medium text-muted-foreground">
              {t("discover.installTo")}
            </label>
            <InstallTargetSelect id="discover-target" value={target} onValueChange={setTarget} />
          </div>
        </div>
        <form
          role="search"
          aria-label={t("discover.search")}
          onSubmit={submit}
          className={cn("mt-8 flex items-center gap-1", searchBarClassName)}
        >
          <div className="relative flex-1">
            <SearchIcon
              className="pointer-events-none absolute top-1/2 left-3 size-4 -translate-y-1/2 text-muted-foreground"
              aria-hidden
            />
            <label htmlFor="discover-search" className="sr-only">
              {t("discover.search")}
            </label>
            <input
              id="discover-search"
              className={searchFieldClassName}
              placeholder={t("discover.searchPlaceholder")}
              maxLength={SEARCH_LIMIT}
              value={field}
              onChange={(event) => setField(event.target.value)}
            />
          </div>
          <Button type="submit" size="lg" className="h-10 px-4 shadow-none" disabled={props.busy}>
            {t("discover.searchAction")}
          </Button>
        </form>
        {props.searchActive ? null : (
          <div role="tablist" aria-label={t("discover.categories.label")} className="mt-4 flex scroll-strip gap-1">
            {marketCategories.map((category, index) => {
              const selected = category.value === props.category;
              return (
                <button
                  key={category.key}
                  ref={(node) => {
                    tabRefs.current[index] = node;
                  }}
                  type="button"
                  role="tab"
                  aria-selected={selected}
                  tabIndex={selected ? 0 : -1}
                  onClick={() => choose(index)}
                  onKeyDown={(event) => onTabKey(event, index)}
                  className={cn(
                    "h-7 shrink-0 rounded-[calc(var(--radius)*0.8)] px-3 text-xs font-medium whitespace-nowrap outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50",
                    selected ? "bg-muted text-foreground shadow-sm" : "text-muted-foreground hover:bg-muted/60",
                  )}
                >
                  {t(`discover.categories.${category.key}`)}
                </button>
              );
            })}
          </div>
        )}
      </div>
      <div ref={listRef} data-testid="discover-list" className="mt-5 min-h-0 flex-1 overflow-y-auto overscroll-none">
        <div className="mx-auto w-full max-w-5xl px-8 pb-9 lg:px-12">
          {props.error ? (
            <Alert>
              <AlertDescription>{t("discover.error")}</AlertDescription>
            </Alert>
          ) : null}
          {props.loading ? (
            <div className="grid grid-cols-1 gap-x-10 md:grid-cols-2">
              {Array.from({ length: 8 }, (_, index) => (
                <SkillRowSkeleton key={index} className="min-h-23 py-4" />
              ))}
            </div>
          ) : (
            <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
              {virtualizer.getVirtualItems().map((row) => (
                <div
                  key={row.key}
                  className="absolute top-0 left-0 grid w-full gap-x-10"
                  style={{
                    height: ROW_HEIGHT,
                    transform: `translateY(${row.start}px)`,
                    gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`,
                  }}
                >
                  {props.skills.slice(row.index * columns, row.index * columns + columns).map(entry)}
                </div>
              ))}
            </div>
          )}
          {!props.loading && !props.error && props.skills.length === 0 ? (
            <p className="py-16 text-center text-sm text-muted-foreground">{t("discover.empty")}</p>
          ) : null}
          <div ref={sentinelRef} className="h-px" aria-hidden />
          {props.fetchingNextPage ? (
            <div role="status" className="flex items-center justify-center gap-2 py-5 text-xs text-muted-foreground">
              <LoaderCircleIcon className="size-4 animate-spin" aria-hidden />
              {t("discover.loadingMore")}
            </div>
          ) : null}
          {props.nextPageError ? (
            <div className="flex items-center justify-center gap-3 py-5 text-xs text-muted-foreground">
              {t("discover.loadMoreError")}
              <Button size="sm" variant="outline" onClick={props.onRetryLoadMore}>
                {t("discover.retry")}
              </Button>
            </div>
          ) : null}
        </div>
      </div>
    </div>
  );
}
