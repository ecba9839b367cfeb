import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FeedbackToast, useToast, type ToastSeverity } from '../../src/components/FeedbackToast';

let show: (message: string, severity?: ToastSeverity) => void = () => undefined;

function Grab() {
  show = useToast().showToast;
  return null;
}

async function advance(ms: number) {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
}

const shown = () => document.querySelector('.feedback-message .MuiAlert-message')?.textContent ?? null;

describe('FeedbackToast', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    render(
      <FeedbackToast>
        <Grab />
      </FeedbackToast>,
    );
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('lets a second notice replace the first and stay its own full time', async () => {
    act(() => show('first'));
    await advance(3_000);
    act(() => show('second', 'success'));
    expect(shown()).toBe('second');
    expect(screen.getByRole('status')).toBeTruthy();
    await advance(6_400);
    expect(shown()).toBe('second');
    await advance(1_000);
    expect(shown()).toBeNull();
  });

  it('keeps an error for ten seconds as an alert', async () => {
    act(() => show('broken', 'error'));
    expect(screen.getByRole('alert').textContent).toContain('broken');
    await advance(9_900);
    expect(shown()).toBe('broken');
    await advance(1_000);
    expect(shown()).toBeNull();
  });

  it('stops while the pointer is over it and then closes after half its time', async () => {
    act(() => show('hover me'));
    const toast = document.querySelector('.feedback-toast')!;
    fireEvent.mouseEnter(toast);
    await advance(20_000);
    expect(shown()).toBe('hover me');
    fireEvent.mouseLeave(toast);
    await advance(3_200);
    expect(shown()).toBe('hover me');
    await advance(1_000);
    expect(shown()).toBeNull();
  });

  it('closes with its button, not with a click elsewhere', async () => {
    act(() => show('click'));
    fireEvent.click(document.body);
    await advance(10);
    expect(shown()).toBe('click');
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    await advance(1_000);
    expect(shown()).toBeNull();
  });

  it('shows markup from the service as plain text', () => {
    act(() => show('<b>bold</b>', 'error'));
    expect(document.querySelector('.feedback-message b')).toBeNull();
    expect(shown()).toBe('<b>bold</b>');
  });
});
