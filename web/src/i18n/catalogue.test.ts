import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import i18next from "i18next";
import { describe, expect, it } from "vitest";
import { marketCategories } from "@/lib/queries";
import { enUS } from "./en-US";
import { detectLanguage, LANGUAGE_STORAGE_KEY, setupI18n } from "./index";
import { zhCN } from "./zh-CN";

type Tree = { [key: string]: string | Tree };

function flatten(tree: Tree, prefix = ""): Map<string, string> {
  const out = new Map<string, string>();
  for (const [key, value] of Object.entries(tree)) {
    const path = prefix ? `${prefix}.${key}` : key;
    if (typeof value === "string") out.set(path, value);
    else for (const [k, v] of flatten(value, path)) out.set(k, v);
  }
  return out;
}

const en = flatten(enUS);
const zh = flatten(zhCN);
const PLURAL = /_(one|other)$/;
const pluralBase = (key: string) => key.replace(PLURAL, "");

function placeholders(text: string): string[] {
  return [...text.matchAll(/{{(\w+)}}/g)].map((m) => m[1]).sort();
}

function freshInstance(language: "en-US" | "zh-CN") {
  return setupI18n(i18next.createInstance(), language);
}

describe("catalogue structure", () => {
  it("has the groups in the same order in both languages", () => {
    expect(Object.keys(enUS)).toEqual([
      "nav",
      "auth",
      "updates",
      "teams",
      "actions",
      "library",
      "local",
      "search",
      "filters",
      "status",
      "skill",
      "agents",
      "sync",
      "cloud",
      "discover",
      "installTargets",
      "empty",
      "errors",
      "issues",
      "sources",
      "sections",
      "settings",
    ]);
    expect(Object.keys(zhCN)).toEqual(Object.keys(enUS));
  });

  it("differs between the languages only in plural forms", () => {
    const onlyEn = [...en.keys()].filter((key) => !zh.has(key));
    const onlyZh = [...zh.keys()].filter((key) => !en.has(key));
    expect(onlyEn.every((key) => PLURAL.test(key))).toBe(true);
    // Every English plural text is a single plain key in Chinese.
    expect(new Set(onlyEn.map(pluralBase))).toEqual(new Set([...onlyZh, "teams.summary"]));
    expect(zh.has("teams.summary") && en.has("teams.summary")).toBe(true);
    for (const key of onlyEn) expect(en.has(`${pluralBase(key)}_${key.endsWith("_one") ? "other" : "one"}`)).toBe(true);
  });

  it("uses the same placeholders in both languages", () => {
    for (const [key, text] of zh) {
      const english = en.get(key) ?? en.get(`${key}_other`);
      expect(english, key).toBeDefined();
      expect(placeholders(text), key).toEqual(placeholders(english!));
    }
  });

  it("names each market category", () => {
    for (const { key } of marketCategories) {
      expect(en.has(`discover.categories.${key}`)).toBe(true);
      expect(zh.has(`discover.categories.${key}`)).toBe(true);
    }
  });

  it("knows every key the code asks for", () => {
    const root = join(process.cwd(), "src");
    const files: string[] = [];
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) walk(path);
        else if (/\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name)) files.push(path);
      }
    };
    walk(root);
    const used = new Set<string>();
    // Keys handed to t() directly, and keys kept in variables first (error
    // states, fallbacks): any quoted text that starts with a catalogue group.
    const groups = Object.keys(enUS).join("|");
    const quotedKey = new RegExp(`["'\`]((?:${groups})\\.[\\w.]*\\w)["'\`]`, "g");
    for (const file of files) {
      const source = readFileSync(file, "utf8");
      for (const match of source.matchAll(/\bt\(\s*["'`]([^"'`$]+)["'`]/g)) used.add(match[1]);
      for (const match of source.matchAll(quotedKey)) used.add(match[1]);
    }
    expect(used.size).toBeGreaterThan(0);
    // Translated texts are inserted unescaped, so they must only ever be
    // rendered as text.
    const htmlSinks = files.filter((file) =>
      /dangerouslySetInnerHTML|\.innerHTML\s*=/.test(readFileSync(file, "utf8")),
    );
    expect(htmlSinks).toEqual([]);
    const missing = [...used].filter((key) => !(en.has(key) || en.has(`${key}_other`)) || !zh.has(key));
    expect(missing).toEqual([]);
  });
});

describe("lookup", () => {
  it.each([
    ["en-US", 1, "1 storage folder"],
    ["en-US", 0, "0 storage folders"],
    ["en-US", 2, "2 storage folders"],
    ["zh-CN", 1, "1 个存储目录"],
    ["zh-CN", 2, "2 个存储目录"],
  ] as const)("%s library.locationCount with count %i", (language, count, text) => {
    expect(freshInstance(language).t("library.locationCount", { count })).toBe(text);
  });

  it("shows the plain teams.summary without a count", () => {
    expect(freshInstance("en-US").t("teams.summary", { members: 1, skills: 2 })).toBe("1 members · 2 skills");
  });

  it("inserts values without escaping and falls back", () => {
    const t = freshInstance("en-US").t;
    expect(t("library.selectSkill", { name: "<b>&</b>" })).toBe("Select <b>&</b>");
    // The catalogue types every key, so a key it does not hold is a compile
    // error (the build checks that this line still is one); at run time the
    // key itself is shown.
    // @ts-expect-error a key the catalogue does not hold
    expect(t("no.such.key")).toBe("no.such.key");
    const zhT = freshInstance("zh-CN").t;
    expect(zhT("library.summary", { count: 3, locationCount: "2 个存储目录" })).toBe(
      "全盘发现 3 个 Skill，分布在 2 个存储目录",
    );
  });

  it.each([
    ["en-US", "Revision 3"],
    ["zh-CN", "版本 3"],
  ] as const)("%s names a synced skill's revision in its own language", (language, text) => {
    expect(freshInstance(language).t("sync.revision", { revision: 3 })).toBe(text);
  });

  it("labels the language button with the other language", () => {
    expect(freshInstance("en-US").t("actions.language")).toBe("中文");
    expect(freshInstance("zh-CN").t("actions.language")).toBe("EN");
  });
});

describe("language choice", () => {
  const storageWith = (value: string | null) => {
    window.localStorage.clear();
    if (value !== null) window.localStorage.setItem(LANGUAGE_STORAGE_KEY, value);
    return window.localStorage;
  };

  it.each([
    ["zh-CN", "en-GB", "zh-CN"],
    ["en-US", "zh-TW", "en-US"],
    ["en-US", "zh-Hant", "en-US"],
    ["fr", "zh-TW", "zh-CN"],
    ["fr", "zh-Hant", "zh-CN"],
    ["fr", "en-GB", "en-US"],
    ["fr", "ja", "en-US"],
    [null, "zh-TW", "zh-CN"],
    [null, "zh-Hant-HK", "zh-CN"],
    [null, "en-GB", "en-US"],
    [null, "ja", "en-US"],
    [null, "fr-FR", "en-US"],
    ["zh-cn", "ja", "en-US"],
  ])("stored %s with system %s starts in %s", (stored, system, expected) => {
    const storage = storageWith(stored);
    expect(detectLanguage(storage, system)).toBe(expected);
    // Detection never writes.
    expect(storage.getItem(LANGUAGE_STORAGE_KEY)).toBe(stored);
  });

  it("stores the language and keeps <html lang> current on change", async () => {
    const instance = freshInstance("en-US");
    expect(document.documentElement.lang).toBe("en-US");
    await instance.changeLanguage("zh-CN");
    expect(window.localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe("zh-CN");
    expect(document.documentElement.lang).toBe("zh-CN");
    expect(instance.t("nav.library")).toBe("我的技能");
  });
});
