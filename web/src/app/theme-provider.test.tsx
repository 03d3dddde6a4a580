import { act, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ThemeProvider } from "./theme-provider";

const KEY = "norvelta.theme";

// A controllable stand-in for the system appearance query.
function mockSystemAppearance(dark: boolean) {
  const listeners = new Set<() => void>();
  const media = {
    get matches() {
      return dark;
    },
    media: "(prefers-color-scheme: dark)",
    addEventListener: (_type: string, listener: () => void) => listeners.add(listener),
    removeEventListener: (_type: string, listener: () => void) => listeners.delete(listener),
  };
  vi.stubGlobal(
    "matchMedia",
    vi.fn(() => media),
  );
  return {
    set(next: boolean) {
      dark = next;
      act(() => listeners.forEach((listener) => listener()));
    },
    listenerCount: () => listeners.size,
  };
}

const rootClass = () => document.documentElement.className;
const stored = () => window.localStorage.getItem(KEY);

function renderTheme(children?: React.ReactNode) {
  return render(
    <ThemeProvider defaultTheme="light" storageKey={KEY}>
      {children}
    </ThemeProvider>,
  );
}

beforeEach(() => {
  vi.spyOn(window, "requestAnimationFrame").mockImplementation((callback) => {
    callback(0);
    return 0;
  });
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("theme", () => {
  it("starts light, and D toggles and stores dark then light", () => {
    mockSystemAppearance(false);
    renderTheme();
    expect(rootClass()).toBe("light");
    expect(stored()).toBeNull();
    fireEvent.keyDown(window, { key: "d" });
    expect(rootClass()).toBe("dark");
    expect(stored()).toBe("dark");
    fireEvent.keyDown(window, { key: "D", shiftKey: true });
    expect(rootClass()).toBe("light");
    expect(stored()).toBe("light");
  });

  it.each([
    ["a repeat", { key: "d", repeat: true }],
    ["Command held", { key: "d", metaKey: true }],
    ["Control held", { key: "d", ctrlKey: true }],
    ["Option held", { key: "d", altKey: true }],
    ["another key", { key: "f" }],
  ])("ignores %s", (_name, init) => {
    mockSystemAppearance(false);
    renderTheme();
    fireEvent.keyDown(window, init);
    expect(rootClass()).toBe("light");
    expect(stored()).toBeNull();
  });

  it.each([
    ["an input", <input key="x" data-testid="target" />],
    ["a text area", <textarea key="x" data-testid="target" />],
    ["a select", <select key="x" data-testid="target" />],
    [
      "an element inside contenteditable",
      <div key="x" contentEditable="true" suppressContentEditableWarning>
        <span data-testid="target">x</span>
      </div>,
    ],
  ])("ignores D typed into %s", (_name, element) => {
    mockSystemAppearance(false);
    const view = renderTheme(element);
    fireEvent.keyDown(view.getByTestId("target"), { key: "d" });
    expect(rootClass()).toBe("light");
  });

  it("follows the system while 'system' is stored and toggles against it", () => {
    window.localStorage.setItem(KEY, "system");
    const system = mockSystemAppearance(true);
    renderTheme();
    expect(rootClass()).toBe("dark");
    system.set(false);
    expect(rootClass()).toBe("light");
    system.set(true);
    expect(rootClass()).toBe("dark");
    fireEvent.keyDown(window, { key: "d" });
    expect(stored()).toBe("light");
    expect(rootClass()).toBe("light");
    // The system listener went away with the "system" theme.
    expect(system.listenerCount()).toBe(0);
  });

  it("ignores an invalid stored value and leaves it in storage", () => {
    window.localStorage.setItem(KEY, "sepia");
    mockSystemAppearance(true);
    renderTheme();
    expect(rootClass()).toBe("light");
    expect(stored()).toBe("sepia");
  });

  it.each([
    ["dark", "dark"],
    ["system", "dark"],
    ["sepia", "light"],
    [null, "light"],
  ])("adopts a storage change to %s from another window", (newValue, applied) => {
    window.localStorage.setItem(KEY, "dark");
    mockSystemAppearance(true);
    renderTheme();
    fireEvent.keyDown(window, { key: "d" });
    expect(rootClass()).toBe("light");
    act(() => {
      window.dispatchEvent(new StorageEvent("storage", { key: KEY, newValue, storageArea: window.localStorage }));
    });
    expect(rootClass()).toBe(applied);
  });

  it("ignores storage changes of other keys", () => {
    mockSystemAppearance(false);
    renderTheme();
    act(() => {
      window.dispatchEvent(
        new StorageEvent("storage", { key: "other", newValue: "dark", storageArea: window.localStorage }),
      );
    });
    expect(rootClass()).toBe("light");
  });

  it("switches transitions off until the change is painted", () => {
    mockSystemAppearance(false);
    const frames: FrameRequestCallback[] = [];
    vi.mocked(window.requestAnimationFrame).mockImplementation((callback) => {
      frames.push(callback);
      return frames.length;
    });
    renderTheme();
    const suppressing = () =>
      [...document.head.querySelectorAll("style")].some((style) =>
        style.textContent?.includes("transition:none!important"),
      );
    expect(suppressing()).toBe(true);
    frames.shift()!(0);
    expect(suppressing()).toBe(true);
    frames.shift()!(0);
    expect(suppressing()).toBe(false);
  });
});
