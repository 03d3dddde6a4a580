// The page the window tests load in place of the product's entry: the real
// application frame with the real command bridge, minus the sign-in screens
// in front of it. It is built into its own folder (dist-harness) and never
// embedded into the program. A test that reaches the cloud stand-in passes
// the stand-in's session token in the address (?token=...) and the
// user it was made for (?user=...).
import "@/i18n/setup";
import "@/styles/index.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { ThemeProvider } from "@/app/theme-provider";
import { DataClientScope } from "@/auth/data-client-scope";
import { setTokenSource } from "@/lib/commands";
import { AppShell } from "@/shell/app-shell";

const params = new URLSearchParams(window.location.search);
let token = params.get("token");
// The user the stand-in's token was made for, so that the team views know
// which member is the signed-in one.
const userId = params.get("user") ?? "harness-user";
setTokenSource(() => token);
// A stand-in's session token lives a minute; a driver that works the page
// for longer hands it fresh ones here.
declare global {
  interface Window {
    norveltaHarnessToken?: (next: string) => void;
  }
}
window.norveltaHarnessToken = (next: string) => {
  token = next;
};

const element = document.getElementById("root");
if (element) {
  createRoot(element).render(
    <StrictMode>
      <ThemeProvider defaultTheme="light" storageKey="norvelta.theme">
        <DataClientScope>
          <AppShell userId={userId} email="harness@norvelta.test" onSignOut={() => {}} />
        </DataClientScope>
      </ThemeProvider>
    </StrictMode>,
  );
}
