import { act, cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import i18next from "i18next";
import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge } from "@/test/fake-bridge";
import { DESKTOP_AUTH_SESSION_NOT_SAVED_EVENT, SessionNotKeptNotice } from "./session-not-kept-notice";

const settle = () => act(async () => {});
const storeReason = "Object does not exist at path “/org/freedesktop/secrets/collection/login”";

// The notice goes before the language returns, so that no update happens
// outside the test.
afterEach(async () => {
  cleanup();
  await i18next.changeLanguage("en-US");
});

describe("a session the credential store could not keep", () => {
  it("says so with the store's reason, in both languages, until dismissed", async () => {
    const { emit } = installFakeBridge();
    render(<SessionNotKeptNotice />);
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();

    act(() =>
      emit(DESKTOP_AUTH_SESSION_NOT_SAVED_EVENT, {
        error: "Clerk session could not be saved to the system credential store",
        reason: storeReason,
      }),
    );
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toContain("Norvelta could not keep your sign-in on this computer");
    expect(alert.textContent).toContain(`The system credential store said: ${storeReason}`);

    await act(async () => void (await i18next.changeLanguage("zh-CN")));
    expect(screen.getByRole("alert").textContent).toContain(
      `Norvelta 无法在这台电脑上保存你的登录状态，下次打开时需要重新登录。系统凭据存储给出的原因：${storeReason}`,
    );

    await userEvent.click(screen.getByRole("button", { name: "关闭" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("falls back to the error text when the store gave no reason", async () => {
    const { emit } = installFakeBridge();
    render(<SessionNotKeptNotice />);
    await settle();
    act(() =>
      emit(DESKTOP_AUTH_SESSION_NOT_SAVED_EVENT, { error: "The system credential store is unavailable", reason: "" }),
    );
    expect(screen.getByRole("alert").textContent).toContain(
      "The system credential store said: The system credential store is unavailable",
    );
  });
});
