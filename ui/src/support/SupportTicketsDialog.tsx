// The support tickets of the English interface: the list, a new ticket, and a ticket's
// conversation with its reply form.
import { useState } from 'react';
import Alert from '@mui/material/Alert';
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import IconButton from '@mui/material/IconButton';
import ArrowBack from '@mui/icons-material/ArrowBack';
import Close from '@mui/icons-material/Close';
import { TicketForm } from './TicketForm';
import { TicketList } from './TicketList';
import { TicketThread } from './TicketThread';
import type { TicketDetail } from './rules';
import './tickets.css';

export type TicketView =
  | { name: 'list' }
  | { name: 'create' }
  | { name: 'detail'; ticketNo: string; detail?: TicketDetail; serial: number };

interface SupportTicketsDialogProps {
  open: boolean;
  onClose: () => void;
}

const TITLES = { list: 'Support tickets', create: 'New ticket', detail: 'Ticket details' } as const;

export function SupportTicketsDialog({ open, onClose }: SupportTicketsDialogProps) {
  const [view, setView] = useState<TicketView>({ name: 'list' });
  const [page, setPage] = useState(1);
  const [notice, setNotice] = useState('');
  const [submitting, setSubmitting] = useState(false);
  const [serial, setSerial] = useState(0);
  const [shownOpen, setShownOpen] = useState(open);

  // Opening always starts at the first page of the list; reset before the first frame is drawn,
  // so the view of an earlier opening never loads anything.
  if (open !== shownOpen) {
    setShownOpen(open);
    if (open) {
      setView({ name: 'list' });
      setPage(1);
      setNotice('');
    }
  }

  const show = (next: TicketView, message = '') => {
    setView(next);
    setNotice(message);
  };

  const openTicket = (ticketNo: string, detail?: TicketDetail, message = '') => {
    // A new serial makes a fresh conversation, so an answer at hand replaces what was loaded.
    const next = serial + 1;
    setSerial(next);
    show({ name: 'detail', ticketNo, detail, serial: next }, message);
  };

  const created = (detail: TicketDetail) => {
    setPage(1);
    openTicket(detail?.ticket?.ticketNo ?? '', detail, 'Ticket submitted.');
  };

  const replied = (detail: TicketDetail) => {
    if (view.name !== 'detail') return;
    openTicket(detail?.ticket?.ticketNo ?? view.ticketNo, detail, 'Reply sent.');
  };

  const close = () => {
    if (!submitting) onClose();
  };

  const creating = view.name === 'create';

  return (
    <Dialog
      open={open}
      onClose={close}
      maxWidth={creating ? false : 'sm'}
      className="ticket-dialog"
      aria-labelledby="ticket-dialog-title"
      slotProps={{ paper: { className: creating ? 'ticket-create-paper' : 'ticket-paper' } }}
    >
      <div className={`ticket-dialog-heading${creating ? ' ticket-create-heading' : ''}`}>
        {view.name === 'detail' && (
          <Button
            className="ticket-back"
            startIcon={<ArrowBack />}
            disabled={submitting}
            onClick={() => show({ name: 'list' })}
          >
            Back to tickets
          </Button>
        )}
        <div className="ticket-dialog-titles">
          <h2 id="ticket-dialog-title" className={`ticket-dialog-title${creating ? ' ticket-create-title' : ''}`}>
            {TITLES[view.name]}
          </h2>
          {creating && (
            <p className="ticket-create-lead">
              Describe your issue and add any supporting files. You can follow replies in your ticket history.
            </p>
          )}
        </div>
        <IconButton className="ticket-close ticket-dialog-close" aria-label="Close" disabled={submitting} onClick={close}>
          <Close fontSize="small" />
        </IconButton>
      </div>
      {creating ? (
        <TicketForm
          submitting={submitting}
          setSubmitting={setSubmitting}
          onSent={created}
          onCancel={() => show({ name: 'list' })}
        />
      ) : (
        <div className="ticket-content">
          {notice && (
            <Alert className="ticket-notice" severity="success" role="status">
              {notice}
            </Alert>
          )}
          {view.name === 'list' ? (
            <TicketList
              page={page}
              onPage={setPage}
              onOpen={(ticketNo) => openTicket(ticketNo)}
              onCreate={() => show({ name: 'create' })}
            />
          ) : (
            <TicketThread
              key={`${view.ticketNo}:${view.serial}`}
              ticketNo={view.ticketNo}
              detail={view.detail}
              submitting={submitting}
              setSubmitting={setSubmitting}
              onReplied={replied}
            />
          )}
        </div>
      )}
    </Dialog>
  );
}
