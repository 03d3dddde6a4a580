import { invoke } from "@/lib/bridge";
import type { UpdateStatus } from "./update-status";

/**
 * Release id of this interface build. A web bundle built for publication gets
 * it from the VITE_RELEASE_ID variable at build time; the interface compiled
 * into the program is built without it.
 */
export const BUILD_RELEASE_ID: string = import.meta.env.VITE_RELEASE_ID ?? "";

const RELEASE_ID = /^web-(?:0|[1-9][0-9]*)-[0-9a-f]{7,40}$/;

export function isReleaseId(value: string | undefined): value is string {
  return typeof value === "string" && RELEASE_ID.test(value);
}

let report: Promise<UpdateStatus> | null = null;

/**
 * Tells the updater that this downloaded bundle rendered, so it keeps the
 * bundle instead of rolling it back. The report is sent once per page load,
 * however often the gate mounts; every caller shares its answer.
 */
export function reportRendererReady(releaseId: string): Promise<UpdateStatus> {
  report ??= invoke<UpdateStatus>("report_web_renderer_ready", { releaseId });
  return report;
}
