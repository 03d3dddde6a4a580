import { fireEvent, render, screen } from "@testing-library/react";
import i18next from "i18next";
import { afterEach, describe, expect, it, vi } from "vitest";
import { avatarLetter } from "@/components/letter-avatar";
import { SettingsView } from "./settings-view";

afterEach(() => void i18next.changeLanguage("en-US"));

describe("SettingsView", () => {
  it.each([
    ["checking", "Checking the local API and database.", "Checking"],
    ["online", "Catalog and sync APIs are connected.", "Online"],
    ["offline", "The server is currently unavailable.", "Server offline"],
  ] as const)("describes the server while %s", (cloudState, description, badge) => {
    render(
      <SettingsView
        total={3}
        loading={false}
        cloudState={cloudState}
        onLanguageChange={() => {}}
        onRefresh={() => {}}
      />,
    );
    expect(screen.getByText(description)).toBeTruthy();
    expect(screen.getByText(badge)).toBeTruthy();
    expect(screen.getByText("3 skills found. Rescan Codex, Cursor, Claude Code, and WorkBuddy.")).toBeTruthy();
  });

  it("offers no rescan while the first scan runs, and shows the other language's name", async () => {
    const onRefresh = vi.fn();
    const { rerender } = render(
      <SettingsView total={0} loading cloudState="online" onLanguageChange={() => {}} onRefresh={onRefresh} />,
    );
    expect((screen.getByRole("button", { name: "Scanning" }) as HTMLButtonElement).disabled).toBe(true);
    await i18next.changeLanguage("zh-CN");
    rerender(
      <SettingsView total={0} loading={false} cloudState="online" onLanguageChange={() => {}} onRefresh={onRefresh} />,
    );
    expect(screen.getByRole("button", { name: "EN" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "重新扫描" }));
    expect(onRefresh).toHaveBeenCalledTimes(1);
  });
});

describe("avatarLetter", () => {
  it.each([
    ["  alpha", "A"],
    ["", "S"],
    ["   ", "S"],
    ["𝒳-tool", "𝒳"],
    ["éclair", "É"],
  ])("%j gives %j", (name, letter) => {
    expect(avatarLetter(name)).toBe(letter);
  });
});
