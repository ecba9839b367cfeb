import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from 'react';
import Alert from '@mui/material/Alert';
import Snackbar, { type SnackbarCloseReason } from '@mui/material/Snackbar';
import { useTranslation } from 'react-i18next';

export type ToastSeverity = 'info' | 'success' | 'error';

interface Notice {
  serial: number;
  message: string;
  severity: ToastSeverity;
}

interface ToastApi {
  showToast: (message: string, severity?: ToastSeverity) => void;
}

const ToastContext = createContext<ToastApi>({ showToast: () => undefined });

export const ERROR_TOAST_MS = 10_000;
export const INFO_TOAST_MS = 6_500;

/** The single notice of the interface: a new one replaces the one on screen. */
export function FeedbackToast({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const [notice, setNotice] = useState<Notice | null>(null);
  const serial = useRef(0);

  const showToast = useCallback((message: string, severity: ToastSeverity = 'info') => {
    serial.current += 1;
    setNotice({ serial: serial.current, message, severity });
  }, []);

  const close = useCallback((_event?: unknown, reason?: SnackbarCloseReason) => {
    if (reason === 'clickaway') return;
    setNotice(null);
  }, []);

  const api = useMemo(() => ({ showToast }), [showToast]);
  const duration = notice?.severity === 'error' ? ERROR_TOAST_MS : INFO_TOAST_MS;

  return (
    <ToastContext.Provider value={api}>
      {children}
      {notice && (
        <Snackbar
          key={notice.serial}
          open
          className="feedback-toast"
          anchorOrigin={{ vertical: 'top', horizontal: 'center' }}
          autoHideDuration={duration}
          resumeHideDuration={duration / 2}
          onClose={close}
        >
          <Alert
            className={`feedback-message feedback-${notice.severity}`}
            severity={notice.severity}
            role={notice.severity === 'error' ? 'alert' : 'status'}
            closeText={t('close')}
            onClose={() => close()}
          >
            {notice.message}
          </Alert>
        </Snackbar>
      )}
    </ToastContext.Provider>
  );
}

export function useToast(): ToastApi {
  return useContext(ToastContext);
}
