import i18next, { type i18n as I18n } from "i18next";
import { initReactI18next } from "react-i18next";
import { enUS } from "./en-US";
import { zhCN } from "./zh-CN";

export const LANGUAGE_STORAGE_KEY = "norvelta.language";
export const SUPPORTED_LANGUAGES = ["en-US", "zh-CN"] as const;
export type Language = (typeof SUPPORTED_LANGUAGES)[number];
export const FALLBACK_LANGUAGE: Language = "en-US";

export const resources = {
  "en-US": { translation: enUS },
  "zh-CN": { translation: zhCN },
} as const;

function isLanguage(value: unknown): value is Language {
  return value === "en-US" || value === "zh-CN";
}

function readStoredLanguage(storage: Storage | undefined): string | null {
  try {
    return storage?.getItem(LANGUAGE_STORAGE_KEY) ?? null;
  } catch {
    // Storage can be unavailable (privacy settings, sandboxed frames); the
    // system language decides then.
    return null;
  }
}

/**
 * Picks the language for this page load: a valid stored choice wins; otherwise
 * any Chinese system language (Traditional included) gives Simplified Chinese
 * and everything else English. Nothing is written here: the choice is stored
 * only when the user changes the language.
 */
export function detectLanguage(storage: Storage | undefined, browserLanguage: string | undefined): Language {
  const stored = readStoredLanguage(storage);
  if (isLanguage(stored)) return stored;
  return (browserLanguage ?? "").toLowerCase().startsWith("zh") ? "zh-CN" : "en-US";
}

function browserLanguage(): string | undefined {
  if (typeof navigator === "undefined") return undefined;
  return navigator.language || navigator.languages?.[0];
}

function localStorageOrUndefined(): Storage | undefined {
  try {
    return typeof window === "undefined" ? undefined : window.localStorage;
  } catch {
    return undefined;
  }
}

function reflectLanguage(language: string) {
  if (typeof document !== "undefined") document.documentElement.lang = language;
}

function onLanguageChanged(language: string) {
  try {
    localStorageOrUndefined()?.setItem(LANGUAGE_STORAGE_KEY, language);
  } catch {
    // A full or blocked storage must not break the switch itself.
  }
  reflectLanguage(language);
}

/**
 * Sets the catalogue up on the given i18next instance. React escapes what it
 * renders, so interpolation does not escape a second time; translated texts
 * are always rendered as text, never as HTML.
 */
export function setupI18n(
  instance: I18n = i18next,
  language: Language = detectLanguage(localStorageOrUndefined(), browserLanguage()),
): I18n {
  if (!instance.isInitialized) {
    instance.use(initReactI18next);
    void instance.init({
      resources,
      lng: language,
      fallbackLng: FALLBACK_LANGUAGE,
      interpolation: { escapeValue: false },
      initAsync: false,
    });
    instance.on("languageChanged", onLanguageChanged);
  }
  reflectLanguage(instance.language ?? language);
  return instance;
}

/** The language the language button switches to: the other one. */
export function otherLanguage(current: string | undefined): Language {
  return current === "zh-CN" ? "en-US" : "zh-CN";
}

export { i18next as i18n };
