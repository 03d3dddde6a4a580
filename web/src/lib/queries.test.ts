import { InfiniteQueryObserver, QueryObserver } from "@tanstack/react-query";
import { describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "@/test/fake-bridge";
import { setTokenSource } from "./commands";
import {
  createQueryClient,
  KEPT_MARKET_SEARCHES,
  marketCategories,
  marketSkillsQuery,
  nextMarketPageParam,
  queryKeys,
  staleTimes,
} from "./queries";

describe("market paging", () => {
  it.each([
    [1, 3, 2],
    [2, 3, 3],
    [3, 3, undefined],
    [1, 1, undefined],
    [1, 0, undefined],
    [5, 3, undefined],
  ])("page %i of %i gives next %s", (page, totalPages, next) => {
    expect(nextMarketPageParam({ page, totalPages })).toBe(next);
  });

  it("asks pages of 50 and sends no category for the first category", async () => {
    const { invoke } = installFakeBridge(async (_name, args) => ({
      skills: [],
      page: args?.page,
      pageSize: 50,
      total: 120,
      totalPages: 3,
    }));
    setTokenSource(async () => "tok");
    const client = createQueryClient();
    await client.fetchInfiniteQuery({ ...marketSkillsQuery("pdf", marketCategories[0].value), pages: 2 });
    expect(invoke.mock.calls.map((call) => call[1])).toEqual([
      { query: "pdf", page: 1, pageSize: 50, authToken: "tok" },
      { query: "pdf", page: 2, pageSize: 50, authToken: "tok" },
    ]);
    setTokenSource(null);
  });
});

describe("market cache", () => {
  it("keeps the searches left most recently, not one entry per text ever typed", async () => {
    installFakeBridge(async (_name, args) => ({
      skills: [{ externalId: `${String(args?.query)}-1` }],
      page: 1,
      pageSize: 50,
      total: 1,
      totalPages: 1,
    }));
    setTokenSource(async () => "tok");
    const client = createQueryClient();
    client.mount();
    const show = async (search: string, category = "") => {
      const observer = new InfiniteQueryObserver(client, marketSkillsQuery(search, category));
      const unsubscribe = observer.subscribe(() => {});
      await vi.waitFor(() => expect(observer.getCurrentResult().isSuccess).toBe(true));
      return unsubscribe;
    };
    const cached = () =>
      client
        .getQueryCache()
        .findAll({ queryKey: ["market-skills"] })
        .map((query) => query.queryKey.slice(1).join("/"));

    // One search left again, then forty more: the cache keeps the last few.
    (await show("first"))();
    for (let i = 0; i < 40; i++) (await show(`text ${i}`, i % 2 ? "Coding" : ""))();
    expect(cached()).toHaveLength(KEPT_MARKET_SEARCHES);
    expect(cached()).toContain("text 39/Coding");
    expect(cached()).not.toContain("first/");

    // A search on screen stays however many others come and go, and one
    // used again counts as recent.
    const onScreen = await show("on screen");
    (await show("text 34"))();
    for (let i = 0; i < 10; i++) (await show(`more ${i}`))();
    expect(cached()).toContain("on screen/");
    expect(cached()).not.toContain("text 34/");
    expect(cached()).toHaveLength(KEPT_MARKET_SEARCHES + 1);
    onScreen();
    expect(client.getQueryCache().find({ queryKey: queryKeys.localSkills() })).toBeUndefined();
    client.unmount();
    setTokenSource(null);
  });
});

describe("query client", () => {
  it("refetches stale queries when the window regains focus", async () => {
    // A desktop window that regains focus stays visible throughout, so the
    // window's focus event has to count, not only a visibility change.
    const client = createQueryClient();
    const observers = [
      ["stale", 0],
      ["fresh", Number.POSITIVE_INFINITY],
    ].map(([name, staleTime]) => {
      const queryFn = vi.fn(async () => name);
      const observer = new QueryObserver(client, { queryKey: [name], queryFn, staleTime: staleTime as number });
      const unsubscribe = observer.subscribe(() => {});
      return { queryFn, unsubscribe };
    });
    client.mount();
    await vi.waitFor(() => observers.forEach(({ queryFn }) => expect(queryFn).toHaveBeenCalledTimes(1)));
    window.dispatchEvent(new Event("focus"));
    await vi.waitFor(() => expect(observers[0].queryFn).toHaveBeenCalledTimes(2));
    document.dispatchEvent(new Event("visibilitychange", { bubbles: true }));
    await vi.waitFor(() => expect(observers[0].queryFn).toHaveBeenCalledTimes(3));
    expect(observers[1].queryFn).toHaveBeenCalledTimes(1);
    observers.forEach(({ unsubscribe }) => unsubscribe());
    client.unmount();
  });

  it("retries queries once and never retries changes", () => {
    const defaults = createQueryClient().getDefaultOptions();
    expect(defaults.queries).toMatchObject({ retry: 1 });
    expect(defaults.mutations).toMatchObject({ retry: false });
  });

  it("has the freshness classes and thirteen categories", () => {
    expect(staleTimes).toEqual({
      localSkills: Number.POSITIVE_INFINITY,
      serverStatus: 15000,
      remoteLists: 30000,
      discovery: 300000,
    });
    expect(marketCategories).toHaveLength(13);
    expect(marketCategories[0]).toEqual({ value: "", key: "all" });
    expect(marketCategories[4]).toEqual({ value: "Data & Analytics", key: "dataAnalytics" });
  });
});
