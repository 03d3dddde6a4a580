import { useCallback, useRef, useState } from "react";
import type { LocalSkillDocument, SkillSummary } from "@/lib/types";

/**
 * The document dialog's state. Every read carries a number; an answer for an
 * older read than the latest is dropped, so a late answer never shows one
 * skill's text under another skill's title.
 */
export function useSkillDocument(onRead: (path: string) => Promise<LocalSkillDocument>) {
  const [open, setOpen] = useState(false);
  const [skill, setSkill] = useState<SkillSummary | null>(null);
  const [document, setDocument] = useState<LocalSkillDocument | null>(null);
  const [loading, setLoading] = useState(false);
  const [loadError, setLoadError] = useState(false);
  const latestRead = useRef(0);

  const view = useCallback(
    async (next: SkillSummary) => {
      const read = ++latestRead.current;
      setSkill(next);
      setDocument(null);
      setLoadError(false);
      setLoading(true);
      setOpen(true);
      try {
        const loaded = await onRead(next.path);
        if (read === latestRead.current) setDocument(loaded);
      } catch {
        if (read === latestRead.current) setLoadError(true);
      } finally {
        if (read === latestRead.current) setLoading(false);
      }
    },
    [onRead],
  );
  return { open, setOpen, skill, document, loading, loadError, view };
}
