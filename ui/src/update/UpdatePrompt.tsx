// The header's update prompt: checks for a newer signed version on its own schedule and carries
// the download, the install and restart, or the installer download in the browser. It talks to the
// shell's update commands directly and stays silent outside the shell.
import { useCallback, useEffect, useRef, useState } from 'react';
import Alert from '@mui/material/Alert';
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogTitle from '@mui/material/DialogTitle';
import LinearProgress from '@mui/material/LinearProgress';
import Download from '@mui/icons-material/Download';
import { useTranslation } from 'react-i18next';
import { createChannel, invokeCommand, isDesktop } from '../bridge';
import { rejectionText } from '../api/errors';
import { i18n } from '../i18n';
import {
  CHECK_TICK_MS,
  CheckSchedule,
  nextOffer,
  progressPercent,
  readOffer,
  rejectionKey,
  type Offer,
  type UpdatePhase,
} from './rules';
import './update.css';

export function UpdatePrompt() {
  return isDesktop ? <DesktopUpdatePrompt /> : null;
}

function DesktopUpdatePrompt() {
  const { t } = useTranslation();
  const [offer, setOffer] = useState<Offer | null>(null);
  const [phase, setPhase] = useState<UpdatePhase>('available');
  const [percent, setPercent] = useState<number | null>(null);
  const [errorKey, setErrorKey] = useState('');
  const [open, setOpen] = useState(false);
  const acting = useRef(false);
  const actions = useRef(0);
  const activeAction = useRef<number | null>(null);
  const forceCheck = useRef<() => void>(() => undefined);

  useEffect(() => {
    const schedule = new CheckSchedule();
    let shown = true;
    const check = () => {
      if (!shown || acting.current || document.visibilityState === 'hidden' || !schedule.due(Date.now())) return;
      schedule.checking = true;
      const startedAt = actions.current;
      invokeCommand('app_update_check').then(
        (answer) => {
          schedule.checking = false;
          if (!shown) return;
          const fresh = readOffer(answer);
          if (fresh === undefined) {
            schedule.failed(Date.now());
            return;
          }
          // An action that started meanwhile owns the screen: this answer is out of date.
          if (actions.current !== startedAt) return;
          setOffer((current) => nextOffer(current, fresh));
          schedule.answered(Date.now());
        },
        () => {
          schedule.checking = false;
          if (shown) schedule.failed(Date.now());
        },
      );
    };
    forceCheck.current = () => {
      schedule.force();
      check();
    };
    check();
    const timer = window.setInterval(check, CHECK_TICK_MS);
    window.addEventListener('focus', check);
    window.addEventListener('online', check);
    document.addEventListener('visibilitychange', check);
    return () => {
      shown = false;
      forceCheck.current = () => undefined;
      window.clearInterval(timer);
      window.removeEventListener('focus', check);
      window.removeEventListener('online', check);
      document.removeEventListener('visibilitychange', check);
    };
  }, []);

  const version = offer?.version ?? null;
  useEffect(() => {
    setPhase('available');
    setErrorKey('');
    setPercent(null);
    if (version === null) setOpen(false);
  }, [version]);

  const runUpdateAction = useCallback(
    async (manual: boolean) => {
      if (!offer || acting.current) return;
      acting.current = true;
      actions.current += 1;
      const action = actions.current;
      activeAction.current = action;
      setErrorKey('');
      let rejection: unknown;
      let failed = false;
      try {
        if (manual) {
          await invokeCommand('app_update_manual', { version: offer.version });
        } else if (phase === 'ready') {
          setPhase('installing');
          // On success the application restarts and this never settles.
          await invokeCommand('app_update_install', { version: offer.version });
        } else {
          setPercent(null);
          setPhase('downloading');
          const progress = createChannel<unknown>((message) => {
            if (activeAction.current === action) setPercent(progressPercent(message));
          });
          await invokeCommand('app_update_download', { version: offer.version, progress });
          setPhase('ready');
        }
      } catch (error) {
        failed = true;
        rejection = error;
        setErrorKey(rejectionKey(error, (key) => i18n.exists(key)));
        setPhase('available');
      } finally {
        acting.current = false;
        activeAction.current = null;
        if (failed && rejectionText(rejection) === 'updateChanged') forceCheck.current();
      }
    },
    [offer, phase],
  );

  if (!offer) return null;

  const working = phase === 'downloading' || phase === 'installing';
  const status =
    phase === 'installing'
      ? t('updateInstalling')
      : percent === null
        ? t('updateDownloading')
        : `${t('updateDownloading')} ${percent}%`;

  return (
    <>
      <Button className="support-pill update-pill" variant="outlined" startIcon={<Download />} onClick={() => setOpen(true)}>
        {t('appUpdate')}
      </Button>
      <Dialog
        open={open}
        onClose={() => setOpen(false)}
        maxWidth="xs"
        className="update-dialog"
        aria-labelledby="update-dialog-title"
      >
        <DialogTitle id="update-dialog-title" className="update-dialog-title">
          {t('appUpdateTitle')}
        </DialogTitle>
        <DialogContent className="update-dialog-content">
          <p className="update-versions">
            {`${offer.currentVersion} → `}
            <strong>{offer.version}</strong>
          </p>
          {offer.notes && <p className="update-notes">{offer.notes}</p>}
          {working && (
            <div className="update-progress">
              <p className="update-status">{status}</p>
              {/* Two elements, not one: a bar that turned determinate would slide from where the
                  waiting animation left it. */}
              {phase === 'downloading' && percent !== null ? (
                <LinearProgress key="determinate" variant="determinate" value={percent} aria-label={status} />
              ) : (
                <LinearProgress key="indeterminate" variant="indeterminate" aria-label={status} />
              )}
            </div>
          )}
          {errorKey && (
            <Alert className="update-error" severity="error" role="alert">
              {t(errorKey)}
            </Alert>
          )}
        </DialogContent>
        <DialogActions className="update-actions">
          <Button className="update-later" onClick={() => setOpen(false)}>
            {working ? t('close') : t('updateLater')}
          </Button>
          {errorKey && (
            <Button className="update-manual" variant="outlined" onClick={() => void runUpdateAction(true)}>
              {t('updateManual')}
            </Button>
          )}
          <Button
            className="update-main"
            variant="contained"
            disabled={working}
            onClick={() => void runUpdateAction(false)}
          >
            {phase === 'ready' || phase === 'installing' ? t('updateRestart') : t('updateDownload')}
          </Button>
        </DialogActions>
      </Dialog>
    </>
  );
}
