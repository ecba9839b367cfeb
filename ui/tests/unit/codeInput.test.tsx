import { fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import { CodeInput, putCodeText } from '../../src/components/CodeInput';

describe('putCodeText', () => {
  it.each([
    ['a pasted code with separators into the first box', '', 0, '12-34 56', '123456', 5],
    ['three digits into the fourth box keep the first three', '123', 3, '789', '123789', 5],
    ['three digits into the fourth box of an empty code', '', 3, '789', '   789', 5],
    ['one typed digit moves on by one', '12', 2, '3', '123', 3],
    ['digits past the last box are dropped', '1234', 4, '5678', '123456', 5],
    ['more than six digits keep six', '', 0, '1234567890', '123456', 5],
    ['text without digits blanks the box', '123456', 2, 'x', '12 456', 2],
    ['blanking the last box shortens the code', '123456', 5, '', '12345', 5],
  ])('%s', (_name, value, index, text, expected, focus) => {
    expect(putCodeText(value, index, text)).toEqual({ value: expected, focus });
  });
});

function Harness({ start = '', disabled = false }: { start?: string; disabled?: boolean }) {
  const [value, setValue] = useState(start);
  return (
    <>
      <CodeInput value={value} change={setValue} disabled={disabled} />
      <output data-testid="value">{JSON.stringify(value)}</output>
    </>
  );
}

const boxes = () => screen.getAllByRole('textbox') as HTMLInputElement[];
const value = () => JSON.parse(screen.getByTestId('value').textContent ?? '""');

describe('CodeInput', () => {
  it('labels six numeric boxes and focuses the first when enabled', () => {
    const { rerender } = render(<Harness disabled />);
    expect(screen.getByRole('group', { name: 'Email verification code' })).toBeTruthy();
    expect(boxes().map((box) => box.getAttribute('aria-label'))).toEqual([1, 2, 3, 4, 5, 6].map((n) => `Code digit ${n}`));
    expect(boxes().map((box) => box.getAttribute('autocomplete'))).toEqual(['one-time-code', 'off', 'off', 'off', 'off', 'off']);
    expect(boxes().every((box) => box.inputMode === 'numeric' && box.pattern === '[0-9]*')).toBe(true);
    expect(document.activeElement).not.toBe(boxes()[0]);
    rerender(<Harness />);
    expect(document.activeElement).toBe(boxes()[0]);
  });

  it('spreads a paste from the box pasted into and moves the focus', () => {
    render(<Harness start="12" />);
    fireEvent.paste(boxes()[3], { clipboardData: { getData: () => '789' } });
    expect(value()).toBe('12 789');
    expect(boxes().map((box) => box.value)).toEqual(['1', '2', '', '7', '8', '9']);
    expect(document.activeElement).toBe(boxes()[5]);
  });

  it('clears the previous box on backspace in an empty box', () => {
    render(<Harness start="1234" />);
    boxes()[4].focus();
    fireEvent.keyDown(boxes()[4], { key: 'Backspace' });
    expect(value()).toBe('123');
    expect(document.activeElement).toBe(boxes()[3]);
    fireEvent.keyDown(boxes()[3], { key: 'Backspace' });
    expect(value()).toBe('12');
    expect(document.activeElement).toBe(boxes()[2]);
  });

  it('clears a filled box itself, and the first box even when empty', () => {
    render(<Harness start="123" />);
    fireEvent.keyDown(boxes()[1], { key: 'Backspace' });
    expect(value()).toBe('1 3');
    fireEvent.keyDown(boxes()[0], { key: 'Backspace' });
    expect(value()).toBe('  3');
    expect(document.activeElement).toBe(boxes()[0]);
  });

  it('moves with the arrow keys but not past the ends', () => {
    render(<Harness />);
    fireEvent.keyDown(boxes()[0], { key: 'ArrowLeft' });
    expect(document.activeElement).toBe(boxes()[0]);
    fireEvent.keyDown(boxes()[0], { key: 'ArrowRight' });
    expect(document.activeElement).toBe(boxes()[1]);
    boxes()[5].focus();
    fireEvent.keyDown(boxes()[5], { key: 'ArrowRight' });
    expect(document.activeElement).toBe(boxes()[5]);
  });

  it('writes a typed digit and moves to the next box', () => {
    render(<Harness />);
    fireEvent.change(boxes()[0], { target: { value: '4' } });
    expect(value()).toBe('4');
    expect(document.activeElement).toBe(boxes()[1]);
  });
});
