import type { ReactNode } from 'react';
import Alert, { type AlertColor } from '@mui/material/Alert';
import Button from '@mui/material/Button';

/** A notice that something could not be loaded, with a Retry button that loads it again. */
export function RetryAlert({
  className,
  severity,
  onRetry,
  children,
}: {
  className: string;
  severity: AlertColor;
  onRetry: () => void;
  children: ReactNode;
}) {
  return (
    <Alert
      className={className}
      severity={severity}
      action={
        <Button color="inherit" size="small" onClick={onRetry}>
          Retry
        </Button>
      }
    >
      {children}
    </Alert>
  );
}
