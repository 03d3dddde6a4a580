import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { setupI18n } from "@/i18n";

// Tests render with the real catalogue, in English unless a test switches.
setupI18n(undefined, "en-US");

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  delete window.__NORVELTA__;
  document.documentElement.className = "";
});

// jsdom lacks a few element methods that Radix primitives call.
if (!Element.prototype.hasPointerCapture) {
  Element.prototype.hasPointerCapture = () => false;
  Element.prototype.setPointerCapture = () => {};
  Element.prototype.releasePointerCapture = () => {};
}
if (!Element.prototype.scrollIntoView) Element.prototype.scrollIntoView = () => {};
if (typeof globalThis.ResizeObserver === "undefined") {
  globalThis.ResizeObserver = class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
}
