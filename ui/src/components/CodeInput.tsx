import { useEffect, useRef, type ClipboardEvent, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';

export const CODE_LENGTH = 6;

/** Six positions of a code value, blanks filling the end. */
export function codePositions(value: string): string[] {
  const positions = value.slice(0, CODE_LENGTH).split('');
  while (positions.length < CODE_LENGTH) positions.push(' ');
  return positions;
}

function joinPositions(positions: string[]): string {
  return positions.join('').replace(/ +$/, '');
}

/**
 * Puts text at box `index`: its digits fill that box and the following ones; text without digits
 * blanks the box. Returns the new value and the box that takes the focus.
 */
export function putCodeText(value: string, index: number, text: string): { value: string; focus: number } {
  const digits = text.replace(/[^0-9]/g, '').slice(0, CODE_LENGTH);
  const positions = codePositions(value);
  if (digits.length === 0) {
    positions[index] = ' ';
    return { value: joinPositions(positions), focus: index };
  }
  for (let offset = 0; offset < digits.length && index + offset < CODE_LENGTH; offset += 1) {
    positions[index + offset] = digits[offset];
  }
  return { value: joinPositions(positions), focus: Math.min(index + digits.length, CODE_LENGTH - 1) };
}

interface CodeInputProps {
  value: string;
  change: (value: string) => void;
  disabled?: boolean;
}

export function CodeInput({ value, change, disabled = false }: CodeInputProps) {
  const { t } = useTranslation();
  const boxes = useRef<Array<HTMLInputElement | null>>([]);
  const positions = codePositions(value);

  useEffect(() => {
    if (!disabled) boxes.current[0]?.focus();
  }, [disabled]);

  const focusBox = (index: number) => {
    const box = boxes.current[Math.max(0, Math.min(CODE_LENGTH - 1, index))];
    box?.focus();
    box?.select();
  };

  const put = (index: number, text: string) => {
    const next = putCodeText(value, index, text);
    change(next.value);
    if (/[0-9]/.test(text)) focusBox(next.focus);
  };

  const onPaste = (index: number) => (event: ClipboardEvent<HTMLInputElement>) => {
    event.preventDefault();
    put(index, event.clipboardData.getData('text'));
  };

  const onKeyDown = (index: number) => (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'ArrowLeft') {
      event.preventDefault();
      if (index > 0) focusBox(index - 1);
    } else if (event.key === 'ArrowRight') {
      event.preventDefault();
      if (index < CODE_LENGTH - 1) focusBox(index + 1);
    } else if (event.key === 'Backspace') {
      event.preventDefault();
      const target = positions[index] !== ' ' || index === 0 ? index : index - 1;
      const cleared = [...positions];
      cleared[target] = ' ';
      change(joinPositions(cleared));
      focusBox(target);
    }
  };

  return (
    <div className="verification-code-grid" role="group" aria-label={t('verificationCode')}>
      {positions.map((character, index) => (
        <input
          // The six boxes never change order.
          key={index}
          ref={(element) => {
            boxes.current[index] = element;
          }}
          className="verification-code-box"
          type="text"
          inputMode="numeric"
          pattern="[0-9]*"
          maxLength={CODE_LENGTH}
          autoComplete={index === 0 ? 'one-time-code' : 'off'}
          aria-label={t('codeDigitLabel', { number: index + 1 })}
          value={character === ' ' ? '' : character}
          disabled={disabled}
          onChange={(event) => put(index, event.target.value)}
          onPaste={onPaste(index)}
          onKeyDown={onKeyDown(index)}
          onFocus={(event) => event.target.select()}
        />
      ))}
    </div>
  );
}
