import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { deferred } from "@/test/fake-bridge";
import { EmailCodeSignInScreen, normalizeCode } from "./email-code-sign-in-screen";
import { clerk, providerError, resetFakeClerk, updateClerk } from "./fake-clerk";
import { providerErrorMessage } from "./provider-error-message";

vi.mock("@clerk/react", async () => (await import("./fake-clerk")).fakeClerkModule);

beforeEach(() => {
  resetFakeClerk();
});

async function reachCodeStep() {
  render(<EmailCodeSignInScreen />);
  await userEvent.type(screen.getByLabelText("Email"), "  ada@example.com ");
  await userEvent.click(screen.getByRole("button", { name: "Send code" }));
  return screen.findByLabelText("Verification code");
}

async function enterCode(code: string) {
  const field = await reachCodeStep();
  fireEvent.change(field, { target: { value: code } });
  await userEvent.click(screen.getByRole("button", { name: "Sign in" }));
}

const alertText = () => screen.getByRole("alert").textContent;

describe("code field", () => {
  it.each([
    ["123 456", "123456"],
    ["12-34-56-78", "123456"],
    ["1234567", "123456"],
    ["code: 9 8 7", "987"],
    ["abc", ""],
    ["１２３", ""],
  ])("%j keeps %j", (input, kept) => {
    expect(normalizeCode(input)).toBe(kept);
  });

  it("keeps the first six digits of a pasted code and enables Sign in only with six", async () => {
    const field = await reachCodeStep();
    fireEvent.change(field, { target: { value: "12 34-5" } });
    expect((field as HTMLInputElement).value).toBe("12345");
    expect(screen.getByRole("button", { name: "Sign in" }).hasAttribute("disabled")).toBe(true);
    fireEvent.change(field, { target: { value: "12345 6789" } });
    expect((field as HTMLInputElement).value).toBe("123456");
    expect(screen.getByRole("button", { name: "Sign in" }).hasAttribute("disabled")).toBe(false);
  });
});

describe("e-mail step", () => {
  it("creates the sign-in with the trimmed address, sends the code and names the address", async () => {
    await reachCodeStep();
    expect(clerk.signIn!.create).toHaveBeenCalledWith({ identifier: "ada@example.com", signUpIfMissing: true });
    expect(clerk.signIn!.emailCode.sendCode).toHaveBeenCalledTimes(1);
    expect(screen.getByText("A verification code was sent to ada@example.com")).toBeTruthy();
  });

  it.each([
    [
      "the provider's long message",
      providerError("form_identifier_invalid", "Invalid", "Enter a valid address."),
      "Enter a valid address.",
    ],
    ["the fallback for other errors", new Error("offline"), "The code could not be sent. Please retry."],
  ])("shows %s and stays on the step", async (_name, failure, text) => {
    clerk.signIn!.emailCode.sendCode.mockResolvedValue({ error: failure });
    render(<EmailCodeSignInScreen />);
    await userEvent.type(screen.getByLabelText("Email"), "ada@example.com");
    await userEvent.click(screen.getByRole("button", { name: "Send code" }));
    expect(alertText()).toBe(text);
    expect(screen.getByLabelText("Email")).toBeTruthy();
  });

  it("disables the form while the provider is fetching", () => {
    updateClerk((state) => (state.signInFetching = true));
    render(<EmailCodeSignInScreen />);
    expect(screen.getByLabelText("Email").hasAttribute("disabled")).toBe(true);
    expect(screen.getByRole("button", { name: "Send code" }).hasAttribute("disabled")).toBe(true);
  });
});

describe("code step", () => {
  it("finalises a complete sign-in", async () => {
    clerk.signIn!.emailCode.verifyCode.mockImplementation(async () => {
      clerk.signIn!.status = "complete";
      return { error: null };
    });
    await enterCode("123456");
    expect(clerk.signIn!.emailCode.verifyCode).toHaveBeenCalledWith({ code: "123456" });
    expect(clerk.signIn!.finalize).toHaveBeenCalledTimes(1);
    expect(alertText()).toBe("");
  });

  it.each([
    ["an invalid code", providerError("form_code_incorrect", "Incorrect code"), null, "Incorrect code"],
    ["an error without provider details", "boom", null, "That code is invalid. Please try again."],
    ["an incomplete sign-in", null, null, "This account needs another verification step. Contact norvelta support."],
    [
      "a new account whose sign-up needs a password",
      providerError("sign_up_if_missing_transfer", "Transfer"),
      { status: "missing_requirements", missingFields: ["password"] },
      "Authentication settings do not match: Norvelta uses email-code sign-in, but the identity service still requires a sign-up password. Ask an administrator to correct the Clerk configuration.",
    ],
    [
      "a new account that needs other details",
      providerError("sign_up_if_missing_transfer", "Transfer"),
      { status: "missing_requirements", missingFields: ["first_name"] },
      "This account needs more information. Contact norvelta support.",
    ],
  ])("shows the text for %s", async (_name, verifyError, signUpState, text) => {
    clerk.signIn!.emailCode.verifyCode.mockResolvedValue({ error: verifyError });
    if (signUpState) Object.assign(clerk.signUp, signUpState);
    await enterCode("123456");
    expect(alertText()).toBe(text);
    expect(clerk.signIn!.finalize).not.toHaveBeenCalled();
    expect(clerk.signUp.create.mock.calls).toEqual(signUpState ? [[{ transfer: true }]] : []);
  });

  it("finalises a sign-up that the transfer completed", async () => {
    clerk.signIn!.emailCode.verifyCode.mockResolvedValue({
      error: providerError("sign_up_if_missing_transfer", "Transfer"),
    });
    clerk.signUp.create.mockImplementation(async () => {
      clerk.signUp.status = "complete";
      return { error: null };
    });
    await enterCode("123456");
    expect(clerk.signUp.finalize).toHaveBeenCalledTimes(1);
  });

  it("goes back to an empty form and resets both provider resources on Change email", async () => {
    clerk.signIn!.emailCode.verifyCode.mockResolvedValue({
      error: providerError("form_code_incorrect", "Incorrect code"),
    });
    await enterCode("123456");
    await userEvent.click(screen.getByRole("button", { name: "Resend" }));
    expect(clerk.signIn!.emailCode.sendCode).toHaveBeenCalledTimes(2);
    await userEvent.click(screen.getByRole("button", { name: "Change email" }));
    expect(clerk.signIn!.reset).toHaveBeenCalledTimes(1);
    expect(clerk.signUp.reset).toHaveBeenCalledTimes(1);
    expect(alertText()).toBe("");
    await userEvent.click(screen.getByRole("button", { name: "Send code" }));
    expect(((await screen.findByLabelText("Verification code")) as HTMLInputElement).value).toBe("");
  });
});

describe("submitting", () => {
  it.each([
    ["the e-mail step", () => clerk.signIn!.create],
    ["the code step", () => clerk.signIn!.emailCode.verifyCode],
  ])("sends %s once when submitted twice before the provider reports it busy", async (step, operation) => {
    let form: HTMLFormElement;
    if (step === "the e-mail step") {
      render(<EmailCodeSignInScreen />);
      await userEvent.type(screen.getByLabelText("Email"), "ada@example.com");
      form = screen.getByLabelText("Email").closest("form")!;
    } else {
      const field = await reachCodeStep();
      fireEvent.change(field, { target: { value: "123456" } });
      form = field.closest("form")!;
    }
    const answer = deferred<{ error: unknown }>();
    operation().mockImplementation(() => answer.promise);
    fireEvent.submit(form);
    fireEvent.submit(form);
    await act(async () => answer.resolve({ error: providerError("form_code_incorrect", "Incorrect code") }));
    expect(operation()).toHaveBeenCalledTimes(1);
    // Once the first attempt has ended the form can be sent again.
    fireEvent.submit(form);
    await act(async () => {});
    expect(operation()).toHaveBeenCalledTimes(2);
  });

  it("goes back to the e-mail step even when the provider refuses to reset", async () => {
    const unhandled = vi.fn();
    process.on("unhandledRejection", unhandled);
    try {
      clerk.signIn!.reset.mockRejectedValue(new Error("reset failed"));
      clerk.signUp.reset.mockRejectedValue(new Error("reset failed"));
      await reachCodeStep();
      await userEvent.click(screen.getByRole("button", { name: "Change email" }));
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(screen.getByLabelText("Email")).toBeTruthy();
      expect(clerk.signIn.reset).toHaveBeenCalledTimes(1);
      expect(unhandled).not.toHaveBeenCalled();
    } finally {
      process.off("unhandledRejection", unhandled);
    }
  });
});

describe("providerErrorMessage", () => {
  it.each([
    [{ errors: [{ longMessage: "Long", message: "Short" }] }, "Long"],
    [{ errors: [{ message: "Short" }] }, "Short"],
    [{ errors: [] }, "fallback"],
    [{ errors: [null] }, "fallback"],
    ["Desktop authentication runtime is not ready", "fallback"],
    [new Error("plain"), "fallback"],
    [undefined, "fallback"],
  ])("%j gives %j", (error, text) => {
    expect(providerErrorMessage(error, "fallback")).toBe(text);
  });
});
