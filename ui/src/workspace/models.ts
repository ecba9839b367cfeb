// The rules of the connection dialog: usable API keys, which models a client may receive, the
// series it starts in, the chosen models and reasoning effort, and the preview payload.
import {
  isClaudeClient,
  isCodexClient,
  isModelImportClient,
  isRecord,
  nonEmpty,
  type DetectionRecord,
} from './clients';
import { modelSeries, type Series } from './rules';

export const ALL_MODELS = '__all_models__';
export const NO_MODELS = '__no_models__';
export const MAX_MODELS = 128;
export const KEY_PAGE_SIZE = 100;
export const BULLETS = '••••••••';

export interface ApiKeyRecord {
  apiKeyId?: unknown;
  keyName?: unknown;
  keyPrefix?: unknown;
  status?: unknown;
  plainApiKey?: unknown;
}

export function isUsableKey(key: ApiKeyRecord | undefined): key is ApiKeyRecord & { plainApiKey: string } {
  return key !== undefined && key.status === 'active' && typeof key.plainApiKey === 'string' && /\S/.test(key.plainApiKey);
}

export function maskedKey(key: ApiKeyRecord): string {
  const prefix = typeof key.keyPrefix === 'string' ? key.keyPrefix.trim() : '';
  return `${prefix}${BULLETS}`;
}

export function keyIdOf(key: ApiKeyRecord): string {
  return String(key.apiKeyId ?? '');
}

/** One entry per key identifier, at the place of its first record, holding its last record. */
export function collapseKeys(records: readonly ApiKeyRecord[]): ApiKeyRecord[] {
  const byId = new Map<string, ApiKeyRecord>();
  for (const record of records) byId.set(keyIdOf(record), record);
  return [...byId.values()];
}

/** Keeps a still-usable selection, else takes the only usable key, else selects nothing. */
export function chooseKey(keys: readonly ApiKeyRecord[], selected: string): string {
  const usable = keys.filter(isUsableKey);
  if (selected && usable.some((key) => keyIdOf(key) === selected)) return selected;
  return usable.length === 1 ? keyIdOf(usable[0]) : '';
}

export function preferredSeries(agentId: string): Series {
  return isClaudeClient(agentId) ? 'claude' : 'gpt';
}

const DESKTOP_ACCEPTED = /claude|sonnet|opus|haiku|fable|mythos|anthropic/;
const DESKTOP_REJECTED =
  /ark-code|astron|command-r|deepseek|doubao|gemini|gemma|glm|gpt|grok|hermes|hy3|kimi|lfm|\bling\b|llama|longcat|mimo|minimax|mistral|mixtral|moonshot|nemotron|openai|phi-|qianfan|qwen|tc-code|\bunic\b|yi-|stepfun|step-3|seed-|bytedance|hunyuan|granite|amazon\.nova|nova-|devstral|ministral|ernie|codex|arcee|trinity|abab|phi\d|\bk2\.|\bm2\.|jamba|arctic|solar|mercury|zamba|kat-coder|\bds-|dpsk/;

/** Whether Claude Desktop may use a model (the same rule the core applies to its previews). */
export function claudeDesktopAccepts(id: string): boolean {
  const text = id.toLowerCase();
  return DESKTOP_ACCEPTED.test(text) && !DESKTOP_REJECTED.test(text);
}

export interface DialogModel {
  id: string;
  /** Display name (may be empty: the identifier is shown then). */
  name: string;
  provider: string;
  owner: string;
  levels?: unknown;
  defaultLevel?: unknown;
}

const seriesInput = (model: DialogModel) => ({
  id: model.id,
  display_name: model.name,
  provider: model.provider,
  owned_by: model.owner,
});

/** The series of a model for one client; Claude Desktop only knows the models it accepts. */
export function cardSeries(agentId: string, model: DialogModel): Series {
  const series = modelSeries(seriesInput(model));
  if (agentId !== 'claude-desktop') return series;
  return claudeDesktopAccepts(model.id) && series !== 'domestic' ? 'claude' : 'other';
}

const NON_TEXT_MODES = new Set(['image', 'video', 'audio', 'embedding', 'rerank', 'tts', 'transcription']);
const NON_TEXT_ID = /(?:^|[-_/])(?:embedding[s]?|rerank(?:er)?|tts|whisper|dall-e|image|moderation|transcribe|realtime)(?:$|[-_/])/i;

export function isTextModel(id: string, inputMode: string): boolean {
  return !NON_TEXT_MODES.has(inputMode.toLowerCase()) && !NON_TEXT_ID.test(id);
}

const trimmed = (value: unknown) => (typeof value === 'string' ? value.trim() : '');
const firstNonEmpty = (...values: string[]) => values.find((value) => value.length > 0) ?? '';

function catalogue(list: unknown): Record<string, unknown>[] {
  return Array.isArray(list) ? list.filter(isRecord) : [];
}

export interface ModelSources {
  agentId: string;
  record: DetectionRecord | null;
  /** The `data` list of the key's `models` answer. */
  data: unknown;
  codexCatalogue: unknown;
  publicCatalogue: unknown;
}

/** The models a client may receive, in the order of the key's model list, each once. */
export function selectModels({ agentId, record, data, codexCatalogue, publicCatalogue }: ModelSources): DialogModel[] {
  const modelImport = isModelImportClient(agentId);
  const preferred = preferredSeries(agentId);
  const publicEntries = catalogue(publicCatalogue);
  const codexEntries = catalogue(codexCatalogue);
  const kept: DialogModel[] = [];
  for (const item of catalogue(data)) {
    const id = typeof item.id === 'string' ? item.id : '';
    const publicEntry = publicEntries.find((entry) => entry.modelCode === id);
    const codexEntry = codexEntries.find((entry) => entry.modelCode === id);
    const source = publicEntry ?? codexEntry;
    const inputMode = firstNonEmpty(trimmed(item.input_mode), trimmed(source?.inputMode));
    const capabilities = publicEntry
      ? String(publicEntry.modelCapabilities ?? '').split(',').map((code) => code.trim())
      : [''];
    if (modelImport && !capabilities.every((code) => code === '1')) continue;
    if (id.trim() === '' || !isTextModel(id, inputMode)) continue;
    if (capabilities.every((code) => code === '2' || code === '3')) continue;
    const display = trimmed(item.display_name);
    const configuredLabel =
      agentId === 'claude-desktop' && record && id === record.configuredModel ? trimmed(record.configuredModelLabel) : '';
    const model: DialogModel = {
      id,
      name: display && display !== id ? display : firstNonEmpty(trimmed(source?.modelName), configuredLabel, display),
      provider: firstNonEmpty(trimmed(item.provider), trimmed(source?.provider)),
      owner: trimmed(item.owned_by),
      levels: item.supported_reasoning_levels ?? codexEntry?.supportedReasoningLevels,
      defaultLevel: item.default_reasoning_level ?? codexEntry?.defaultReasoningLevel,
    };
    const series = cardSeries(agentId, model);
    if (!modelImport && series !== preferred && series !== 'domestic') continue;
    if (kept.some((other) => other.id === id)) continue;
    kept.push(model);
  }
  return kept;
}

/** The series the model step starts in. */
export function startingSeries(agentId: string, kept: readonly DialogModel[], configuredModel: unknown): Series {
  const preferred = preferredSeries(agentId);
  if (agentId === 'claude-desktop' || kept.length === 0) return preferred;
  const configured = kept.find((model) => model.id === configuredModel);
  const series = configured ? cardSeries(agentId, configured) : 'other';
  if (series === 'domestic' || series === preferred) return series;
  return kept.some((model) => cardSeries(agentId, model) === preferred) ? preferred : 'domestic';
}

export interface EffortCaps {
  levels: string[];
  default?: string;
}

export type ReasoningCaps = Record<string, EffortCaps>;

/** Reads a `codex_capabilities` answer, keeping well-formed entries only. */
export function readCaps(answer: unknown): ReasoningCaps {
  const caps: ReasoningCaps = {};
  if (!isRecord(answer)) return caps;
  for (const [id, entry] of Object.entries(answer)) {
    if (!isRecord(entry) || !Array.isArray(entry.levels)) continue;
    const levels = entry.levels.filter((level): level is string => typeof level === 'string');
    caps[id] = typeof entry.default === 'string' ? { levels, default: entry.default } : { levels };
  }
  return caps;
}

export interface ModelStep {
  visible: DialogModel[];
  selectValue: string;
  chosen: string[];
  tooMany: boolean;
  defaultModel: string | null;
  caps: EffortCaps | null;
  effort: string | null;
}

export interface ModelStepInput {
  agentId: string;
  record: DetectionRecord | null;
  models: readonly DialogModel[];
  series: Series;
  choice: string;
  caps: ReasoningCaps;
  chosenEffort: string;
}

/** What the model step shows and would send, from the choices made on it. */
export function modelStep({ agentId, record, models, series, choice, caps, chosenEffort }: ModelStepInput): ModelStep {
  const visible = isModelImportClient(agentId) ? [...models] : models.filter((model) => cardSeries(agentId, model) === series);
  const chosen =
    choice === ALL_MODELS
      ? visible.map((model) => model.id)
      : visible.filter((model) => model.id === choice).map((model) => model.id);
  const configured = record?.configuredModel;
  const defaultModel = chosen.find((id) => id === configured) ?? chosen[0] ?? null;
  const modelCaps = isCodexClient(agentId) && defaultModel !== null ? caps[defaultModel] ?? null : null;
  const configuredEffort = defaultModel !== null && defaultModel === configured && nonEmpty(record?.configuredEffort)
    ? record.configuredEffort
    : null;
  let effort: string | null = null;
  if (modelCaps) {
    if (chosenEffort && modelCaps.levels.includes(chosenEffort)) effort = chosenEffort;
    else if (configuredEffort && modelCaps.levels.includes(configuredEffort)) effort = configuredEffort;
    else effort = modelCaps.default ?? null;
  }
  return {
    visible,
    selectValue: visible.length > 0 ? choice : NO_MODELS,
    chosen,
    tooMany: chosen.length > MAX_MODELS,
    defaultModel,
    caps: modelCaps,
    effort,
  };
}

export interface PreviewInput {
  agentId: string;
  apiKey: string;
  step: ModelStep;
  caps: ReasoningCaps;
  preserveCodexLogin: boolean;
  protocol: string;
}

/** The payload of `connection_preview`, its keys in the order the core documents. */
export function previewPayload({ agentId, apiKey, step, caps, preserveCodexLogin, protocol }: PreviewInput): Record<string, unknown> {
  const payload: Record<string, unknown> = { agentId, apiKey, model: step.defaultModel, models: [...step.chosen] };
  if (isCodexClient(agentId)) {
    payload.preserveCodexLogin = preserveCodexLogin;
    const reasoning: ReasoningCaps = {};
    for (const id of step.chosen) if (Object.prototype.hasOwnProperty.call(caps, id)) reasoning[id] = caps[id];
    payload.reasoning = reasoning;
    if (step.effort) payload.reasoningEffort = step.effort;
  }
  if (agentId === 'deepseek-harness') payload.protocol = protocol;
  if (agentId === 'claude-desktop' || agentId === 'deepseek-harness') {
    const labels: Record<string, string> = {};
    for (const id of step.chosen) {
      const model = step.visible.find((entry) => entry.id === id);
      labels[id] = model && model.name ? model.name : id;
    }
    payload.modelLabels = labels;
  }
  return payload;
}

/** Capability entries for `codex_capabilities`, one per kept model. */
export function capabilityEntries(models: readonly DialogModel[]): Array<{ id: string; levels: unknown; default: unknown }> {
  return models.map((model) => ({ id: model.id, levels: model.levels, default: model.defaultLevel }));
}
