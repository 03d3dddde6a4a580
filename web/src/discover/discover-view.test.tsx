import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MarketSkill } from "@/lib/types";
import type { DiscoverViewProps } from "@/lib/frame-model";
import { categoryIndexForKey, columnsForWidth, DiscoverView } from "./discover-view";

const entry = (slug: string, extra: Partial<MarketSkill> = {}): MarketSkill => ({
  externalId: `ext-${slug}`,
  namespace: "ns",
  slug,
  displayName: slug.toUpperCase(),
  description: `About ${slug}`,
  categories: [],
  qualityScore: 0,
  verified: false,
  stars: 0,
  activations: 0,
  repoUrl: "",
  ...extra,
});

function props(extra: Partial<DiscoverViewProps> = {}): DiscoverViewProps {
  return {
    skills: [],
    localSkills: [],
    category: "",
    searchActive: false,
    loading: false,
    busy: false,
    error: false,
    hasNextPage: false,
    fetchingNextPage: false,
    nextPageError: false,
    onSearch: vi.fn(),
    onCategoryChange: vi.fn(),
    onLoadMore: vi.fn(),
    onRetryLoadMore: vi.fn(),
    onInstall: vi.fn(async () => {}),
    ...extra,
  };
}

// An intersection observer the test triggers by hand.
let observers: { callback: IntersectionObserverCallback; disconnected: boolean }[] = [];
beforeEach(() => {
  observers = [];
  vi.stubGlobal(
    "IntersectionObserver",
    class {
      record: { callback: IntersectionObserverCallback; disconnected: boolean };
      constructor(callback: IntersectionObserverCallback) {
        this.record = { callback, disconnected: false };
        observers.push(this.record);
      }
      observe() {}
      disconnect() {
        this.record.disconnected = true;
      }
    },
  );
  const size = (value: (el: HTMLElement) => number) => ({
    configurable: true,
    get(this: HTMLElement) {
      return value(this);
    },
  });
  Object.defineProperty(
    HTMLElement.prototype,
    "clientHeight",
    size((el) => (el.dataset.testid === "discover-list" ? 2000 : 0)),
  );
  Object.defineProperty(
    HTMLElement.prototype,
    "offsetHeight",
    size(() => 112),
  );
});
afterEach(() => vi.unstubAllGlobals());

const sentinelSeen = () =>
  act(() => {
    for (const observer of observers.filter((o) => !o.disconnected)) {
      observer.callback([{ isIntersecting: true } as IntersectionObserverEntry], {} as IntersectionObserver);
    }
  });

describe("DiscoverView", () => {
  it.each([
    // flags, whether the sentinel may ask for a page
    [{ hasNextPage: true }, 1],
    [{ hasNextPage: true, fetchingNextPage: true }, 0],
    [{ hasNextPage: true, nextPageError: true }, 0],
    [{ hasNextPage: false }, 0],
  ])("the scroll sentinel with %j asks for %i pages", (flags, calls) => {
    const p = props({ skills: [entry("a")], ...flags });
    render(<DiscoverView {...p} />);
    sentinelSeen();
    expect(p.onLoadMore).toHaveBeenCalledTimes(calls);
  });

  it("a failed further page shows the error row whose Retry fetches, and keeps the entries", () => {
    const p = props({ skills: [entry("a")], hasNextPage: true, nextPageError: true });
    render(<DiscoverView {...p} />);
    expect(screen.getByText("More skills could not be loaded.")).toBeTruthy();
    expect(screen.getByText("About a")).toBeTruthy();
    expect(screen.queryByText("Smithery is unavailable. Check the server configuration and retry.")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(p.onRetryLoadMore).toHaveBeenCalledTimes(1);
  });

  it("a failed first page shows the alert, neither placeholders nor the empty text", () => {
    const { container } = render(<DiscoverView {...props({ error: true })} />);
    expect(screen.getByText("Smithery is unavailable. Check the server configuration and retry.")).toBeTruthy();
    expect(screen.queryByText("There are no remote skills available yet.")).toBeNull();
    expect(screen.queryByText("More skills could not be loaded.")).toBeNull();
    expect(container.querySelectorAll("[data-slot=skeleton]").length).toBe(0);
  });

  it("shows titles, meta and install state; installs with the chosen target", () => {
    const p = props({
      skills: [entry("pdf", { displayName: "", verified: true, stars: 12 }), entry("done")],
      localSkills: [{ name: "done" } as DiscoverViewProps["localSkills"][number]],
    });
    render(<DiscoverView {...p} />);
    expect(screen.getByText("pdf")).toBeTruthy();
    expect(screen.getByText("Verified")).toBeTruthy();
    expect(screen.getByText("12")).toBeTruthy();
    const installed = screen.getByRole("button", { name: "Installed" }) as HTMLButtonElement;
    expect(installed.disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Install" }));
    expect(p.onInstall).toHaveBeenCalledWith(expect.objectContaining({ slug: "pdf" }), "agents");
  });

  it("search submits the typed text; arrows wrap the category tabs and move focus", () => {
    const p = props();
    render(<DiscoverView {...p} />);
    fireEvent.change(screen.getByRole("textbox", { name: "Search community skills" }), { target: { value: " pdf " } });
    fireEvent.submit(screen.getByRole("search"));
    expect(p.onSearch).toHaveBeenCalledWith(" pdf ");
    const all = screen.getByRole("tab", { name: "All" });
    expect(all.tabIndex).toBe(0);
    fireEvent.keyDown(all, { key: "ArrowLeft" });
    expect(p.onCategoryChange).toHaveBeenLastCalledWith("Business");
    expect(document.activeElement).toBe(screen.getByRole("tab", { name: "Business" }));
    expect(screen.getByRole("tab", { name: "Business" }).tabIndex).toBe(-1);
  });

  it("hides the category strip while a search is active", () => {
    render(<DiscoverView {...props({ searchActive: true })} />);
    expect(screen.queryByRole("tablist")).toBeNull();
  });
});

describe("small helpers", () => {
  it.each([
    [767, 1],
    [768, 2],
    [0, 1],
  ])("a list region %i px wide shows %i columns", (width, columns) => expect(columnsForWidth(width)).toBe(columns));

  it.each([
    ["ArrowRight", 12, 0],
    ["ArrowRight", 3, 4],
    ["ArrowLeft", 0, 12],
    ["Home", 7, 0],
    ["End", 2, 12],
    ["Tab", 2, null],
    ["Enter", 2, null],
  ])("category key %s from %i goes to %s", (key, from, to) => expect(categoryIndexForKey(key, from, 13)).toBe(to));
});
