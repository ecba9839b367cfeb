// The card actions that need no connection dialog: disconnect or restore from the connection
// backups (with a review of files changed since the connection), diagnosis, open and download.
import { useCallback, useRef, useState, type MutableRefObject } from 'react';
import Alert from '@mui/material/Alert';
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogTitle from '@mui/material/DialogTitle';
import Stack from '@mui/material/Stack';
import { useTranslation } from 'react-i18next';
import { callLocal, errorCode, errorMessage } from '../api';
import type { ToastSeverity } from '../components/FeedbackToast';
import { isCommandLineClient, isRecord, nonEmpty, type DetectionRecord, type Detections } from './clients';
import { checkText, diagnoseErrorKey, disconnectNoticeKey, readChecks, type DiagnoseCheck } from './diagnostics';
import { Generation } from './rules';

export interface RestoreConflict {
  backupId: string;
  token: string;
  snapshotPath: string;
  files: string[];
}

export interface DisconnectTarget {
  agentId: string;
  backupId: string;
  home: string | undefined;
  conflict?: RestoreConflict;
  partiallyRestored: boolean;
}

export interface DiagnoseView {
  agentId: string;
  checks?: DiagnoseCheck[];
  error?: string;
}

function readConflict(value: unknown): RestoreConflict | null {
  if (!isRecord(value) || !nonEmpty(value.backupId) || !nonEmpty(value.token)) return null;
  return {
    backupId: value.backupId,
    token: value.token,
    snapshotPath: typeof value.snapshotPath === 'string' ? value.snapshotPath : '',
    files: Array.isArray(value.files) ? value.files.filter((file): file is string => typeof file === 'string') : [],
  };
}

export interface ActionContext {
  detectionsRef: MutableRefObject<Detections>;
  busyRef: MutableRefObject<boolean>;
  setBusy: (busy: boolean) => void;
  refreshWorkspace: (withBalance?: boolean) => Promise<Detections>;
  showToast: (message: string, severity?: ToastSeverity) => void;
  closeMenu: () => void;
}

export function useClientActions({ detectionsRef, busyRef, setBusy, refreshWorkspace, showToast, closeMenu }: ActionContext) {
  const { t } = useTranslation();
  const [disconnectTarget, setDisconnectTargetState] = useState<DisconnectTarget | null>(null);
  const targetRef = useRef<DisconnectTarget | null>(null);
  const [diagnoseView, setDiagnoseView] = useState<DiagnoseView | null>(null);
  const diagnoses = useRef(new Generation());

  const setTarget = useCallback((target: DisconnectTarget | null) => {
    targetRef.current = target;
    setDisconnectTargetState(target);
  }, []);

  const openRestore = useCallback(
    (agentId: string) => {
      closeMenu();
      const record = detectionsRef.current[agentId];
      if (record && nonEmpty(record.restoreBackupId)) {
        setTarget({ agentId, backupId: record.restoreBackupId, home: record.home, partiallyRestored: false });
      }
    },
    [closeMenu, detectionsRef, setTarget],
  );

  const runDisconnect = useCallback(async () => {
    const target = targetRef.current;
    if (!target || busyRef.current) return;
    setBusy(true);
    const { agentId, home } = target;
    try {
      const payload: Record<string, unknown> = { backupId: target.backupId, agentId, home, reviewConflicts: true };
      if (target.conflict) payload.conflictToken = target.conflict.token;
      const answer = await callLocal('agent_disconnect', payload);
      if (isRecord(answer) && answer.restored === false) {
        const conflict = readConflict(answer.conflict);
        if (!conflict) throw new Error(t('errors.unknown'));
        setTarget({
          agentId,
          home,
          backupId: conflict.backupId,
          conflict,
          partiallyRestored: target.partiallyRestored || target.backupId !== conflict.backupId,
        });
        return;
      }
      setTarget(null);
      const detections = await refreshWorkspace(false);
      const record = detections[agentId];
      if (!record || (Array.isArray(record.warnings) && record.warnings.length > 0)) {
        showToast(t('disconnectRefreshNeeded'), 'info');
      } else if (record.connected === true && !nonEmpty(record.restoreBackupId)) {
        showToast(t('externalConfigRestored'), 'success');
      } else if (record.connected === true) {
        showToast(t('restoreStillConnected'), 'info');
      } else {
        showToast(t('restoreComplete'), 'success');
      }
    } catch (failure) {
      setTarget(null);
      const code = errorCode(failure);
      await refreshWorkspace(false);
      const notice = disconnectNoticeKey(code);
      if (notice) showToast(t(notice), 'info');
      else showToast(errorMessage(failure), 'error');
    } finally {
      setBusy(false);
    }
  }, [busyRef, refreshWorkspace, setBusy, setTarget, showToast, t]);

  const closeDisconnect = useCallback(() => {
    const target = targetRef.current;
    if (!target || busyRef.current) return;
    if (target.partiallyRestored) showToast(t('newerBackupsRestored'), 'info');
    if (target.conflict) void refreshWorkspace(false);
    setTarget(null);
  }, [busyRef, refreshWorkspace, setTarget, showToast, t]);

  const runDiagnose = useCallback(
    async (agentId: string) => {
      const generation = diagnoses.current.next();
      closeMenu();
      setDiagnoseView({ agentId });
      try {
        const answer = await callLocal('agent_diagnose', { agentId });
        if (diagnoses.current.isCurrent(generation)) setDiagnoseView({ agentId, checks: readChecks(answer) });
      } catch (failure) {
        if (diagnoses.current.isCurrent(generation)) setDiagnoseView({ agentId, error: errorCode(failure) });
      }
    },
    [closeMenu],
  );

  const closeDiagnose = useCallback(() => {
    diagnoses.current.next();
    setDiagnoseView(null);
  }, []);

  const openClient = useCallback(
    async (agentId: string) => {
      closeMenu();
      if (busyRef.current) return;
      setBusy(true);
      try {
        await callLocal('agent_launch', { agentId });
        showToast(t(isCommandLineClient(agentId) ? 'terminalOpened' : 'agentOpened'), 'success');
      } catch (failure) {
        showToast(errorMessage(failure), 'error');
      } finally {
        setBusy(false);
      }
    },
    [busyRef, closeMenu, setBusy, showToast, t],
  );

  const downloadClient = useCallback(
    async (agentId: string) => {
      try {
        await callLocal('agent_download', { agentId });
        showToast(t('downloadOpened'), 'success');
      } catch (failure) {
        showToast(errorMessage(failure), 'error');
      }
    },
    [showToast, t],
  );

  return {
    disconnectTarget,
    openRestore,
    runDisconnect,
    closeDisconnect,
    diagnoseView,
    runDiagnose,
    closeDiagnose,
    openClient,
    downloadClient,
  };
}

export interface DisconnectDialogProps {
  target: DisconnectTarget | null;
  record: DetectionRecord | undefined;
  name: string;
  busy: boolean;
  onConfirm: () => void;
  onClose: () => void;
}

export function DisconnectDialog({ target, record, name, busy, onConfirm, onClose }: DisconnectDialogProps) {
  const { t } = useTranslation();
  if (!target) return null;
  const conflict = target.conflict;
  const heading = conflict ? 'reviewChangedConfig' : record?.connected !== true ? 'restore' : 'disconnect';
  const text = conflict
    ? 'reviewChangedConfigBody'
    : target.agentId.startsWith('codex-')
      ? 'disconnectCodexConfirm'
      : 'restoreConfirm';
  return (
    <Dialog
      key={conflict?.token ?? 'confirm'}
      open
      maxWidth={false}
      fullWidth={false}
      onClose={() => {
        if (!busy) onClose();
      }}
      disableEscapeKeyDown={busy}
      className="disconnect-dialog"
      aria-labelledby="disconnect-dialog-title"
      slotProps={{
        paper: { className: 'restore-popover-card', sx: { margin: '17px' } },
        backdrop: { sx: { backgroundColor: '#11121b28' } },
      }}
    >
      <DialogTitle id="disconnect-dialog-title" sx={{ padding: 0, marginBottom: 1.5 }}>
        {`${t(heading)} · ${name}`}
      </DialogTitle>
      <DialogContent sx={{ padding: 0 }}>
        <p className="disconnect-dialog-text">{t(text)}</p>
        {conflict && (
          <div className="restore-conflict-details">
            <ul className="restore-conflict-files">
              {conflict.files.map((file) => (
                <li key={file}>
                  <code>{file}</code>
                </li>
              ))}
            </ul>
            <p>
              {t('restoreSnapshotLocation')} <code className="restore-snapshot-path">{conflict.snapshotPath}</code>
            </p>
          </div>
        )}
      </DialogContent>
      <DialogActions className="restore-actions" sx={{ padding: 0 }}>
        <Button autoFocus onClick={onClose} disabled={busy}>
          {t('cancel')}
        </Button>
        <Button variant="contained" className="restore-confirm" onClick={onConfirm} disabled={busy}>
          {t(conflict ? 'saveCopyAndRestore' : 'confirm')}
        </Button>
      </DialogActions>
    </Dialog>
  );
}

function CheckLine({ check }: { check: DiagnoseCheck }) {
  const { t } = useTranslation();
  const text = checkText(check);
  const line = 'key' in text ? t(text.key) : text.message;
  return (
    <Alert severity={check.ok ? 'success' : 'warning'} className="diagnose-check">
      {check.path ? `${line} · ${check.path}` : line}
    </Alert>
  );
}

export function DiagnoseDialog({ view, name, onClose }: { view: DiagnoseView | null; name: string; onClose: () => void }) {
  const { t } = useTranslation();
  if (!view) return null;
  let body;
  if (view.error !== undefined) {
    const key = diagnoseErrorKey(view.error);
    body = <Alert severity="error">{t(key ?? 'diagnoseFailed')}</Alert>;
  } else if (view.checks === undefined) {
    body = <p className="muted">{t('diagnosePending')}</p>;
  } else if (view.checks.length === 0) {
    body = <Alert severity="info">{t('diagnoseEmpty')}</Alert>;
  } else {
    body = view.checks.map((check, index) => <CheckLine key={index} check={check} />);
  }
  return (
    <Dialog open maxWidth="xs" fullWidth onClose={onClose} className="diagnose-dialog" aria-labelledby="diagnose-dialog-title">
      <DialogTitle id="diagnose-dialog-title">{`${t('diagnose')} · ${name}`}</DialogTitle>
      <DialogContent>
        <Stack spacing={1}>{body}</Stack>
      </DialogContent>
      <DialogActions>
        <Button onClick={onClose}>{t('close')}</Button>
      </DialogActions>
    </Dialog>
  );
}
