import { describe, expect, it } from 'vitest';
import {
  ALL_MODELS,
  NO_MODELS,
  cardSeries,
  chooseKey,
  claudeDesktopAccepts,
  collapseKeys,
  isTextModel,
  maskedKey,
  modelStep,
  previewPayload,
  readCaps,
  selectModels,
  startingSeries,
  type DialogModel,
} from '../../src/workspace/models';
import type { DetectionRecord } from '../../src/workspace/clients';

const model = (id: string, name = ''): DialogModel => ({ id, name, provider: '', owner: '' });

describe('API keys', () => {
  const usable = (apiKeyId: number, extra = {}) => ({ apiKeyId, status: 'active', plainApiKey: `sk-${apiKeyId}`, ...extra });

  it('keeps one entry per key, at its first place, with its last record', () => {
    const keys = collapseKeys([usable(1, { keyName: 'old' }), usable(2), usable(1, { keyName: 'new' })]);
    expect(keys.map((key) => [key.apiKeyId, key.keyName])).toEqual([
      [1, 'new'],
      [2, undefined],
    ]);
  });

  it('selects the only usable key, keeps a usable selection, else selects nothing', () => {
    const blank = { apiKeyId: 3, status: 'active', plainApiKey: ' \t' };
    const disabled = usable(4, { status: 'disabled' });
    expect(chooseKey([usable(1), blank, disabled], '')).toBe('1');
    expect(chooseKey([usable(1), usable(2)], '')).toBe('');
    expect(chooseKey([usable(1), usable(2)], '2')).toBe('2');
    expect(chooseKey([usable(1), blank], '3')).toBe('1');
    expect(chooseKey([blank], '')).toBe('');
  });

  it('masks a key behind its prefix', () => {
    expect(maskedKey({ keyPrefix: ' sk-zt-ab12 ' })).toBe('sk-zt-ab12••••••••');
    expect(maskedKey({ keyPrefix: null })).toBe('••••••••');
  });
});

describe('Claude Desktop model rule', () => {
  it.each([
    ['claude-sonnet-4-5', true],
    ['Claude-Opus-4.1', true],
    ['anthropic/claude-3-haiku', true],
    ['mythos-large', true],
    ['claude-deepseek-distill', false],
    ['claude-via-openai', false],
    ['gpt-5', false],
    ['kimi-k2', false],
    ['sonnet-ling-mix', false],
    ['claude-sparkling', true],
    ['claude-phi3', false],
    ['claude-ds-v3', false],
    ['anthropic-k2.5', false],
    ['qwen3-coder', false],
    ['gemini-2.5-pro', false],
  ])('%s accepted: %s', (id, accepted) => {
    expect(claudeDesktopAccepts(id)).toBe(accepted);
  });

  it('calls an accepted model Claude unless its names make it domestic', () => {
    expect(cardSeries('claude-desktop', model('claude-sonnet-4'))).toBe('claude');
    expect(cardSeries('claude-desktop', model('claude-sonnet-4', 'GLM bridge'))).toBe('other');
    expect(cardSeries('claude-desktop', model('deepseek-v3'))).toBe('other');
    expect(cardSeries('claude-cli', model('deepseek-v3'))).toBe('domestic');
  });
});

describe('text models', () => {
  it.each([
    ['gpt-5.1', '', true],
    ['gpt-5.1', 'text', true],
    ['gpt-5.1', 'IMAGE', false],
    ['gpt-5.1', 'embedding', false],
    ['text-embedding-3-large', '', false],
    ['bge-reranker-v2', '', false],
    ['rerankers-x', '', true],
    ['jina/reranker', '', false],
    ['whisper-1', '', false],
    ['gpt-4o-realtime-preview', '', false],
    ['gpt-image-1', '', false],
    ['imagen', '', true],
  ])('%s (%s) is text: %s', (id, mode, text) => {
    expect(isTextModel(id, mode)).toBe(text);
  });
});

describe('selectModels', () => {
  const record: DetectionRecord = { configuredModel: 'claude-opus-4', configuredModelLabel: ' Opus (work) ' };

  it('keeps the preferred series and domestic models for Codex, each once', () => {
    const data = [
      { id: 'gpt-5-codex', display_name: 'gpt-5-codex' },
      { id: 'claude-sonnet-4', display_name: 'Claude Sonnet 4' },
      { id: 'deepseek-v3' },
      { id: 'text-embedding-3-large' },
      { id: 'gpt-4o', input_mode: 'image' },
      { id: 'gpt-5-codex', display_name: 'Duplicate' },
      { id: '  ' },
      { id: 'gpt-5.1', display_name: '' },
    ];
    const codexCatalogue = [{ modelCode: 'gpt-5.1', modelName: ' GPT-5.1 ', provider: 'openai', supportedReasoningLevels: ['low'], defaultReasoningLevel: 'low' }];
    const kept = selectModels({ agentId: 'codex-cli', record: null, data, codexCatalogue, publicCatalogue: [] });
    expect(kept.map((entry) => [entry.id, entry.name])).toEqual([
      // A display name equal to the identifier is no name of its own.
      ['gpt-5-codex', 'gpt-5-codex'],
      ['deepseek-v3', ''],
      ['gpt-5.1', 'GPT-5.1'],
    ]);
    expect(kept[2]).toMatchObject({ provider: 'openai', levels: ['low'], defaultLevel: 'low' });
  });

  it('keeps only pure text catalogue models for the model-import clients', () => {
    const data = [{ id: 'deepseek-v3' }, { id: 'gpt-5.1' }, { id: 'not-in-catalogue' }, { id: 'claude-sonnet-4' }, { id: 'qwen-vl', input_mode: '' }];
    const publicCatalogue = [
      { modelCode: 'deepseek-v3', modelCapabilities: '1' },
      { modelCode: 'gpt-5.1', modelCapabilities: '1,2' },
      { modelCode: 'claude-sonnet-4', modelCapabilities: ' 1 , 1' },
      { modelCode: 'qwen-vl', modelCapabilities: '1', inputMode: 'image' },
    ];
    const kept = selectModels({ agentId: 'workbuddy', record: null, data, codexCatalogue: [], publicCatalogue });
    expect(kept.map((entry) => entry.id)).toEqual(['deepseek-v3', 'claude-sonnet-4']);
  });

  it('drops models whose capabilities are only non-text ones', () => {
    const publicCatalogue = [{ modelCode: 'claude-sonnet-4', modelCapabilities: '2,3' }];
    const kept = selectModels({ agentId: 'claude-cli', record: null, data: [{ id: 'claude-sonnet-4' }, { id: 'claude-haiku-4' }], codexCatalogue: [], publicCatalogue });
    expect(kept.map((entry) => entry.id)).toEqual(['claude-haiku-4']);
  });

  it('names the configured Claude Desktop model by its kept label when nothing else names it', () => {
    const data = [{ id: 'claude-opus-4' }, { id: 'deepseek-v3' }, { id: 'gpt-5' }];
    const kept = selectModels({ agentId: 'claude-desktop', record, data, codexCatalogue: [], publicCatalogue: [] });
    expect(kept.map((entry) => [entry.id, entry.name])).toEqual([['claude-opus-4', 'Opus (work)']]);
  });
});

describe('startingSeries', () => {
  const kept = [model('gpt-5.1'), model('deepseek-v3')];
  it.each([
    ['the configured model is domestic', 'codex-cli', kept, 'deepseek-v3', 'domestic'],
    ['the configured model is GPT', 'codex-cli', kept, 'gpt-5.1', 'gpt'],
    ['the configured model was not kept', 'codex-cli', kept, 'o1-preview-gone', 'gpt'],
    ['no GPT model was kept', 'codex-cli', [model('deepseek-v3')], null, 'domestic'],
    ['nothing was kept', 'codex-cli', [], 'deepseek-v3', 'gpt'],
    ['Claude Desktop always starts in its series', 'claude-desktop', [model('claude-sonnet-4')], null, 'claude'],
    ['a Claude client', 'claude-cli', [model('claude-sonnet-4'), model('glm-4.6')], 'glm-4.6', 'domestic'],
  ] as const)('%s', (_name, agentId, models, configured, series) => {
    expect(startingSeries(agentId, models, configured)).toBe(series);
  });
});

describe('modelStep and the preview payload', () => {
  const caps = readCaps({
    'gpt-5.1': { levels: ['minimal', 'low', 'medium', 'high'], default: 'medium' },
    'gpt-5-codex': { levels: ['low', 'medium', 'high'], default: 'medium' },
    broken: { levels: 'high' },
  });
  const codexRecord: DetectionRecord = { configuredModel: 'gpt-5-codex', configuredEffort: 'high', codexLoginAvailable: true };
  const models = [model('gpt-5.1', 'GPT-5.1'), model('gpt-5-codex'), model('deepseek-v3', 'DeepSeek V3')];
  const step = (choice: string, chosenEffort = '', series: 'gpt' | 'domestic' = 'gpt') =>
    modelStep({ agentId: 'codex-cli', record: codexRecord, models, series, choice, caps, chosenEffort });

  it('reads well-formed capabilities only', () => {
    expect(Object.keys(caps)).toEqual(['gpt-5.1', 'gpt-5-codex']);
  });

  it('makes the configured model the default even when it is not first, with its configured effort', () => {
    const all = step(ALL_MODELS);
    expect(all.chosen).toEqual(['gpt-5.1', 'gpt-5-codex']);
    expect(all.defaultModel).toBe('gpt-5-codex');
    expect(all.effort).toBe('high');
    expect(step(ALL_MODELS, 'low').effort).toBe('low');
    // An effort the model does not list falls back to the configured one, then to the default.
    expect(step(ALL_MODELS, 'xhigh').effort).toBe('high');
    expect(step('gpt-5.1', 'xhigh').effort).toBe('medium');
    expect(step('deepseek-v3', '', 'domestic')).toMatchObject({ chosen: ['deepseek-v3'], caps: null, effort: null });
    // A choice outside the visible models chooses nothing.
    expect(step('deepseek-v3').chosen).toEqual([]);
  });

  it('sends the chosen models with their capabilities and the effective effort', () => {
    const chosen = step(ALL_MODELS, 'low');
    expect(
      previewPayload({ agentId: 'codex-cli', apiKey: 'sk-1', step: chosen, caps, preserveCodexLogin: true, protocol: 'openai-completions' }),
    ).toEqual({
      agentId: 'codex-cli',
      apiKey: 'sk-1',
      model: 'gpt-5-codex',
      models: ['gpt-5.1', 'gpt-5-codex'],
      preserveCodexLogin: true,
      reasoning: { 'gpt-5.1': caps['gpt-5.1'], 'gpt-5-codex': caps['gpt-5-codex'] },
      reasoningEffort: 'low',
    });
    const domestic = step('deepseek-v3', '', 'domestic');
    const payload = previewPayload({ agentId: 'codex-cli', apiKey: 'sk-1', step: domestic, caps, preserveCodexLogin: false, protocol: '' });
    expect(Object.keys(payload)).toEqual(['agentId', 'apiKey', 'model', 'models', 'preserveCodexLogin', 'reasoning']);
    expect(payload.reasoning).toEqual({});
  });

  it('labels Claude Desktop and harness models and sends the harness protocol', () => {
    const harnessModels = [model('deepseek-v3', 'DeepSeek V3'), model('kimi-k2')];
    const harness = modelStep({ agentId: 'deepseek-harness', record: {}, models: harnessModels, series: 'gpt', choice: ALL_MODELS, caps: {}, chosenEffort: '' });
    expect(previewPayload({ agentId: 'deepseek-harness', apiKey: 'sk-1', step: harness, caps: {}, preserveCodexLogin: false, protocol: 'anthropic-messages' })).toEqual({
      agentId: 'deepseek-harness',
      apiKey: 'sk-1',
      model: 'deepseek-v3',
      models: ['deepseek-v3', 'kimi-k2'],
      protocol: 'anthropic-messages',
      modelLabels: { 'deepseek-v3': 'DeepSeek V3', 'kimi-k2': 'kimi-k2' },
    });
    const desktop = modelStep({ agentId: 'claude-desktop', record: {}, models: [model('claude-sonnet-4', 'Sonnet 4')], series: 'claude', choice: ALL_MODELS, caps: {}, chosenEffort: '' });
    expect(previewPayload({ agentId: 'claude-desktop', apiKey: 'sk-1', step: desktop, caps: {}, preserveCodexLogin: false, protocol: '' })).toEqual({
      agentId: 'claude-desktop',
      apiKey: 'sk-1',
      model: 'claude-sonnet-4',
      models: ['claude-sonnet-4'],
      modelLabels: { 'claude-sonnet-4': 'Sonnet 4' },
    });
  });

  it('refuses more than 128 models and shows the placeholder when nothing is visible', () => {
    const many = Array.from({ length: 129 }, (_, index) => model(`deepseek-v${index}`));
    const input = { agentId: 'workbuddy', record: {}, models: many, series: 'gpt' as const, caps: {}, chosenEffort: '' };
    expect(modelStep({ ...input, choice: ALL_MODELS })).toMatchObject({ tooMany: true });
    expect(modelStep({ ...input, choice: 'deepseek-v7' })).toMatchObject({ tooMany: false, chosen: ['deepseek-v7'] });
    expect(modelStep({ ...input, models: many.slice(0, 128), choice: ALL_MODELS }).tooMany).toBe(false);
    expect(modelStep({ ...input, models: [], choice: ALL_MODELS })).toMatchObject({ selectValue: NO_MODELS, chosen: [], defaultModel: null });
  });
});
