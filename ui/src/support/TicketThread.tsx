import Chip from '@mui/material/Chip';
import AttachFile from '@mui/icons-material/AttachFile';
import { RetryAlert } from './RetryAlert';
import { TicketForm } from './TicketForm';
import { senderLabel, showsDescription, statusLabel, type TicketDetail } from './rules';
import { ticketApi } from './ticketApi';
import { useLoader } from './useLoader';

interface TicketThreadProps {
  ticketNo: string;
  /** The detail already at hand (the answer of a create or a reply): shown without a request. */
  detail?: TicketDetail;
  submitting: boolean;
  setSubmitting: (submitting: boolean) => void;
  onReplied: (detail: TicketDetail) => void;
}

export function TicketThread({ ticketNo, detail, submitting, setSubmitting, onReplied }: TicketThreadProps) {
  const loaded = useLoader<TicketDetail>(detail ? null : `detail:${ticketNo}`, () => ticketApi.detail(ticketNo));
  const shown = detail ?? loaded.data;

  if (!shown) {
    if (loaded.failed) {
      return (
        <RetryAlert className="ticket-load-error" severity="error" onRetry={loaded.reload}>
          Could not load this ticket.
        </RetryAlert>
      );
    }
    return <p className="ticket-loading">Loading conversation…</p>;
  }

  const ticket = shown.ticket ?? { ticketNo, title: '', status: '' };
  const messages = Array.isArray(shown.messages) ? shown.messages : [];
  const attachments = Array.isArray(shown.attachments) ? shown.attachments : [];

  return (
    <article className="ticket-thread">
      <header className="ticket-thread-heading">
        <div>
          <p className="ticket-meta">{ticket.ticketNo}</p>
          <h3 className="ticket-section-title">{ticket.title}</h3>
        </div>
        <Chip className="ticket-status-chip" label={statusLabel(ticket.status)} />
      </header>
      <ol className="ticket-messages" aria-label="Conversation">
        {showsDescription(shown) && (
          <li className="ticket-message ticket-message-user">
            <p className="ticket-message-meta">
              <span className="ticket-message-sender">{senderLabel('user')}</span>
            </p>
            <p className="ticket-message-text">{shown.description}</p>
          </li>
        )}
        {messages.map((message) => (
          <li
            key={message.messageId}
            className={`ticket-message ticket-message-${message.senderType === 'user' ? 'user' : 'staff'}`}
          >
            <p className="ticket-message-meta">
              <span className="ticket-message-sender">{senderLabel(message.senderType)}</span>
              <span className="ticket-message-time">{message.createdAt}</span>
            </p>
            <p className="ticket-message-text">{message.contentMarkdown}</p>
          </li>
        ))}
      </ol>
      {attachments.length > 0 && (
        <section className="ticket-thread-files" aria-labelledby="ticket-thread-files-title">
          <h4 id="ticket-thread-files-title" className="ticket-label">
            Attachments
          </h4>
          <ul className="ticket-file-list">
            {attachments.map((attachment, index) => (
              <li key={`${String(attachment.attachmentId ?? index)}`} className="ticket-attachment-row">
                <AttachFile fontSize="small" />
                <span className="ticket-file-name">{attachment.fileName}</span>
              </li>
            ))}
          </ul>
        </section>
      )}
      {ticket.status !== 'closed' && (
        <TicketForm ticketNo={ticket.ticketNo || ticketNo} submitting={submitting} setSubmitting={setSubmitting} onSent={onReplied} />
      )}
    </article>
  );
}
