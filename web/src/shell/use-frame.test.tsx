import { QueryClientProvider } from "@tanstack/react-query";
import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { setTokenSource } from "@/lib/commands";
import { createQueryClient } from "@/lib/queries";
import { installFakeBridge } from "@/test/fake-bridge";
import { useFrame } from "./use-frame";

afterEach(() => setTokenSource(null));

function renderFrame() {
  setTokenSource(() => "session-token");
  installFakeBridge(async (name) => {
    switch (name) {
      case "scan_skills":
        return { skills: [], roots: [], issues: [] };
      case "server_status":
        return { status: "ok", service: "n" };
      case "list_market_skills":
        return { skills: [], total: 0, page: 1, pageSize: 50, totalPages: 3 };
      case "list_synced_skills":
        return { skills: [], total: 0 };
      case "detect_agents":
        return [];
      case "list_teams":
        return { teams: [], total: 0 };
      default:
        throw `command ${name} is not available in this build`;
    }
  });
  const client = createQueryClient();
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>{children}</QueryClientProvider>
  );
  return renderHook(() => useFrame({ currentUserId: "user_1" }), { wrapper });
}

describe("the frame's view props", () => {
  // A view's props that change on every render restart what depends on them,
  // such as the discover list's observer of its last row.
  it("keep their identity across renders that change nothing they hold", async () => {
    const { result, rerender } = renderFrame();
    await waitFor(() => expect(result.current.discover.loading).toBe(false));
    await waitFor(() => expect(result.current.busy).toBe(false));
    const first = result.current;
    rerender();
    for (const name of ["discover", "library", "teams", "share", "openWith"] as const) {
      expect(result.current[name], name).toBe(first[name]);
    }

    // A change reaches only the props that hold it: the callbacks stay.
    act(() => result.current.discover.onCategoryChange("Coding"));
    await waitFor(() => expect(result.current.discover.category).toBe("Coding"));
    expect(result.current.library).toBe(first.library);
    expect(result.current.discover.onSearch).toBe(first.discover.onSearch);
  });
});
