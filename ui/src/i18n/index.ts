import i18next from 'i18next';
import { initReactI18next } from 'react-i18next';
import en from './locales/en.json';
import zh from './locales/zh.json';

export type Language = 'zh' | 'en';

export const LANGUAGE_STORAGE_KEY = 'zeptu.language';

export const dictionaries = { zh, en } as const;

function storedLanguage(): string | null {
  try {
    return globalThis.localStorage?.getItem(LANGUAGE_STORAGE_KEY) ?? null;
  } catch {
    return null;
  }
}

function browserLanguage(): string {
  try {
    return globalThis.navigator?.language ?? '';
  } catch {
    return '';
  }
}

/** The saved choice when it is "zh" or "en"; otherwise Chinese for a Chinese browser language. */
export function initialLanguage(): Language {
  const saved = storedLanguage();
  if (saved === 'zh' || saved === 'en') return saved;
  return browserLanguage().toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

export const i18n = i18next.createInstance();

i18n.use(initReactI18next).init({
  resources: { zh: { translation: zh }, en: { translation: en } },
  lng: initialLanguage(),
  fallbackLng: 'en',
  initAsync: false,
  // Values go in as they are; React escapes text when it renders it.
  interpolation: { escapeValue: false },
  returnNull: false,
  showSupportNotice: false,
});

/** "zh" when the library's current language is Chinese, else "en". */
export function currentLanguage(): Language {
  return (i18n.resolvedLanguage ?? i18n.language ?? '').toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

/** Keeps the choice (a storage failure only means it lasts until the page reloads) and switches. */
export function setLanguage(language: Language): void {
  try {
    globalThis.localStorage?.setItem(LANGUAGE_STORAGE_KEY, language);
  } catch {
    // Storage may be disabled; the switch still applies to this page.
  }
  void i18n.changeLanguage(language);
}

export function translate(key: string, values?: Record<string, unknown>): string {
  return i18n.t(key, values ?? {});
}
