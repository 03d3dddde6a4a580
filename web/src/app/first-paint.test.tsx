// What the page looks like before the interface script has run: the stored
// theme is already on the root element, and nested animated elements start
// from their own values.
import { readFileSync } from "node:fs";
import { render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { THEME_STORAGE_KEY } from "./start";
import { ThemeProvider } from "./theme-provider";

const read = (path: string) => readFileSync(new URL(path, import.meta.url), "utf8");

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("theme before the first paint", () => {
  const page = new DOMParser().parseFromString(read("../../index.html"), "text/html");

  it("is set by a same-origin classic script in the head, ahead of the interface", () => {
    // The page's script policy refuses inline scripts.
    const boot = page.head.querySelector<HTMLScriptElement>('script[src="/theme-boot.js"]');
    expect(boot).not.toBeNull();
    expect(boot!.textContent).toBe("");
    expect(boot!.type).toBe("");
    expect(boot!.async || boot!.defer).toBe(false);
    const scripts = [...page.querySelectorAll("script")];
    expect(scripts.indexOf(boot!)).toBe(0);
  });

  it.each([
    [null, false, "light"],
    ["dark", false, "dark"],
    ["light", true, "light"],
    ["system", true, "dark"],
    ["system", false, "light"],
    ["blue", true, "light"],
  ])("stored %s with a dark system %s gives %s, which the theme provider keeps", (stored, systemDark, expected) => {
    vi.stubGlobal("matchMedia", () => ({ matches: systemDark, addEventListener() {}, removeEventListener() {} }));
    vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 0);
    if (stored !== null) window.localStorage.setItem(THEME_STORAGE_KEY, stored);
    new Function(read("../../public/theme-boot.js"))();
    expect(document.documentElement.className).toBe(expected);
    render(<ThemeProvider defaultTheme="light" storageKey={THEME_STORAGE_KEY} />);
    expect(document.documentElement.className).toBe(expected);
  });
});

describe("enter and exit animations", () => {
  it("register every start and end value as not inherited", () => {
    const css = read("../styles/animations.css");
    const used = new Set(css.match(/--tw-(?:enter|exit)-[a-z-]+/g));
    const registered = new Map(
      [...css.matchAll(/@property\s+(--[a-z-]+)\s*\{([^}]*)\}/g)].map(([, name, body]) => [name, body]),
    );
    expect(used.size).toBeGreaterThan(0);
    for (const name of used) {
      expect(registered.get(name), name).toMatch(/inherits:\s*false/);
    }
  });
});
