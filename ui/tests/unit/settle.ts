import { act } from '@testing-library/react';
import { vi } from 'vitest';

/** Lets the pending promise callbacks run, `rounds` microtask turns deep, inside act. */
export async function flush(rounds = 5) {
  await act(async () => {
    for (let round = 0; round < rounds; round += 1) await Promise.resolve();
  });
}

/** Moves the fake clock on by `ms`, then lets what that started settle (see flush). */
export async function advance(ms: number, rounds = 5) {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
  await flush(rounds);
}
