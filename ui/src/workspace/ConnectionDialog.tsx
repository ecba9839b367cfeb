// Connects one client to the service, or switches the models of a connected one: pick an API key,
// then the models; the change is re-checked, previewed, applied and its plan always cancelled.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import Alert from '@mui/material/Alert';
import Button from '@mui/material/Button';
import Checkbox from '@mui/material/Checkbox';
import CircularProgress from '@mui/material/CircularProgress';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogTitle from '@mui/material/DialogTitle';
import FormControlLabel from '@mui/material/FormControlLabel';
import IconButton from '@mui/material/IconButton';
import LinearProgress from '@mui/material/LinearProgress';
import MenuItem from '@mui/material/MenuItem';
import Stack from '@mui/material/Stack';
import TextField from '@mui/material/TextField';
import CheckCircle from '@mui/icons-material/CheckCircle';
import Close from '@mui/icons-material/Close';
import OpenInNew from '@mui/icons-material/OpenInNew';
import VpnKeyOutlined from '@mui/icons-material/VpnKeyOutlined';
import { useTranslation } from 'react-i18next';
import { callLocal, errorCode, errorMessage, gatewayApi } from '../api';
import { useToast } from '../components/FeedbackToast';
import {
  cliCheckFailed,
  isClaudeClient,
  isCodexClient,
  isCommandLineClient,
  isModelImportClient,
  isRecord,
  type DetectionRecord,
} from './clients';
import {
  ALL_MODELS,
  KEY_PAGE_SIZE,
  MAX_MODELS,
  NO_MODELS,
  capabilityEntries,
  cardSeries,
  chooseKey,
  collapseKeys,
  isUsableKey,
  keyIdOf,
  maskedKey,
  modelStep,
  preferredSeries,
  previewPayload,
  readCaps,
  selectModels,
  startingSeries,
  type ApiKeyRecord,
  type DialogModel,
  type ReasoningCaps,
} from './models';
import { Generation, type Series } from './rules';

export type ConnectAction = 'connect' | 'switchModel';

export interface ConnectionTarget {
  agentId: string;
  name: string;
  action: ConnectAction;
}

export interface ConnectionDialogProps {
  agent: ConnectionTarget | null;
  record: DetectionRecord | null;
  onClose: () => void;
  onComplete: () => void;
}

export const PROTOCOLS = [
  { id: 'openai-completions', label: 'OpenAI Chat Completions', recommended: true },
  { id: 'openai-responses', label: 'OpenAI Responses', recommended: false },
  { id: 'anthropic-messages', label: 'Anthropic Messages', recommended: false },
] as const;

const SERIES_BODY: Record<string, string> = {
  claude: 'claudeSeriesBody',
  gpt: 'gptSeriesBody',
  domestic: 'domesticSeriesBody',
};

interface DialogState {
  step: 'key' | 'model';
  keys: ApiKeyRecord[];
  selectedKey: string;
  models: DialogModel[];
  codexIds: Set<string>;
  series: Series;
  choice: string;
  caps: ReasoningCaps;
  chosenEffort: string;
  keepLogin: boolean;
  protocol: string;
  error: string;
  result: Record<string, unknown> | null;
}

function initialState(record: DetectionRecord | null): DialogState {
  return {
    step: 'key',
    keys: [],
    selectedKey: '',
    models: [],
    codexIds: new Set(),
    series: 'gpt',
    choice: '',
    caps: {},
    chosenEffort: '',
    keepLogin: record?.codexLoginAvailable === true,
    protocol: typeof record?.configuredProtocol === 'string' && record.configuredProtocol ? record.configuredProtocol : 'openai-completions',
    error: '',
    result: null,
  };
}

async function fetchActiveKeys(): Promise<ApiKeyRecord[]> {
  const kept: ApiKeyRecord[] = [];
  for (let page = 1; ; page += 1) {
    const answer = await gatewayApi.keys(page, KEY_PAGE_SIZE, 'active');
    const total = isRecord(answer) ? Number(answer.total) : 0;
    const records = isRecord(answer) && Array.isArray(answer.records) ? answer.records.filter(isRecord) : [];
    if (records.length === 0) break;
    kept.push(...(records as ApiKeyRecord[]).filter((record) => record.status === 'active'));
    if (!(page + 1 <= Math.ceil(total / KEY_PAGE_SIZE))) break;
  }
  return kept;
}

const listOf = (answer: unknown) => (Array.isArray(answer) ? answer : []);

export function ConnectionDialog({ agent, record, onClose, onComplete }: ConnectionDialogProps) {
  const { t } = useTranslation();
  const { showToast } = useToast();
  const [state, setState] = useState<DialogState>(() => initialState(record));
  const [keysLoading, setKeysLoading] = useState(false);
  const [modelsLoading, setModelsLoading] = useState(false);
  const [working, setWorking] = useState(false);
  const workingRef = useRef(false);
  const modelGuard = useRef(false);
  const applyGuard = useRef(false);
  const keyLoads = useRef(new Generation());
  const selectedRef = useRef('');
  const agentId = agent?.agentId ?? '';
  const name = agent?.name ?? '';

  const patch = useCallback((change: Partial<DialogState>) => setState((current) => ({ ...current, ...change })), []);
  const setBusy = (value: boolean) => {
    workingRef.current = value;
    setWorking(value);
  };

  const loadKeys = useCallback(async () => {
    const generation = keyLoads.current.next();
    setKeysLoading(true);
    patch({ error: '' });
    try {
      const fetched = await fetchActiveKeys();
      if (!keyLoads.current.isCurrent(generation)) return;
      const keys = collapseKeys(fetched);
      const selectedKey = chooseKey(keys, selectedRef.current);
      selectedRef.current = selectedKey;
      patch({ keys, selectedKey, error: keys.some(isUsableKey) ? '' : t('noSelectableKeys') });
    } catch (failure) {
      if (keyLoads.current.isCurrent(generation)) patch({ error: errorMessage(failure) });
    } finally {
      if (keyLoads.current.isCurrent(generation)) setKeysLoading(false);
    }
  }, [patch, t]);

  // Every opening for a client starts afresh; closing drops a key load that is still running.
  useEffect(() => {
    selectedRef.current = '';
    setState(initialState(record));
    setKeysLoading(false);
    setModelsLoading(false);
    if (!agent) {
      keyLoads.current.next();
      return;
    }
    void loadKeys();
    return () => {
      keyLoads.current.next();
    };
    // The record is read when the dialog opens, not followed afterwards.
  }, [agent, loadKeys]);

  const selectedKey = state.keys.find((key) => keyIdOf(key) === state.selectedKey && isUsableKey(key));

  const step = useMemo(
    () =>
      modelStep({
        agentId,
        record,
        models: state.models,
        series: state.series,
        choice: state.choice,
        caps: state.caps,
        chosenEffort: state.chosenEffort,
      }),
    [agentId, record, state.models, state.series, state.choice, state.caps, state.chosenEffort],
  );

  const loadModels = async () => {
    if (modelGuard.current) return;
    if (!selectedKey || !isUsableKey(selectedKey)) {
      patch({ error: t('noSelectableKeys') });
      return;
    }
    modelGuard.current = true;
    setBusy(true);
    setModelsLoading(true);
    patch({ error: '' });
    try {
      const modelImport = isModelImportClient(agentId);
      const wantsPublic = modelImport || agentId === 'claude-desktop';
      const [models, codexCatalogue, publicCatalogue] = await Promise.all([
        gatewayApi.models(selectedKey.plainApiKey),
        isCodexClient(agentId) ? gatewayApi.codexModels().catch(() => []) : Promise.resolve([]),
        wantsPublic
          ? gatewayApi.publicModels().catch(() => {
              if (modelImport) throw new Error(t('publicCatalogFailed'));
              return [];
            })
          : Promise.resolve([]),
      ]);
      const kept = selectModels({
        agentId,
        record,
        data: isRecord(models) ? models.data : [],
        codexCatalogue: listOf(codexCatalogue),
        publicCatalogue: listOf(publicCatalogue),
      });
      let caps: ReasoningCaps = {};
      if (isCodexClient(agentId)) {
        caps = readCaps(await callLocal('codex_capabilities', { entries: capabilityEntries(kept) }));
      }
      const codexIds = new Set(
        listOf(codexCatalogue)
          .filter(isRecord)
          .map((entry) => entry.modelCode)
          .filter((code): code is string => typeof code === 'string'),
      );
      patch({
        step: 'model',
        models: kept,
        codexIds,
        caps,
        chosenEffort: '',
        series: startingSeries(agentId, kept, record?.configuredModel),
        choice: ALL_MODELS,
      });
    } catch (failure) {
      patch({ error: errorMessage(failure) });
    } finally {
      modelGuard.current = false;
      setModelsLoading(false);
      setBusy(false);
    }
  };

  const applyConnection = async () => {
    if (!agent || !step.defaultModel || !selectedKey || !isUsableKey(selectedKey) || applyGuard.current) return;
    if (agentId === 'claude-desktop' && step.chosen.some((id) => !step.visible.some((model) => model.id === id))) return;
    applyGuard.current = true;
    setBusy(true);
    patch({ error: '' });
    let planId: string | null = null;
    try {
      const answer = await callLocal('detect', { agentId });
      const fresh: DetectionRecord = isRecord(answer) ? answer : {};
      if (fresh.available !== true) {
        patch({ error: cliCheckFailed(fresh) ? t('errors.cliUnavailable') : t('installAgentFirst', { agent: name }) });
        return;
      }
      if (isCodexClient(agentId) && (fresh.codexLoginAvailable === true) !== (record?.codexLoginAvailable === true)) {
        patch({ error: t('errors.codexLoginChanged') });
        return;
      }
      const payload = previewPayload({
        agentId,
        apiKey: selectedKey.plainApiKey,
        step,
        caps: state.caps,
        preserveCodexLogin: state.keepLogin,
        protocol: state.protocol,
      });
      const preview = await callLocal('connection_preview', payload);
      planId = isRecord(preview) && typeof preview.planId === 'string' ? preview.planId : null;
      const changes = isRecord(preview) && Array.isArray(preview.changes) ? preview.changes : [];
      if (changes.length === 0) {
        showToast(t('noChanges'), 'info');
        onComplete();
        return;
      }
      const applied = await callLocal('connection_apply', { planId });
      patch({ result: isRecord(applied) ? applied : {} });
    } catch (failure) {
      patch({ error: errorCode(failure) === 'agent_not_found' ? t('installAgentFirst', { agent: name }) : errorMessage(failure) });
    } finally {
      if (planId !== null) callLocal('connection_cancel', { planId }).catch(() => undefined);
      applyGuard.current = false;
      setBusy(false);
    }
  };

  const close = () => {
    if (workingRef.current) return;
    keyLoads.current.next();
    const completed = state.result !== null;
    selectedRef.current = '';
    setState(initialState(record));
    if (completed) onComplete();
    else onClose();
  };

  const openClient = async () => {
    if (workingRef.current) return;
    setBusy(true);
    patch({ error: '' });
    try {
      await callLocal('agent_launch', { agentId });
      showToast(t(isCommandLineClient(agentId) ? 'terminalOpened' : 'agentOpened'), 'success');
      onComplete();
    } catch (failure) {
      patch({ error: errorMessage(failure) });
    } finally {
      setBusy(false);
    }
  };

  if (!agent) return null;

  const modelImport = isModelImportClient(agentId);
  const codex = isCodexClient(agentId);
  const showSeries = (isClaudeClient(agentId) && agentId !== 'claude-desktop') || codex;
  const seriesChoices: Series[] = [preferredSeries(agentId), 'domestic'];
  const loading = keysLoading || modelsLoading;
  const hasUsableKey = state.keys.some(isUsableKey);
  const canOpen =
    record?.available === true ||
    (record?.available === undefined && (record?.desktopInstalled === true || record?.cliInstalled === true));

  const seriesBody = (series: Series) => {
    if (series === 'domestic' && !isClaudeClient(agentId)) return t('domesticSeriesBody');
    const names = state.models
      .filter((model) => cardSeries(agentId, model) === series)
      .slice(0, 4)
      .map((model) => model.name || model.id);
    return names.length > 0 ? names.join(' · ') : t(SERIES_BODY[series]);
  };

  const heading = (
    <DialogTitle className="connection-dialog-heading" component="div">
      <div className="connection-dialog-title" id="connection-dialog-title">
        {state.result === null && state.step === 'model'
          ? t('selectAgentModelTitle', { agent: codex ? 'ChatGPT' : name })
          : name}
      </div>
      {state.result === null && (
        <div className="connection-step-indicator">
          <span className={state.step === 'key' ? 'active is-current' : undefined}>{t('connectionStepKey')}</span>
          <span className="step-joint" aria-hidden="true" />
          <span className={state.step === 'model' ? 'active is-current' : undefined}>{t('connectionStepModel')}</span>
        </div>
      )}
      <IconButton className="connection-dialog-close" aria-label={t('close')} onClick={close} disabled={working}>
        <Close fontSize="small" />
      </IconButton>
    </DialogTitle>
  );

  const errorAlert = state.error ? (
    <Alert severity="error" className="connection-error">
      {state.error}
    </Alert>
  ) : null;

  let body;
  let actions;
  if (state.result !== null) {
    body = (
      <DialogContent className="connection-success">
        <CheckCircle sx={{ fontSize: 48 }} />
        <h2 className="connection-success-title">{t(modelImport ? 'connectionConfigured' : 'connectionSuccessTitle')}</h2>
        <p className="connection-success-text">
          {t(modelImport ? 'chooseModelInClient' : 'connectionSuccessBody', { agent: name })}
        </p>
        {state.result.restartRequired === true && (
          <Alert severity="info">{t(codex ? 'codexRestartRequired' : 'restartRequired')}</Alert>
        )}
        {errorAlert}
      </DialogContent>
    );
    actions = (
      <DialogActions>
        <Button onClick={close} disabled={working}>
          {t('done')}
        </Button>
        {canOpen && (
          <Button variant="contained" endIcon={<OpenInNew />} onClick={() => void openClient()} disabled={working}>
            {t(isCommandLineClient(agentId) ? 'openTerminal' : 'openAgent')}
          </Button>
        )}
      </DialogActions>
    );
  } else if (state.step === 'key') {
    body = (
      <DialogContent>
        <Stack spacing={2}>
          {errorAlert}
          <p className="connection-lead">{t('connectionKeyLead')}</p>
          {keysLoading ? (
            <div className="connection-loading">
              <CircularProgress size={28} />
              <span>{t('loading')}</span>
            </div>
          ) : hasUsableKey ? (
            <div className="api-key-list" role="radiogroup" aria-label={t('selectKey')}>
              {state.keys.map((key, index) => {
                const usable = isUsableKey(key);
                const selected = usable && keyIdOf(key) === state.selectedKey;
                const keyName = typeof key.keyName === 'string' && key.keyName.trim() ? key.keyName : t('unnamedKey');
                return (
                  <button
                    key={`${keyIdOf(key)}-${index}`}
                    type="button"
                    role="radio"
                    aria-checked={selected}
                    className={`api-key-card${selected ? ' active' : ''}`}
                    disabled={!usable || working}
                    onClick={() => {
                      selectedRef.current = keyIdOf(key);
                      patch({ selectedKey: keyIdOf(key), error: '' });
                    }}
                  >
                    <span className="api-key-card-icon">
                      <VpnKeyOutlined fontSize="small" />
                    </span>
                    <span className="api-key-card-copy">
                      <span className="api-key-card-name">{keyName}</span>
                      <span className="api-key-card-masked">{usable ? maskedKey(key) : t('keyPlainMissing')}</span>
                    </span>
                    <span className="api-key-card-status">
                      {selected ? `✓ ${t('keySelected')}` : usable ? t('active') : t('unavailable')}
                    </span>
                  </button>
                );
              })}
            </div>
          ) : (
            <div className="api-key-empty">
              <VpnKeyOutlined />
              <strong>{t('noSelectableKeys')}</strong>
              <p className="muted small">{t('keySelectionHint')}</p>
              <Button onClick={() => void loadKeys()} disabled={working}>
                {t('refresh')}
              </Button>
            </div>
          )}
        </Stack>
      </DialogContent>
    );
    actions = (
      <DialogActions>
        <Button onClick={close} disabled={working}>
          {t('cancel')}
        </Button>
        <Button variant="contained" onClick={() => void loadModels()} disabled={working || keysLoading || !selectedKey}>
          {t('next')}
        </Button>
      </DialogActions>
    );
  } else {
    const nothingVisible = step.visible.length === 0;
    const domesticNote =
      codex && state.series === 'domestic' && step.chosen.some((id) => !state.codexIds.has(id));
    body = (
      <DialogContent className={codex ? 'codex-model-step' : undefined}>
        <Stack spacing={2}>
          {errorAlert}
          {selectedKey && (
            <div className="selected-key-summary">
              <VpnKeyOutlined fontSize="small" />
              <span className="api-key-name">
                {typeof selectedKey.keyName === 'string' && selectedKey.keyName.trim() ? selectedKey.keyName : t('unnamedKey')}
              </span>
              <span className="api-key-masked">{maskedKey(selectedKey)}</span>
              <Button
                className="selected-key-change"
                size="small"
                disabled={working}
                onClick={() => patch({ step: 'key', models: [], error: '' })}
              >
                {t('changeKey')}
              </Button>
            </div>
          )}
          {showSeries && (
            <>
              <p className="connection-lead">{t('sceneLead')}</p>
              <div className="model-series-grid" role="radiogroup" aria-label={t('sceneLead')}>
                {seriesChoices.map((series) => (
                  <button
                    key={series}
                    type="button"
                    role="radio"
                    aria-checked={state.series === series}
                    className={`model-series-card${state.series === series ? ' active' : ''}`}
                    disabled={working}
                    onClick={() => {
                      if (state.series !== series) patch({ series, choice: ALL_MODELS, chosenEffort: '', error: '' });
                    }}
                  >
                    <span className="model-series-radio" aria-hidden="true" />
                    <span className="model-series-copy">
                      <strong className="model-series-title">{t(`${series}Series`)}</strong>
                      <span className="model-series-text">{seriesBody(series)}</span>
                    </span>
                  </button>
                ))}
              </div>
              {!codex && <p className="model-series-hint">{t('modelSeriesHint')}</p>}
            </>
          )}
          {agentId === 'deepseek-harness' && (
            <div className="connection-protocols">
              <span className="connection-protocols-label" id="connection-protocols-label">
                {t('apiProtocol')}
              </span>
              <div className="connection-protocol-grid" role="radiogroup" aria-labelledby="connection-protocols-label">
                {PROTOCOLS.map((protocol) => (
                  <button
                    key={protocol.id}
                    type="button"
                    role="radio"
                    aria-checked={state.protocol === protocol.id}
                    className={`connection-protocol-option${state.protocol === protocol.id ? ' active' : ''}`}
                    disabled={working}
                    onClick={() => patch({ protocol: protocol.id })}
                  >
                    <span>{protocol.label}</span>
                    {protocol.recommended && <span className="protocol-recommendation">{t('recommended')}</span>}
                  </button>
                ))}
              </div>
              <span className="connection-compatibility-note">{t('protocolNote')}</span>
            </div>
          )}
          {agentId === 'claude-desktop' && nothingVisible ? (
            <p className="desktop-route-status" role="status">
              {t('noClaudeDesktopModels')}
            </p>
          ) : (
            <TextField
              select
              label={t('selectModel')}
              value={step.selectValue}
              disabled={working || nothingVisible}
              error={step.tooMany}
              helperText={step.tooMany ? t('tooManyModels', { count: step.chosen.length, max: MAX_MODELS }) : undefined}
              onChange={(event) => patch({ choice: event.target.value, chosenEffort: '' })}
              slotProps={{ select: { MenuProps: { className: 'connection-model-menu' } } }}
            >
              {nothingVisible ? (
                <MenuItem value={NO_MODELS} disabled>
                  {t(modelImport ? 'noTextModels' : 'noModelsInSeries')}
                </MenuItem>
              ) : (
                [
                  <MenuItem key={ALL_MODELS} value={ALL_MODELS}>
                    {t(modelImport ? 'allTextModels' : 'allModels', { count: step.visible.length })}
                  </MenuItem>,
                  ...step.visible.map((model) => (
                    <MenuItem key={model.id} value={model.id}>
                      {model.name || model.id}
                    </MenuItem>
                  )),
                ]
              )}
            </TextField>
          )}
          {step.caps && step.caps.levels.length > 0 && step.defaultModel && (
            <TextField
              select
              label={t('reasoningEffort', { model: step.defaultModel })}
              value={step.effort && step.caps.levels.includes(step.effort) ? step.effort : ''}
              disabled={working}
              onChange={(event) => patch({ chosenEffort: event.target.value })}
            >
              {step.caps.levels.map((level) => (
                <MenuItem key={level} value={level}>
                  {t(`effort_${level}`)}
                </MenuItem>
              ))}
            </TextField>
          )}
          {codex && (
            <div className="codex-login-option">
              <FormControlLabel
                control={
                  <Checkbox
                    checked={state.keepLogin}
                    disabled={working || record?.codexLoginAvailable !== true}
                    onChange={(event) => patch({ keepLogin: event.target.checked })}
                  />
                }
                label={t('preserveCodexLogin')}
              />
              <p className="muted small">
                {t(state.keepLogin ? 'codexSeparateKey' : record?.codexLoginAvailable === true ? 'codexApiKeyLogin' : 'codexLoginMissing')}
              </p>
            </div>
          )}
          {domesticNote && <p className="connection-compatibility-note">{t('codexDomesticProtocolNote')}</p>}
        </Stack>
      </DialogContent>
    );
    actions = (
      <DialogActions>
        <Button onClick={close} disabled={working}>
          {t('cancel')}
        </Button>
        <Button
          variant="contained"
          className="connection-confirm"
          onClick={() => void applyConnection()}
          disabled={working || modelsLoading || step.chosen.length === 0 || step.tooMany}
        >
          {t(modelImport ? 'confirmModelImport' : 'confirmConnect')}
        </Button>
      </DialogActions>
    );
  }

  return (
    <Dialog
      open
      onClose={close}
      maxWidth={state.step === 'key' && state.result === null ? 'sm' : 'xs'}
      className="connection-dialog"
      aria-labelledby="connection-dialog-title"
    >
      {(working || loading) && <LinearProgress className="connection-progress" />}
      {heading}
      {body}
      {actions}
    </Dialog>
  );
}
