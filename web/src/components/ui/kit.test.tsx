import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import i18next from "i18next";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { cn } from "@/lib/utils";
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "./alert-dialog";
import { Badge } from "./badge";
import { Button } from "./button";
import { Checkbox } from "./checkbox";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogTitle } from "./dialog";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "./select";
import { Sheet, SheetContent, SheetDescription, SheetTitle } from "./sheet";

describe("cn", () => {
  it.each([
    [["h-8 px-2.5", "h-10"], "px-2.5 h-10"],
    [["text-sm", "text-ui"], "text-ui"],
    [["text-caption", "text-muted-foreground"], "text-caption text-muted-foreground"],
    [["tracking-tight", "tracking-heading"], "tracking-heading"],
    [["rounded-lg", false, null, { "rounded-4xl": true, hidden: false }], "rounded-4xl"],
    [["bg-primary", ["hover:bg-primary/80", "bg-muted"]], "hover:bg-primary/80 bg-muted"],
  ])("cn(%j) gives %s", (inputs, expected) => {
    expect(cn(...inputs)).toBe(expected);
  });

  it("lets a caller's height replace the button's", () => {
    render(<Button className="h-11">Go</Button>);
    const button = screen.getByRole("button");
    expect(button.className.split(" ")).toContain("h-11");
    expect(button.className.split(" ")).not.toContain("h-8");
    expect(button.dataset).toMatchObject({ slot: "button", variant: "default", size: "default" });
  });

  it("marks badges with their slot and variant", () => {
    render(<Badge variant="outline">New</Badge>);
    expect(screen.getByText("New").dataset).toMatchObject({ slot: "badge", variant: "outline" });
  });
});

describe("Checkbox", () => {
  it("shows a minus when indeterminate and reports true when pressed", async () => {
    const onCheckedChange = vi.fn();
    render(<Checkbox checked="indeterminate" onCheckedChange={onCheckedChange} aria-label="all" />);
    const box = screen.getByRole("checkbox");
    expect(box.dataset.slot).toBe("checkbox");
    expect(box.querySelector("[data-slot=checkbox-indicator] svg")?.getAttribute("class")).toContain("lucide-minus");
    await userEvent.click(box);
    expect(onCheckedChange).toHaveBeenCalledWith(true);
  });
});

describe("AlertDialog", () => {
  function Confirm({ onConfirm }: { onConfirm: (event: React.MouseEvent) => void }) {
    const [open, setOpen] = useState(true);
    return (
      <AlertDialog open={open} onOpenChange={setOpen}>
        <AlertDialogContent size="sm">
          <AlertDialogHeader>
            <AlertDialogTitle>Delete?</AlertDialogTitle>
            <AlertDialogDescription>Gone for good.</AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel>Cancel</AlertDialogCancel>
            <AlertDialogAction variant="destructive" onClick={onConfirm}>
              Delete
            </AlertDialogAction>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
    );
  }

  it("stays open when the action prevents the default", async () => {
    render(<Confirm onConfirm={(event) => event.preventDefault()} />);
    const action = screen.getByRole("button", { name: "Delete" });
    expect(action.dataset).toMatchObject({ slot: "alert-dialog-action", variant: "destructive" });
    expect(screen.getByRole("alertdialog").dataset).toMatchObject({ slot: "alert-dialog-content", size: "sm" });
    await userEvent.click(action);
    expect(screen.queryByRole("alertdialog")).not.toBeNull();
  });

  it("closes on the action otherwise, and on cancel", async () => {
    const first = render(<Confirm onConfirm={() => {}} />);
    await userEvent.click(screen.getByRole("button", { name: "Delete" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    first.unmount();
    render(<Confirm onConfirm={() => {}} />);
    const cancel = screen.getByRole("button", { name: "Cancel" });
    expect(cancel.dataset).toMatchObject({ slot: "alert-dialog-cancel", variant: "outline" });
    await userEvent.click(cancel);
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });
});

describe("Select", () => {
  it("keeps showing the placeholder when the caller keeps the value empty", async () => {
    const onValueChange = vi.fn();
    render(
      <Select value="" onValueChange={onValueChange}>
        <SelectTrigger size="sm" aria-label="agent">
          <SelectValue placeholder="Use agent" />
        </SelectTrigger>
        <SelectContent>
          <SelectItem value="codex">Codex</SelectItem>
          <SelectItem value="claude">Claude Code</SelectItem>
        </SelectContent>
      </Select>,
    );
    const trigger = screen.getByRole("combobox");
    expect(trigger.dataset).toMatchObject({ slot: "select-trigger", size: "sm" });
    expect(trigger.textContent).toBe("Use agent");
    await userEvent.click(trigger);
    const option = await screen.findByRole("option", { name: "Claude Code" });
    expect(option.dataset.slot).toBe("select-item");
    expect(document.querySelector("[data-slot=select-content]")?.getAttribute("data-align-trigger")).toBe("true");
    await userEvent.click(option);
    expect(onValueChange).toHaveBeenCalledWith("claude");
    expect(screen.getByRole("combobox").textContent).toBe("Use agent");
  });
});

describe("overlay close texts", () => {
  it("are the untranslated 'Close' in every language", async () => {
    await i18next.changeLanguage("zh-CN");
    try {
      render(
        <Dialog open>
          <DialogContent>
            <DialogTitle>标题</DialogTitle>
            <DialogDescription>说明</DialogDescription>
            <DialogFooter showCloseButton />
          </DialogContent>
        </Dialog>,
      );
      const dialog = screen.getByRole("dialog");
      expect(dialog.dataset.slot).toBe("dialog-content");
      expect(screen.getAllByRole("button", { name: "Close" })).toHaveLength(2);
      expect(dialog.querySelector("[data-slot=dialog-close] .sr-only")?.textContent).toBe("Close");
    } finally {
      await i18next.changeLanguage("en-US");
    }
  });

  it("gives the sheet a Close button and its slots", () => {
    render(
      <Sheet open>
        <SheetContent>
          <SheetTitle>Team skill</SheetTitle>
          <SheetDescription>Details</SheetDescription>
        </SheetContent>
      </Sheet>,
    );
    expect(screen.getByRole("dialog").dataset.slot).toBe("sheet-content");
    expect(screen.getByRole("button", { name: "Close" })).toBeTruthy();
    expect(document.querySelector("[data-slot=sheet-overlay]")).not.toBeNull();
  });
});
