// The signed-in working page: the wallet row, the sortable grid of client cards and the footer.
// Every change of a client goes through local commands; every service call through gatewayApi.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogTitle from '@mui/material/DialogTitle';
import IconButton from '@mui/material/IconButton';
import Menu from '@mui/material/Menu';
import MenuItem from '@mui/material/MenuItem';
import Tooltip from '@mui/material/Tooltip';
import Refresh from '@mui/icons-material/Refresh';
import {
  DndContext,
  PointerSensor,
  closestCenter,
  useSensor,
  useSensors,
  type CollisionDetection,
  type DragEndEvent,
  type PointerSensorOptions,
} from '@dnd-kit/core';
import { SortableContext, rectSortingStrategy, useSortable } from '@dnd-kit/sortable';
import { CSS } from '@dnd-kit/utilities';
import { useTranslation } from 'react-i18next';
import { callLocal, errorMessage, gatewayApi, signalsSessionExpiry } from '../api';
import { useToast } from '../components/FeedbackToast';
import type { SessionUser } from '../frame/types';
import {
  CLIENTS,
  cliCheckFailed,
  clientInfo,
  isCommandLineClient,
  isRecord,
  nonEmpty,
  type DetectionRecord,
  type Detections,
} from './clients';
import { ConnectionDialog, type ConnectAction, type ConnectionTarget } from './ConnectionDialog';
import { ConnectivityTestButton } from './ConnectivityTestButton';
import {
  Generation,
  cardView,
  dropTarget,
  formatBalance,
  hasNewerRelease,
  loadCardLayout,
  menuItems,
  moveCard,
  saveCardLayout,
  versionLabel,
  type CardLayout,
  type TextKey,
} from './rules';
import { DiagnoseDialog, DisconnectDialog, useClientActions } from './useClientActions';
import './workspace.css';

export interface WorkspacePageProps {
  user: SessionUser;
  onRecharge: () => void;
}

const KEY_SHORTCUTS = 'Shift+F10 Alt+ArrowLeft Alt+ArrowRight Alt+ArrowUp Alt+ArrowDown';
const NO_DRAG_START = 'button, a, input, select, textarea, [role="button"]';

/** A pointer sensor that ignores presses on the card's own controls and other buttons. */
class CardPointerSensor extends PointerSensor {
  static activators = [
    {
      eventName: 'onPointerDown' as const,
      handler: ({ nativeEvent: event }: { nativeEvent: PointerEvent }, { onActivation }: PointerSensorOptions) => {
        if (!event.isPrimary || event.button !== 0) return false;
        const target = event.target instanceof Element ? event.target : null;
        if (target?.closest(NO_DRAG_START)) return false;
        onActivation?.({ event });
        return true;
      },
    },
  ];
}

/** Out beyond every card the dragged one stays put; else the card with the nearest centre wins. */
const cardCollision: CollisionDetection = (args) => {
  const { active, droppableRects, droppableContainers, pointerCoordinates } = args;
  if (!pointerCoordinates) return closestCenter(args);
  const cards = droppableContainers.flatMap((container) => {
    const rect = droppableRects.get(container.id);
    return rect ? [{ id: container.id, box: rect, container }] : [];
  });
  const target = dropTarget(pointerCoordinates, cards);
  const id = target ?? active.id;
  const container = droppableContainers.find((entry) => entry.id === id);
  return container ? [{ id, data: { droppableContainer: container, value: 0 } }] : [];
};

// The cards are moved with the pointer or Alt and the arrow keys (announced on each card), so the
// drag library's own English announcements stay silent.
const SILENT = () => undefined;
const DRAG_ACCESSIBILITY = {
  announcements: { onDragStart: SILENT, onDragMove: SILENT, onDragOver: SILENT, onDragEnd: SILENT, onDragCancel: SILENT },
  screenReaderInstructions: { draggable: '' },
};

function prefersReducedMotion(): boolean {
  try {
    return globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
  } catch {
    return false;
  }
}

interface MenuTarget {
  agentId: string;
  x: number;
  y: number;
}

interface ClientCardProps {
  agentId: string;
  record: DetectionRecord | undefined;
  latest: string | undefined;
  busy: boolean;
  nudge: number | null;
  reducedMotion: boolean;
  onMenu: (agentId: string, x: number, y: number) => void;
  onMove: (agentId: string, step: -1 | 1) => void;
  onConnect: (agentId: string, action: ConnectAction) => void;
  onDisconnect: (agentId: string) => void;
  onDownload: (agentId: string) => void;
  onRecoveryGuide: (agentId: string) => void;
}

function ClientCard(props: ClientCardProps) {
  const { agentId, record, latest, busy, nudge, reducedMotion } = props;
  const { t } = useTranslation();
  const info = clientInfo(agentId);
  const { setNodeRef, listeners, transform, transition, isDragging } = useSortable({
    id: agentId,
    transition: reducedMotion ? null : { duration: 200, easing: 'ease-out' },
  });
  const keyboardMenu = useRef(-Infinity);
  if (!info) return null;
  const name = t(agentId);
  const view = cardView(agentId, record);
  const install = versionLabel(record, busy, agentId);
  const installText = t(install.key, install.values);
  const newer = hasNewerRelease(agentId, record, latest);
  const render = (text: TextKey) => t(text.key, text.values);

  let statusText = '';
  if (view.status) {
    const shown = view.status.text;
    if ('model' in shown) {
      const model = typeof shown.model === 'string' ? shown.model : render(shown.model);
      statusText = t('connectedModel', { model });
    } else {
      statusText = render(shown);
    }
  }

  const onKeyDown = (event: KeyboardEvent<HTMLElement>) => {
    if (event.target !== event.currentTarget) return;
    if (event.key === 'ContextMenu' || (event.shiftKey && event.key === 'F10')) {
      event.preventDefault();
      keyboardMenu.current = performance.now();
      const box = event.currentTarget.getBoundingClientRect();
      props.onMenu(agentId, box.left + box.width / 2, box.top + box.height / 2);
      return;
    }
    if (!event.altKey) return;
    if (event.key === 'ArrowLeft' || event.key === 'ArrowUp') {
      event.preventDefault();
      props.onMove(agentId, -1);
    } else if (event.key === 'ArrowRight' || event.key === 'ArrowDown') {
      event.preventDefault();
      props.onMove(agentId, 1);
    }
  };

  const onContextMenu = (event: MouseEvent<HTMLElement>) => {
    event.preventDefault();
    // The context-menu key already opened the menu at the card's centre.
    if (performance.now() - keyboardMenu.current < 500) return;
    props.onMenu(agentId, event.clientX, event.clientY);
  };

  const headingId = `card-name-${agentId}`;
  return (
    <article
      ref={setNodeRef}
      id={`card-${agentId}`}
      data-agent-id={agentId}
      className={`agent-row workspace-card${isDragging ? ' is-dragging' : ''}`}
      aria-labelledby={headingId}
      aria-haspopup="menu"
      aria-keyshortcuts={KEY_SHORTCUTS}
      tabIndex={0}
      style={{ transform: CSS.Translate.toString(transform), transition: transition ?? undefined }}
      {...listeners}
      onKeyDown={onKeyDown}
      onContextMenu={onContextMenu}
    >
      <div className="card-heading">
        <span className={`agent-icon ${info.iconStyle}`}>
          <img className="agent-brand-logo" src={`/assets/agents/${info.icon}`} alt="" width={40} height={40} draggable={false} />
        </span>
        <h3 className="agent-name" id={headingId}>
          {name}
        </h3>
      </div>
      <div className="agent-description card-description">
        <div className="card-install-line">
          <span className="card-version" title={installText}>
            {installText}
          </span>
          {newer && (
            <button type="button" className="card-status-action card-latest" title={latest} onClick={() => props.onDownload(agentId)}>
              {t('latestAvailable')}
            </button>
          )}
        </div>
        <div className="card-status-line">
          {view.status && (
            <span className={`card-state${view.status.connected ? ' card-state-connected' : ''}`} title={statusText}>
              {statusText}
            </span>
          )}
          {view.recoveryGuide && (
            <button type="button" className="card-status-action" onClick={() => props.onRecoveryGuide(agentId)}>
              {t('recoveryGuide')}
            </button>
          )}
          {view.restore && (
            <button type="button" className="card-status-action" disabled={busy} onClick={() => props.onDisconnect(agentId)}>
              {t('restore')}
            </button>
          )}
          {view.switchKey && (
            <button
              type="button"
              className="card-status-action"
              title={nonEmpty(record?.configuredModel) ? record.configuredModel : undefined}
              disabled={busy}
              onClick={() => props.onConnect(agentId, 'switchModel')}
            >
              {t(view.switchKey)}
            </button>
          )}
        </div>
      </div>
      <div className="agent-ops card-controls">
        {view.downloadKey && (
          <button
            key={nudge ?? 'still'}
            type="button"
            className={`download-before-connect${nudge !== null ? ' download-nudge' : ''}`}
            aria-label={t('downloadAgent', { agent: name })}
            onClick={() => props.onDownload(agentId)}
          >
            {t(view.downloadKey)}
          </button>
        )}
        <div className="agent-connection-control">
          <Button
            className={`agent-connection-button${view.managed ? ' is-connected' : ''}`}
            data-connected={view.managed ? 'true' : 'false'}
            disabled={busy}
            onClick={() => {
              if (view.main === 'disconnect') props.onDisconnect(agentId);
              else props.onConnect(agentId, view.main === 'agentReselectModel' ? 'switchModel' : 'connect');
            }}
          >
            {t(view.main)}
          </Button>
        </div>
      </div>
    </article>
  );
}

export function WorkspacePage({ user, onRecharge }: WorkspacePageProps) {
  const { t } = useTranslation();
  const { showToast } = useToast();
  const [detections, setDetectionsState] = useState<Detections>({});
  const detectionsRef = useRef<Detections>({});
  const [latest, setLatest] = useState<Record<string, string>>({});
  const [balance, setBalance] = useState<Record<string, unknown> | null>(null);
  const [busy, setBusyState] = useState(false);
  const busyRef = useRef(false);
  const refreshes = useRef(new Generation());
  const [menu, setMenu] = useState<MenuTarget | null>(null);
  const [connection, setConnection] = useState<{ target: ConnectionTarget; record: DetectionRecord } | null>(null);
  const [guide, setGuide] = useState<{ agentId: string; record: DetectionRecord } | null>(null);
  const [nudge, setNudge] = useState<{ agentId: string; count: number } | null>(null);
  const [layout, setLayout] = useState<CardLayout>(() => loadCardLayout());
  const reducedMotion = useMemo(() => prefersReducedMotion(), []);
  const userId = user.userId;

  const setBusy = useCallback((value: boolean) => {
    busyRef.current = value;
    setBusyState(value);
  }, []);

  const setDetections = useCallback((update: (current: Detections) => Detections) => {
    detectionsRef.current = update(detectionsRef.current);
    setDetectionsState(detectionsRef.current);
  }, []);

  useEffect(() => {
    saveCardLayout(layout);
  }, [layout]);

  const refreshWorkspace = useCallback(
    async (withBalance = true): Promise<Detections> => {
      const generation = refreshes.current.next();
      setBusy(true);
      const settled = await Promise.allSettled(CLIENTS.map((client) => callLocal('detect', { agentId: client.id })));
      const found: Detections = {};
      settled.forEach((result, index) => {
        if (result.status === 'fulfilled' && isRecord(result.value)) found[CLIENTS[index].id] = result.value;
      });
      if (!refreshes.current.isCurrent(generation)) return found;
      setDetections(() => found);
      setLatest({});
      for (const client of CLIENTS) {
        const record = found[client.id];
        if (!record || record.available !== true || !nonEmpty(record.version)) continue;
        callLocal('agent_latest_version', { agentId: client.id, versionTarget: record.versionTarget }).then(
          (answer) => {
            if (nonEmpty(answer) && refreshes.current.isCurrent(generation)) {
              setLatest((current) => ({ ...current, [client.id]: answer }));
            }
          },
          () => undefined,
        );
      }
      if (withBalance) {
        if (userId) {
          try {
            const answer = await gatewayApi.balance();
            setBalance(isRecord(answer) ? answer : null);
          } catch (failure) {
            // An ended session signs the user out with a notice of its own.
            if (!signalsSessionExpiry(failure)) showToast(errorMessage(failure), 'error');
          }
        } else {
          setBalance(null);
        }
      }
      if (refreshes.current.isCurrent(generation)) setBusy(false);
      return found;
    },
    [setBusy, setDetections, showToast, userId],
  );

  useEffect(() => {
    void refreshWorkspace(true);
  }, [refreshWorkspace]);

  const closeMenu = useCallback(() => setMenu(null), []);
  const actions = useClientActions({ detectionsRef, busyRef, setBusy, refreshWorkspace, showToast, closeMenu });

  const connectClient = useCallback(
    async (agentId: string, action: ConnectAction) => {
      setBusy(true);
      let record: DetectionRecord | null = null;
      let failure: unknown = null;
      try {
        const answer = await callLocal('detect', { agentId });
        record = isRecord(answer) ? answer : {};
        const stored = record;
        setDetections((current) => ({ ...current, [agentId]: stored }));
      } catch (error) {
        failure = error;
      } finally {
        setBusy(false);
      }
      const name = t(agentId);
      if (record && record.available !== true) {
        setNudge((current) => ({ agentId, count: current?.agentId === agentId ? current.count + 1 : 1 }));
        showToast(cliCheckFailed(record) ? t('errors.cliUnavailable') : t('installAgentFirst', { agent: name }), 'info');
        return;
      }
      if (!record) {
        showToast(errorMessage(failure), 'error');
        return;
      }
      if (user.personalAccountEnabled === false) {
        showToast(t('unsupportedEnterprise'), 'error');
        return;
      }
      setConnection({ target: { agentId, name, action }, record });
    },
    [setBusy, setDetections, showToast, t, user.personalAccountEnabled],
  );

  const openMenu = useCallback((agentId: string, x: number, y: number) => {
    if (busyRef.current) return;
    setMenu({ agentId, x, y });
  }, []);

  const moveBy = useCallback((agentId: string, step: -1 | 1) => {
    setLayout((current) => {
      const index = current.order.indexOf(agentId);
      const neighbour = current.order[index + step];
      if (index < 0 || neighbour === undefined) return current;
      return { order: moveCard(current.order, agentId, neighbour) };
    });
    requestAnimationFrame(() => document.getElementById(`card-${agentId}`)?.focus());
  }, []);

  const sensors = useSensors(useSensor(CardPointerSensor, { activationConstraint: { distance: 6 } }));
  const onDragEnd = (event: DragEndEvent) => {
    const moved = String(event.active.id);
    const target = event.over ? String(event.over.id) : null;
    if (target && clientInfo(moved) && clientInfo(target)) {
      setLayout((current) => ({ order: moveCard(current.order, moved, target) }));
    }
  };

  // A right click on the menu's backdrop reopens it for the card under the pointer.
  const onMenuContextMenu = (event: MouseEvent<HTMLElement>) => {
    event.preventDefault();
    const target = event.target instanceof Element ? event.target : null;
    if (target?.closest('.MuiMenu-paper')) {
      setMenu(null);
      return;
    }
    const card = document
      .elementsFromPoint(event.clientX, event.clientY)
      .map((element) => element.closest('.workspace-card'))
      .find((element): element is HTMLElement => element instanceof HTMLElement);
    const agentId = card?.dataset.agentId;
    if (agentId && !busyRef.current) setMenu({ agentId, x: event.clientX, y: event.clientY });
    else setMenu(null);
  };

  const menuRecord = menu ? detections[menu.agentId] : undefined;
  const items = menu ? menuItems(menu.agentId, menuRecord, isCommandLineClient(menu.agentId)) : null;
  const nameOf = (agentId: string | undefined) => (agentId ? t(agentId) : '');

  return (
    <div className="workspace-page">
      <section className="wallet-row glass-wallet">
        <img className="wallet-art" src="/assets/workspace-wallet.webp" alt="" />
        <div className="wallet-summary">
          <div className="wallet-label">{t('balance')}</div>
          <div className="wallet-amount">{formatBalance(balance?.availableBalanceAmount)}</div>
        </div>
        <Tooltip title={t('refresh')}>
          <span>
            <IconButton size="small" className="wallet-refresh" aria-label={t('refresh')} disabled={busy} onClick={() => void refreshWorkspace(true)}>
              <Refresh fontSize="small" />
            </IconButton>
          </span>
        </Tooltip>
        <div className="wallet-controls">
          <Button className="wallet-action" onClick={onRecharge}>
            {t('recharge')}
          </Button>
          <ConnectivityTestButton />
        </div>
      </section>

      <DndContext
        sensors={sensors}
        collisionDetection={cardCollision}
        accessibility={DRAG_ACCESSIBILITY}
        onDragEnd={onDragEnd}
      >
        <SortableContext items={layout.order} strategy={rectSortingStrategy}>
          <div className="agent-list workspace-card-grid">
            {layout.order.map((agentId) => (
              <ClientCard
                key={agentId}
                agentId={agentId}
                record={detections[agentId]}
                latest={latest[agentId]}
                busy={busy}
                nudge={nudge?.agentId === agentId ? nudge.count : null}
                reducedMotion={reducedMotion}
                onMenu={openMenu}
                onMove={moveBy}
                onConnect={(id, action) => void connectClient(id, action)}
                onDisconnect={actions.openRestore}
                onDownload={(id) => void actions.downloadClient(id)}
                onRecoveryGuide={(id) => {
                  const record = detectionsRef.current[id];
                  if (record) setGuide({ agentId: id, record });
                }}
              />
            ))}
          </div>
        </SortableContext>
      </DndContext>

      <footer className="workspace-footer">
        {(
          [
            ['◇', 'footerDiscount'],
            ['⌁', 'footerCompatibility'],
            ['ϟ', 'footerCache'],
            ['⌁', 'footerSla'],
          ] as const
        ).map(([glyph, key]) => (
          <span key={key} className="workspace-footer-item">
            <span className="footer-glyph" aria-hidden="true">
              {glyph}
            </span>{' '}
            {t(key)}
          </span>
        ))}
      </footer>

      <Menu
        open={menu !== null && items !== null}
        onClose={closeMenu}
        anchorReference="anchorPosition"
        anchorPosition={menu ? { top: menu.y, left: menu.x } : undefined}
        onContextMenu={onMenuContextMenu}
        className="card-menu"
        slotProps={{ list: { 'aria-label': nameOf(menu?.agentId) } }}
      >
        {menu && items?.open && (
          <MenuItem onClick={() => void actions.openClient(menu.agentId)}>{t(items.open)}</MenuItem>
        )}
        {menu && items?.reconnect && (
          <MenuItem
            onClick={() => {
              closeMenu();
              void connectClient(menu.agentId, 'connect');
            }}
          >
            {t('reconnect')}
          </MenuItem>
        )}
        {menu && items?.disconnect && (
          <MenuItem className="danger-menu-item" onClick={() => actions.openRestore(menu.agentId)}>
            {t('disconnect')}
          </MenuItem>
        )}
        {menu && <MenuItem onClick={() => void actions.runDiagnose(menu.agentId)}>{t('diagnose')}</MenuItem>}
      </Menu>

      <ConnectionDialog
        agent={connection?.target ?? null}
        record={connection?.record ?? null}
        onClose={() => setConnection(null)}
        onComplete={() => {
          setConnection(null);
          void refreshWorkspace(false);
        }}
      />

      <DisconnectDialog
        target={actions.disconnectTarget}
        record={actions.disconnectTarget ? detections[actions.disconnectTarget.agentId] : undefined}
        name={nameOf(actions.disconnectTarget?.agentId)}
        busy={busy}
        onConfirm={() => void actions.runDisconnect()}
        onClose={actions.closeDisconnect}
      />

      <DiagnoseDialog view={actions.diagnoseView} name={nameOf(actions.diagnoseView?.agentId)} onClose={actions.closeDiagnose} />

      {guide && (
        <Dialog open maxWidth="sm" onClose={() => setGuide(null)} aria-labelledby="recovery-guide-title">
          <DialogTitle id="recovery-guide-title">{t('recoveryGuide')}</DialogTitle>
          <DialogContent className="restore-conflict-details">
            <p>{t('missingBackupGuide', { agent: t(guide.agentId) })}</p>
            <p>
              {t('localConfigLocation')}
              <br />
              <code>{nonEmpty(guide.record.configPath) ? guide.record.configPath : guide.record.home ?? ''}</code>
            </p>
          </DialogContent>
          <DialogActions>
            <Button onClick={() => setGuide(null)}>{t('close')}</Button>
          </DialogActions>
        </Dialog>
      )}
    </div>
  );
}
