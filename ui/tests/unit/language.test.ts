import { readFileSync } from 'node:fs';
import path from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { LANGUAGE_STORAGE_KEY, currentLanguage, i18n, initialLanguage, setLanguage, translate } from '../../src/i18n';
import en from '../../src/i18n/locales/en.json';
import zh from '../../src/i18n/locales/zh.json';

type Dictionary = { [key: string]: string | Dictionary };

function flatten(dictionary: Dictionary, prefix = ''): Map<string, string> {
  const entries = new Map<string, string>();
  for (const [key, value] of Object.entries(dictionary)) {
    if (typeof value === 'string') entries.set(prefix + key, value);
    else for (const [inner, text] of flatten(value, `${prefix}${key}.`)) entries.set(inner, text);
  }
  return entries;
}

function browserLanguage(language: string | undefined) {
  vi.spyOn(window.navigator, 'language', 'get').mockReturnValue(language as string);
}

describe('initialLanguage', () => {
  afterEach(() => {
    vi.restoreAllMocks();
    localStorage.clear();
  });

  it.each([
    [null, 'zh-CN', 'zh'],
    [null, 'zh-TW', 'zh'],
    [null, 'zh-Hans-CN', 'zh'],
    [null, 'ZH-hk', 'zh'],
    [null, 'en-GB', 'en'],
    [null, 'ja-JP', 'en'],
    [null, '', 'en'],
    [null, undefined, 'en'],
    ['en', 'zh-CN', 'en'],
    ['zh', 'en-US', 'zh'],
    ['fr', 'zh-CN', 'zh'],
    ['EN', 'zh-CN', 'zh'],
    ['', 'en-US', 'en'],
  ])('stored %s with browser language %s gives %s', (stored, browser, expected) => {
    if (stored !== null) localStorage.setItem(LANGUAGE_STORAGE_KEY, stored);
    browserLanguage(browser);
    expect(initialLanguage()).toBe(expected);
  });

  it('follows the browser language when the storage cannot be read', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('storage disabled');
    });
    browserLanguage('zh-CN');
    expect(initialLanguage()).toBe('zh');
  });
});

describe('setLanguage', () => {
  afterEach(() => {
    vi.restoreAllMocks();
    setLanguage('en');
  });

  it('keeps the choice and switches every text', () => {
    setLanguage('zh');
    expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe('zh');
    expect(currentLanguage()).toBe('zh');
    expect(translate('login')).toBe('登录账户');
    setLanguage('en');
    expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe('en');
    expect(translate('login')).toBe('Sign in');
  });

  it('still switches when the choice cannot be stored', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    setLanguage('zh');
    expect(currentLanguage()).toBe('zh');
  });

  it('fills placeholders without escaping and keeps an English reason in Chinese', () => {
    setLanguage('zh');
    expect(translate('codeSendFailed', { reason: 'Rate <limited> & "busy"' })).toBe('验证码发送失败：Rate <limited> & "busy"');
    expect(translate('resendAfter', { count: 42 })).toBe('42 秒后重发');
    setLanguage('en');
    expect(translate('validMinutes', { count: 1 })).toBe('Valid for 1 min');
  });

  it('reads a regional code of the library as its language', async () => {
    await i18n.changeLanguage('zh-TW');
    expect(currentLanguage()).toBe('zh');
    await i18n.changeLanguage('en-GB');
    expect(currentLanguage()).toBe('en');
  });
});

describe('the dictionaries', () => {
  const english = flatten(en as Dictionary);
  const chinese = flatten(zh as Dictionary);

  it('hold the same keys, every one with a text', () => {
    expect([...chinese.keys()].sort()).toEqual([...english.keys()].sort());
    expect(english.size).toBe(229);
    for (const [key, text] of [...english, ...chinese]) expect(text.trim(), key).not.toBe('');
  });

  it('give each key the same placeholders in both languages', () => {
    const allowed = new Set(['agent', 'count', 'email', 'max', 'model', 'ms', 'number', 'page', 'reason', 'series', 'version']);
    const names = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((match) => match[1]).sort();
    for (const [key, text] of english) {
      expect(names(chinese.get(key) ?? ''), key).toEqual(names(text));
      for (const name of names(text)) expect(allowed.has(name), `${key}: ${name}`).toBe(true);
    }
  });

  it('are covered by the characters kept in the interface font', () => {
    const kept = new Set(readFileSync(path.resolve(__dirname, '../../src/assets/fonts/characters.txt'), 'utf8'));
    const missing = new Set<string>();
    for (const text of [...english.values(), ...chinese.values()]) {
      for (const character of text) if (!kept.has(character)) missing.add(character);
    }
    expect([...missing].join(''), 'run scripts/make-font.py').toBe('');
  });
});
