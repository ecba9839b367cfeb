import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';
// Sets the translation library up, as the page does before its first screen.
import '../../src/i18n';

afterEach(() => {
  cleanup();
  try {
    localStorage.clear();
  } catch {
    // Some tests replace the storage with one that fails.
  }
});
