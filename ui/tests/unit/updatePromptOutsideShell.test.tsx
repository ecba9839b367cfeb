import { outsideCalls } from './outsideShellBridge';
import { act, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { UpdatePrompt } from '../../src/update/UpdatePrompt';

describe('UpdatePrompt outside the shell', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it('never checks and shows nothing', async () => {
    vi.useFakeTimers();
    const view = render(<UpdatePrompt />);
    await act(async () => {
      window.dispatchEvent(new Event('focus'));
      vi.advanceTimersByTime(3_600_000);
    });
    expect(outsideCalls).toEqual([]);
    expect(view.container.innerHTML).toBe('');
  });
});
