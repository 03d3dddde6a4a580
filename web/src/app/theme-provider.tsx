import { createContext, useCallback, useContext, useEffect, useMemo, useState } from "react";
import type * as React from "react";

export type Theme = "dark" | "light" | "system";
export type ResolvedTheme = "dark" | "light";

const DARK_QUERY = "(prefers-color-scheme: dark)";
const NO_TRANSITIONS = "*,*::before,*::after{-webkit-transition:none!important;transition:none!important}";

function isTheme(value: unknown): value is Theme {
  return value === "dark" || value === "light" || value === "system";
}

function readStoredTheme(storageKey: string): string | null {
  try {
    return window.localStorage.getItem(storageKey);
  } catch {
    return null;
  }
}

function storeTheme(storageKey: string, theme: Theme) {
  try {
    window.localStorage.setItem(storageKey, theme);
  } catch {
    // The theme still applies for this page when storage is unavailable.
  }
}

function systemPrefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia(DARK_QUERY).matches;
}

export function resolveTheme(theme: Theme): ResolvedTheme {
  if (theme === "system") return systemPrefersDark() ? "dark" : "light";
  return theme;
}

/**
 * Switches every CSS transition off until the theme change has been painted,
 * so that colours jump instead of animating. Returns the function that ends
 * the suppression.
 */
export function suspendTransitions(): () => void {
  const style = document.createElement("style");
  style.appendChild(document.createTextNode(NO_TRANSITIONS));
  document.head.appendChild(style);
  return () => {
    // Reading the computed style forces a style pass with transitions off.
    void window.getComputedStyle(document.body).opacity;
    requestAnimationFrame(() => {
      requestAnimationFrame(() => style.remove());
    });
  };
}

export function applyTheme(theme: Theme, disableTransitions: boolean) {
  const resolved = resolveTheme(theme);
  const restore = disableTransitions ? suspendTransitions() : null;
  const root = document.documentElement;
  root.classList.remove("light", "dark");
  root.classList.add(resolved);
  restore?.();
}

function isEditableTarget(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target instanceof HTMLElement && target.isContentEditable) return true;
  return target.closest('input, textarea, select, [contenteditable="true"]') !== null;
}

/** The theme that the D key gives: the opposite of what is shown now. */
export function toggledTheme(theme: Theme): ResolvedTheme {
  if (theme === "system") return systemPrefersDark() ? "light" : "dark";
  return theme === "dark" ? "light" : "dark";
}

interface ThemeContextValue {
  theme: Theme;
  setTheme: (theme: Theme) => void;
}

const ThemeContext = createContext<ThemeContextValue>({
  theme: "light",
  setTheme: () => {},
});

export interface ThemeProviderProps {
  children?: React.ReactNode;
  defaultTheme?: Theme;
  storageKey?: string;
  disableTransitionOnChange?: boolean;
}

export function ThemeProvider({
  children,
  defaultTheme = "light",
  storageKey = "norvelta.theme",
  disableTransitionOnChange = true,
}: ThemeProviderProps) {
  const [theme, setThemeState] = useState<Theme>(() => {
    const stored = readStoredTheme(storageKey);
    return isTheme(stored) ? stored : defaultTheme;
  });

  const setTheme = useCallback(
    (next: Theme) => {
      storeTheme(storageKey, next);
      setThemeState(next);
    },
    [storageKey],
  );

  // Apply on every change; while "system" is chosen, follow the system.
  useEffect(() => {
    applyTheme(theme, disableTransitionOnChange);
    if (theme !== "system" || typeof window.matchMedia !== "function") return;
    const media = window.matchMedia(DARK_QUERY);
    const onChange = () => applyTheme("system", disableTransitionOnChange);
    media.addEventListener("change", onChange);
    return () => media.removeEventListener("change", onChange);
  }, [theme, disableTransitionOnChange]);

  // The D key toggles between light and dark anywhere outside text entry.
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.repeat || event.metaKey || event.ctrlKey || event.altKey) return;
      if (isEditableTarget(event.target)) return;
      if ((event.key ?? "").toLowerCase() !== "d") return;
      setThemeState((current) => {
        const next = toggledTheme(current);
        storeTheme(storageKey, next);
        return next;
      });
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [storageKey]);

  // Adopt changes made by another window of the same origin.
  useEffect(() => {
    const onStorage = (event: StorageEvent) => {
      if (event.storageArea && event.storageArea !== window.localStorage) return;
      // A null key means the whole storage was cleared, which removes ours too.
      if (event.key !== null && event.key !== storageKey) return;
      setThemeState(isTheme(event.newValue) ? event.newValue : defaultTheme);
    };
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }, [storageKey, defaultTheme]);

  const value = useMemo(() => ({ theme, setTheme }), [theme, setTheme]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  return useContext(ThemeContext);
}
