// The local skill list's query: the scan, with the library's index derived
// before the result reaches the cache.
import { queryOptions } from "@tanstack/react-query";
import { scanSkills } from "@/lib/commands";
import { takeFirstScan } from "@/lib/first-scan";
import { queryKeys, staleTimes } from "@/lib/queries";
import type { SkillScanResult } from "@/lib/types";
import { prepareLibraryIndex } from "./library-index";

/**
 * A scan result with the library's index already derived, in slices that
 * leave the page responsive, so that no single task both receives a large
 * scan and derives everything from it.
 */
export async function scanForLibrary(force: boolean): Promise<SkillScanResult> {
  const result = await scanSkills(force);
  await prepareLibraryIndex(result);
  return result;
}

export const localSkillsQuery = () =>
  queryOptions({
    queryKey: queryKeys.localSkills(),
    // The page's first list takes the scan asked for at start-up.
    queryFn: () => takeFirstScan() ?? scanForLibrary(false),
    staleTime: staleTimes.localSkills,
    // The stored result stays the very object the index was derived from:
    // merging it into the previous result would cost a walk over every
    // skill in one task and lose the prepared index.
    structuralSharing: false,
  });
