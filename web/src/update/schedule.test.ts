import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CHECK_INTERVAL_MS, FOCUS_CHECK_MIN_GAP_MS, startUpdateSchedule } from "./schedule";

describe("update schedule", () => {
  let last = 0;
  const check = vi.fn(() => {
    last = Date.now();
  });
  let stop: () => void;

  beforeEach(() => {
    vi.useFakeTimers();
    last = 0;
    check.mockClear();
    stop = startUpdateSchedule(window, { check, lastCheckStartedAt: () => last });
  });
  afterEach(() => {
    stop();
    vi.useRealTimers();
  });

  it("checks on focus only when the last check began at least 15 minutes ago", () => {
    window.dispatchEvent(new Event("focus"));
    expect(check).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(FOCUS_CHECK_MIN_GAP_MS - 1);
    window.dispatchEvent(new Event("focus"));
    expect(check).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    window.dispatchEvent(new Event("focus"));
    expect(check).toHaveBeenCalledTimes(2);
  });

  it("checks when the machine comes online and every 6 hours", () => {
    window.dispatchEvent(new Event("online"));
    window.dispatchEvent(new Event("online"));
    expect(check).toHaveBeenCalledTimes(2);
    vi.advanceTimersByTime(CHECK_INTERVAL_MS);
    expect(check).toHaveBeenCalledTimes(3);
    vi.advanceTimersByTime(CHECK_INTERVAL_MS);
    expect(check).toHaveBeenCalledTimes(4);
  });

  it("removes every trigger when stopped", () => {
    stop();
    window.dispatchEvent(new Event("online"));
    window.dispatchEvent(new Event("focus"));
    vi.advanceTimersByTime(CHECK_INTERVAL_MS * 2);
    expect(check).not.toHaveBeenCalled();
  });
});
