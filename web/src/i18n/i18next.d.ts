// The English catalogue is the type of every key the interface asks for, so a
// key it does not hold (also one built from a template) fails to compile.
import "i18next";
import type { enUS } from "./en-US";

declare module "i18next" {
  interface CustomTypeOptions {
    defaultNS: "translation";
    resources: { translation: typeof enUS };
  }
}
