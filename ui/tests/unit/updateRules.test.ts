import { describe, expect, it } from 'vitest';
import { CheckSchedule, nextOffer, progressPercent, readOffer, rejectionKey } from '../../src/update/rules';
import { i18n } from '../../src/i18n';

const known = (key: string) => i18n.exists(key);

describe('progressPercent', () => {
  it.each<[unknown, number | null]>([
    [{ received: 3, total: 7 }, 42],
    [{ received: 0, total: 7 }, 0],
    [{ received: 7, total: 7 }, 100],
    [{ received: 9, total: 7 }, 100],
    [{ received: 5, total: 0 }, null],
    [{ received: 5, total: null }, null],
    [{ received: 5 }, null],
    [{ received: 'x', total: 7 }, null],
    [null, null],
  ])('%j gives %s', (message, percent) => {
    expect(progressPercent(message)).toBe(percent);
  });
});

describe('offers', () => {
  const offer = { version: '0.1.47', currentVersion: '0.1.46', notes: 'Fixes' };

  it('reads an offer, null, or an answer of another shape', () => {
    expect(readOffer(offer)).toEqual(offer);
    expect(readOffer({ version: '0.1.47', currentVersion: '0.1.46' })).toEqual({ ...offer, notes: null });
    expect(readOffer(null)).toBeNull();
    for (const odd of ['0.1.47', [], {}, { version: 47 }, { version: '' }]) expect(readOffer(odd)).toBeUndefined();
  });

  it('keeps the offer on screen for an answer of the same version', () => {
    const same = { ...offer, notes: 'Other notes' };
    expect(nextOffer(offer, same)).toBe(offer);
    const newer = { ...offer, version: '0.1.48' };
    expect(nextOffer(offer, newer)).toBe(newer);
    expect(nextOffer(offer, null)).toBeNull();
    expect(nextOffer(null, offer)).toBe(offer);
  });
});

describe('rejectionKey', () => {
  it.each([
    'updateBusy',
    'updateChanged',
    'updateNetwork',
    'updateSignature',
    'updatePermission',
    'updateSpace',
    'updateInstallError',
    'updateMoveApp',
  ])('keeps the message key %s', (key) => {
    expect(rejectionKey(key, known)).toBe(key);
    expect(rejectionKey(new Error(key), known)).toBe(key);
  });

  it.each(['network_error: connection refused', 'updateSomethingNew', 'UpdateBusy', '', 'appUpdate'])(
    'reads %j as the network text',
    (text) => {
      expect(rejectionKey(text, known)).toBe('updateNetwork');
    },
  );

  it('reads a rejection that is not a text as the network text', () => {
    expect(rejectionKey(undefined, known)).toBe('updateNetwork');
    expect(rejectionKey({ code: 1 }, known)).toBe('updateNetwork');
  });
});

describe('CheckSchedule', () => {
  it('backs off from a minute, doubling up to six hours', () => {
    const schedule = new CheckSchedule();
    expect(schedule.due(0)).toBe(true);
    const waits: number[] = [];
    let now = 1_000_000;
    for (let failure = 0; failure < 11; failure += 1) {
      schedule.failed(now);
      waits.push((schedule.nextDue - now) / 1000);
      expect(schedule.due(schedule.nextDue - 1)).toBe(false);
      now = schedule.nextDue;
      expect(schedule.due(now)).toBe(true);
    }
    expect(waits).toEqual([60, 120, 240, 480, 960, 1920, 3840, 7680, 15360, 21600, 21600]);
  });

  it('waits six hours after an answer and starts the back-off afresh', () => {
    const schedule = new CheckSchedule();
    schedule.failed(0);
    schedule.failed(60_000);
    schedule.answered(100_000);
    expect(schedule.nextDue).toBe(100_000 + 21_600_000);
    schedule.failed(200_000);
    expect(schedule.nextDue).toBe(260_000);
    schedule.force();
    expect(schedule.due(0)).toBe(true);
    schedule.checking = true;
    expect(schedule.due(0)).toBe(false);
  });
});
