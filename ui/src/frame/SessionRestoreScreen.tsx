import { useEffect, useRef, useState } from 'react';
import Button from '@mui/material/Button';
import CircularProgress from '@mui/material/CircularProgress';
import { useTranslation } from 'react-i18next';
import { errorCode, restoreSession } from '../api';
import { isSessionUser, type LoginReason, type SessionUser } from './types';

export const RESTORE_RETRY_DELAYS_MS = [1_000, 3_000, 10_000, 30_000] as const;
export const RESTORE_DETAILS_AFTER_MS = 1_500;

interface SessionRestoreScreenProps {
  finish: (user: SessionUser | null, reason?: LoginReason) => void;
}

/** Restores the session the core keeps, retrying until it answers or the user signs in instead. */
export function SessionRestoreScreen({ finish }: SessionRestoreScreenProps) {
  const { t } = useTranslation();
  const [detailsShown, setDetailsShown] = useState(false);
  const [keychainLocked, setKeychainLocked] = useState(false);
  const finishRef = useRef(finish);
  finishRef.current = finish;
  const chosenSignIn = useRef(false);
  const done = useRef(false);

  useEffect(() => {
    let active = true;
    let inFlight = false;
    let attempts = 0;
    let retryTimer: number | undefined;

    const end = (user: SessionUser | null, reason?: LoginReason) => {
      if (done.current) return;
      done.current = true;
      active = false;
      window.clearTimeout(retryTimer);
      finishRef.current(user, reason);
    };

    const attempt = () => {
      if (!active || inFlight || chosenSignIn.current || done.current || document.hidden) return;
      inFlight = true;
      window.clearTimeout(retryTimer);
      retryTimer = undefined;
      restoreSession().then(
        (answer) => {
          inFlight = false;
          if (!active || chosenSignIn.current) return;
          end(isSessionUser(answer) ? answer : null);
        },
        (failure: unknown) => {
          inFlight = false;
          if (!active || chosenSignIn.current) return;
          const code = errorCode(failure);
          if (code === 'session_store_access') {
            end(null, 'access');
            return;
          }
          if (code === 'session_store_corrupt') {
            end(null, 'corrupt');
            return;
          }
          setKeychainLocked(code === 'session_store_locked');
          const delay = RESTORE_RETRY_DELAYS_MS[Math.min(attempts, RESTORE_RETRY_DELAYS_MS.length - 1)];
          attempts += 1;
          retryTimer = window.setTimeout(attempt, delay);
        },
      );
    };

    const detailsTimer = window.setTimeout(() => setDetailsShown(true), RESTORE_DETAILS_AFTER_MS);
    window.addEventListener('focus', attempt);
    window.addEventListener('online', attempt);
    document.addEventListener('visibilitychange', attempt);
    attempt();

    return () => {
      active = false;
      window.clearTimeout(detailsTimer);
      window.clearTimeout(retryTimer);
      window.removeEventListener('focus', attempt);
      window.removeEventListener('online', attempt);
      document.removeEventListener('visibilitychange', attempt);
    };
  }, []);

  const signIn = () => {
    if (done.current) return;
    chosenSignIn.current = true;
    done.current = true;
    finishRef.current(null);
  };

  return (
    <div className="auth-loading aurora-background" role="region" aria-label={t('loading')} aria-busy="true">
      {detailsShown ? (
        <section className="session-recovery">
          <img className="session-wordmark" src="/assets/zeptu-logo-dark.png" alt="Zeptu" />
          <div className="session-status" role="status">
            <CircularProgress size={16} />
            <span>{keychainLocked ? t('sessionKeychainLocked') : t('sessionRecovering')}</span>
          </div>
          <Button variant="outlined" className="session-sign-in" onClick={signIn}>
            {t('login')}
          </Button>
        </section>
      ) : (
        <img className="session-loading-icon" src="/assets/zeptu-icon.png" alt="" />
      )}
    </div>
  );
}
