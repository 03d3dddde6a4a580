// Lint settings for the interface (web/) and the stand-ins (tools/devstack/).
// `npm run lint` runs ESLint from the repository root with this file, so the
// patterns below match under both folders.
import js from "@eslint/js";
import importPlugin from "eslint-plugin-import";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

// The interface's folders import one way: features (library, discover,
// teams, update, auth) build on components and lib; the shell composes the
// features; app starts everything. Nothing imports back up that order.
const FEATURES = ["library", "discover", "teams", "update", "auth"];
const src = (folder) => `./web/src/${folder}`;
const oneWayFolders = [
  { target: src("lib"), from: [...FEATURES, "shell", "app", "components"].map(src) },
  { target: src("components"), from: [...FEATURES, "shell", "app"].map(src) },
  ...FEATURES.map((feature) => ({
    target: src(feature),
    from: [...FEATURES.filter((other) => other !== feature), "shell", "app"].map(src),
  })),
  { target: src("shell"), from: [src("app")] },
];

export default tseslint.config(
  { ignores: ["**/node_modules/**", "**/dist/**", "**/dist-harness/**"] },
  {
    files: ["web/**/*.{ts,tsx}"],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    languageOptions: { globals: globals.browser },
    plugins: { "react-hooks": reactHooks, import: importPlugin },
    settings: {
      "import/resolver": { typescript: { project: "web/tsconfig.app.json" } },
      "import/parsers": { "@typescript-eslint/parser": [".ts", ".tsx"] },
    },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      "import/no-cycle": "error",
      "import/no-restricted-paths": ["error", { zones: oneWayFolders }],
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
  {
    files: ["tools/devstack/**/*.mjs"],
    extends: [js.configs.recommended],
    languageOptions: { globals: globals.node },
    rules: {
      "no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_", caughtErrors: "none" }],
    },
  },
);
