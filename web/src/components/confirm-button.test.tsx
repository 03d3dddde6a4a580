import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import { ConfirmButton } from "./confirm-button";
import { Button } from "./ui/button";

// A trigger that its own action disables until `finish` is called.
function Batch({ finishers }: { finishers: (() => void)[] }) {
  const [busy, setBusy] = useState(false);
  return (
    <>
      <ConfirmButton
        trigger={<Button disabled={busy}>Sync selected</Button>}
        title="Sync the selected skills?"
        description="They are uploaded."
        action="Sync"
        onConfirm={() => {
          setBusy(true);
          finishers.push(() => setBusy(false));
        }}
      />
      <input aria-label="Elsewhere" />
    </>
  );
}

// Confirms the batch; answers the trigger, disabled now, and the call that
// finishes the action.
async function confirmBatch() {
  const user = userEvent.setup();
  const finishers: (() => void)[] = [];
  render(<Batch finishers={finishers} />);
  await user.click(screen.getByRole("button", { name: "Sync selected" }));
  await user.click(await screen.findByRole("button", { name: "Sync" }));
  await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
  const trigger = screen.getByRole("button", { name: "Sync selected" }) as HTMLButtonElement;
  expect(trigger.disabled).toBe(true);
  return { trigger, finish: () => finishers[0]() };
}

describe("ConfirmButton", () => {
  it("gives the focus back to its trigger once the action that disabled it has finished", async () => {
    const { trigger, finish } = await confirmBatch();
    expect(document.activeElement).toBe(document.body);
    finish();
    await waitFor(() => expect(document.activeElement).toBe(trigger));
  });

  it("leaves the focus where the user put it while the action ran", async () => {
    const { trigger, finish } = await confirmBatch();
    const elsewhere = screen.getByRole("textbox", { name: "Elsewhere" });
    elsewhere.focus();
    finish();
    await waitFor(() => expect(trigger.disabled).toBe(false));
    expect(document.activeElement).toBe(elsewhere);
  });
});
