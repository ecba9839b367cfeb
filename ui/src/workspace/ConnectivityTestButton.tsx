// Times one model-list request of the service made with the user's first usable API key.
import { useRef, useState } from 'react';
import Button from '@mui/material/Button';
import Autorenew from '@mui/icons-material/Autorenew';
import MonitorHeartOutlined from '@mui/icons-material/MonitorHeartOutlined';
import { useTranslation } from 'react-i18next';
import { errorMessage, gatewayApi, signalsSessionExpiry } from '../api';
import { useToast } from '../components/FeedbackToast';
import { isRecord } from './clients';
import { KEY_PAGE_SIZE, isUsableKey, type ApiKeyRecord } from './models';

/** The elapsed milliseconds as the notice shows them: rounded, at least 1. */
export function elapsedMs(start: number, end: number): number {
  return Math.max(1, Math.round(end - start));
}

export function ConnectivityTestButton() {
  const { t } = useTranslation();
  const { showToast } = useToast();
  const [running, setRunning] = useState(false);
  const runningRef = useRef(false);

  const run = async () => {
    if (runningRef.current) return;
    runningRef.current = true;
    setRunning(true);
    try {
      const answer = await gatewayApi.keys(1, KEY_PAGE_SIZE, 'active');
      const records = isRecord(answer) && Array.isArray(answer.records) ? (answer.records.filter(isRecord) as ApiKeyRecord[]) : [];
      const key = records.find(isUsableKey);
      if (!key) throw new Error(t('noSelectableKeys'));
      const start = performance.now();
      await gatewayApi.models(key.plainApiKey);
      showToast(t('connectivitySuccess', { ms: elapsedMs(start, performance.now()) }), 'success');
    } catch (failure) {
      // An ended session signs the user out with a notice of its own.
      if (!signalsSessionExpiry(failure)) showToast(t('connectivityFailed', { reason: errorMessage(failure) }), 'error');
    } finally {
      runningRef.current = false;
      setRunning(false);
    }
  };

  return (
    <Button
      className={`gateway-connectivity-button${running ? ' is-testing' : ''}`}
      startIcon={running ? <Autorenew /> : <MonitorHeartOutlined />}
      aria-busy={running}
      aria-disabled={running}
      onClick={() => void run()}
    >
      {t('checkConnectivity')}
    </Button>
  );
}
