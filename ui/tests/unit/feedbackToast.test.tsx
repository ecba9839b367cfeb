import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FeedbackToast, ToastScope, useScopedToast, useToast, type ToastSeverity } from '../../src/components/FeedbackToast';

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

describe('scoped notices', () => {
  let scoped: (message: string, severity?: ToastSeverity) => void = () => undefined;
  let outside: (message: string, severity?: ToastSeverity) => void = () => undefined;

  function Scope({ scope }: { scope: string | undefined }) {
    const api = useScopedToast(scope);
    scoped = api.showToast;
    return (
      <ToastScope api={api}>
        <Grab />
      </ToastScope>
    );
  }
  function Outside() {
    outside = useToast().showToast;
    return null;
  }

  const tree = (scope: string | undefined) => (
    <FeedbackToast>
      <Outside />
      <Scope scope={scope} />
    </FeedbackToast>
  );

  it('end with their scope, and one raised later through the old scope is dropped', () => {
    const { rerender } = render(tree('u-1'));
    // Inside the scope, useToast is the scope's.
    act(() => show('Connected (2ms)', 'success'));
    expect(shown()).toBe('Connected (2ms)');
    const late = show;
    rerender(tree(undefined));
    expect(shown()).toBeNull();
    act(() => late('a late answer'));
    expect(shown()).toBeNull();
    act(() => scoped('the new scope'));
    expect(shown()).toBe('the new scope');
  });

  it('leave a notice of no scope on screen', () => {
    const { rerender } = render(tree('u-1'));
    act(() => scoped('of the session'));
    act(() => outside('Session expired', 'error'));
    rerender(tree(undefined));
    expect(shown()).toBe('Session expired');
  });
});
