import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import Alert from '@mui/material/Alert';
import Snackbar, { type SnackbarCloseReason } from '@mui/material/Snackbar';
import { useTranslation } from 'react-i18next';

export type ToastSeverity = 'info' | 'success' | 'error';

/** Who raised a notice: a scope whose notices end with it, or none. */
interface Owner {
  live: boolean;
}

interface Notice {
  serial: number;
  message: string;
  severity: ToastSeverity;
  owner: Owner | null;
}

export interface ToastApi {
  showToast: (message: string, severity?: ToastSeverity) => void;
}

interface ToastControl {
  show: (message: string, severity: ToastSeverity, owner: Owner | null) => void;
  /** Closes the notice on screen when the owner raised it. */
  dismiss: (owner: Owner) => void;
}

const ToastContext = createContext<ToastApi>({ showToast: () => undefined });
const ToastControlContext = createContext<ToastControl>({ show: () => undefined, dismiss: () => undefined });

export const ERROR_TOAST_MS = 10_000;
export const INFO_TOAST_MS = 6_500;

/**
 * While a notice is up, the page's root element carries "data-feedback-toast" and the notice's
 * bottom edge (in CSS pixels from the top of the window) as "--feedback-toast-bottom", so that an
 * open dialog can keep below it (the style sheet does that) instead of lying under it.
 */
function useNoticeClearance(notice: HTMLElement | null) {
  useLayoutEffect(() => {
    if (!notice) return undefined;
    const root = document.documentElement;
    // Layout offsets, not the drawn box: the notice grows in from a smaller scale.
    const measure = () => root.style.setProperty('--feedback-toast-bottom', `${Math.ceil(notice.offsetTop + notice.offsetHeight)}px`);
    measure();
    root.setAttribute('data-feedback-toast', '');
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(measure);
    observer?.observe(notice);
    window.addEventListener('resize', measure);
    return () => {
      observer?.disconnect();
      window.removeEventListener('resize', measure);
      root.removeAttribute('data-feedback-toast');
      root.style.removeProperty('--feedback-toast-bottom');
    };
  }, [notice]);
}

/** The single notice of the interface: a new one replaces the one on screen. */
export function FeedbackToast({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const [notice, setNotice] = useState<Notice | null>(null);
  const serial = useRef(0);
  const [shown, setShown] = useState<HTMLDivElement | null>(null);
  useNoticeClearance(shown);

  const show = useCallback((message: string, severity: ToastSeverity, owner: Owner | null) => {
    serial.current += 1;
    setNotice({ serial: serial.current, message, severity, owner });
  }, []);
  const dismiss = useCallback((owner: Owner) => {
    setNotice((current) => (current?.owner === owner ? null : current));
  }, []);
  const showToast = useCallback((message: string, severity: ToastSeverity = 'info') => show(message, severity, null), [show]);

  const close = useCallback((_event?: unknown, reason?: SnackbarCloseReason) => {
    if (reason === 'clickaway') return;
    setNotice(null);
  }, []);

  const api = useMemo(() => ({ showToast }), [showToast]);
  const control = useMemo(() => ({ show, dismiss }), [show, dismiss]);
  const duration = notice?.severity === 'error' ? ERROR_TOAST_MS : INFO_TOAST_MS;

  return (
    <ToastControlContext.Provider value={control}>
      <ToastContext.Provider value={api}>
        {children}
        {notice && (
          <Snackbar
            key={notice.serial}
            ref={setShown}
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
    </ToastControlContext.Provider>
  );
}

/**
 * Notices that belong to `scope` (the signed-in user, say): when the scope changes or the caller
 * goes away, the one on screen closes and any raised later through the old scope (the late answer
 * of an operation still running) is dropped. Give it to the components of the scope with ToastScope.
 */
export function useScopedToast(scope: unknown): ToastApi {
  const control = useContext(ToastControlContext);
  // A new owner for every scope.
  const owner = useMemo<Owner>(() => ({ live: true }), [scope]);
  useEffect(() => {
    owner.live = true;
    return () => {
      owner.live = false;
      control.dismiss(owner);
    };
  }, [control, owner]);
  const showToast = useCallback(
    (message: string, severity: ToastSeverity = 'info') => {
      if (owner.live) control.show(message, severity, owner);
    },
    [control, owner],
  );
  return useMemo(() => ({ showToast }), [showToast]);
}

/** Hands a scope's notices (from useScopedToast) to the components inside. */
export function ToastScope({ api, children }: { api: ToastApi; children: ReactNode }) {
  return <ToastContext.Provider value={api}>{children}</ToastContext.Provider>;
}

export function useToast(): ToastApi {
  return useContext(ToastContext);
}
