import { useCallback, useEffect, useRef, useState, type PointerEvent } from "react";
import { createPortal } from "react-dom";

const DELAY_MS = 500;
// The tip's widest box (max-w-xs) and the room it keeps from the window's edges.
const MAX_WIDTH = 320;
const MARGIN = 8;
const GAP = 6;

interface Shown {
  text: string;
  left: number;
  top?: number;
  bottom?: number;
}

/**
 * One tip drawn by the page for the many controls of a long list: a control
 * names its tip in `data-tip`, and the list hands the returned handlers to
 * an element around them. Unlike a native title tip, which the window draws
 * and leaves in place until the pointer moves (over a dialog the press has
 * opened, say), this one goes as soon as the control is pressed. Unlike a
 * tip component in every row, it adds nothing to a row's rendering, which
 * a search repeats for every visible row at each keystroke.
 */
export function useHoverTips() {
  const [shown, setShown] = useState<Shown | null>(null);
  const timer = useRef<number | null>(null);
  const target = useRef<HTMLElement | null>(null);

  const hide = useCallback(() => {
    if (timer.current !== null) window.clearTimeout(timer.current);
    timer.current = null;
    target.current = null;
    setShown(null);
  }, []);
  useEffect(() => hide, [hide]);

  const onPointerOver = useCallback(
    (event: PointerEvent<HTMLElement>) => {
      if (event.pointerType === "touch") return;
      const element = (event.target as Element).closest<HTMLElement>("[data-tip]");
      if (element === target.current) return;
      hide();
      if (!element) return;
      target.current = element;
      timer.current = window.setTimeout(() => {
        timer.current = null;
        if (!element.isConnected || !element.dataset.tip) return;
        const rect = element.getBoundingClientRect();
        const left = Math.max(MARGIN, Math.min(rect.left, window.innerWidth - MAX_WIDTH - MARGIN));
        // Below the control, or above it when the window ends too soon.
        const below = rect.bottom + GAP + 4 * MARGIN <= window.innerHeight;
        setShown(
          below
            ? { text: element.dataset.tip, left, top: rect.bottom + GAP }
            : { text: element.dataset.tip, left, bottom: window.innerHeight - rect.top + GAP },
        );
      }, DELAY_MS);
    },
    [hide],
  );

  const onPointerOut = useCallback(
    (event: PointerEvent<HTMLElement>) => {
      const next = event.relatedTarget as Node | null;
      if (target.current && next && target.current.contains(next)) return;
      hide();
    },
    [hide],
  );

  const tip = shown
    ? createPortal(
        <div
          role="tooltip"
          data-slot="tooltip"
          style={{ position: "fixed", left: shown.left, top: shown.top, bottom: shown.bottom }}
          className="pointer-events-none z-50 max-w-xs rounded-md bg-foreground px-2 py-1 text-xs break-words text-background shadow-sm"
        >
          {shown.text}
        </div>,
        document.body,
      )
    : null;

  return {
    /** For the element around the controls. */
    handlers: { onPointerOver, onPointerOut, onPointerDown: hide, onWheel: hide },
    tip,
    /** Takes the tip down, for example when the controls under it change. */
    hide,
  };
}
