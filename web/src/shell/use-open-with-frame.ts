// Opening a skill with an agent: when the agent needs the skill installed
// first, the open-with dialog asks, and the confirmed install opens it.
import { useQuery } from "@tanstack/react-query";
import { useCallback, useMemo, useState } from "react";
import * as commands from "@/lib/commands";
import { agentAvailable, type OpenWithRequest } from "@/lib/frame-model";
import { detectedAgentsQuery } from "@/lib/queries";
import type { AgentId } from "@/lib/types";

export interface OpenWithFrameOptions {
  /** The library view, which offers opening with an agent, is shown. */
  enabled: boolean;
  localList: () => Promise<unknown>;
}

export function useOpenWithFrame({ enabled, localList }: OpenWithFrameOptions) {
  const agents = useQuery({ ...detectedAgentsQuery(), enabled }).data;
  const [request, setRequest] = useState<OpenWithRequest | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(false);

  const openWithAgent = useCallback(
    async (agentId: AgentId, path: string) => {
      setError(false);
      try {
        const agent = agents?.find((candidate) => candidate.id === agentId);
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
        setRequest({ agent: agentId, path, plan });
      } catch {
        setRequest({ agent: agentId, path, plan: null });
        setError(true);
      }
    },
    [agents],
  );

  const confirm = useCallback(async () => {
    if (!request?.plan) return;
    setBusy(true);
    setError(false);
    try {
      await commands.openSkillWithAgent(request.agent, request.path, true, request.plan.action === "replace");
      setRequest(null);
      void localList();
    } catch {
      setError(true);
    } finally {
      setBusy(false);
    }
  }, [request, localList]);

  const agentName = request
    ? (agents?.find((agent) => agent.id === request.agent)?.name ?? request.agent ?? "Agent")
    : "Agent";
  const props = useMemo(
    () => ({
      open: request !== null,
      plan: request?.plan ?? null,
      agentName,
      busy,
      error,
      onOpenChange: (open: boolean) => {
        if (open) return;
        setRequest(null);
        setError(false);
      },
      onConfirm: () => void confirm(),
    }),
    [request, agentName, busy, error, confirm],
  );
  return { props, openWithAgent };
}
