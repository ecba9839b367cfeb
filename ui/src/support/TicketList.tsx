import Button from '@mui/material/Button';
import Add from '@mui/icons-material/Add';
import ChevronRight from '@mui/icons-material/ChevronRight';
import { RetryAlert } from './RetryAlert';
import { paging, statusLabel, type TicketPage } from './rules';
import { ticketApi } from './ticketApi';
import { useLoader } from './useLoader';

interface TicketListProps {
  page: number;
  onPage: (page: number) => void;
  onOpen: (ticketNo: string) => void;
  onCreate: () => void;
}

export function TicketList({ page, onPage, onOpen, onCreate }: TicketListProps) {
  const list = useLoader<TicketPage>(`page:${page}`, () => ticketApi.page(page));
  const records = Array.isArray(list.data?.records) ? list.data.records : [];
  const total = typeof list.data?.total === 'number' ? list.data.total : 0;
  const pageSize = typeof list.data?.pageSize === 'number' ? list.data.pageSize : 0;
  const pages = paging(page, total, pageSize);

  return (
    <section className="ticket-list-section" aria-labelledby="ticket-list-title">
      <div className="ticket-list-heading">
        <h3 id="ticket-list-title" className="ticket-section-title">
          Your tickets
        </h3>
        <Button className="ticket-new" variant="contained" startIcon={<Add />} onClick={onCreate}>
          New ticket
        </Button>
      </div>
      {list.failed && (
        <RetryAlert className="ticket-load-error" severity="error" onRetry={list.reload}>
          Could not load your tickets.
        </RetryAlert>
      )}
      {list.loading && <p className="ticket-loading">Loading tickets…</p>}
      {list.data && (
        <>
          {records.length === 0 ? (
            <p className="ticket-empty">You have no tickets on this page.</p>
          ) : (
            <ul className="ticket-list">
              {records.map((ticket) => (
                <li key={ticket.ticketNo}>
                  <button type="button" className="ticket-list-item" onClick={() => onOpen(ticket.ticketNo)}>
                    <span className="ticket-summary">
                      <span className="ticket-title">{ticket.title}</span>
                      <span className="ticket-meta">{`${ticket.ticketNo} · ${ticket.lastMessageAt ?? ''}`}</span>
                    </span>
                    <span className="ticket-list-status">{statusLabel(ticket.status)}</span>
                    <ChevronRight className="ticket-chevron" fontSize="small" />
                  </button>
                </li>
              ))}
            </ul>
          )}
          {pages.shown && (
            <nav className="ticket-pagination" aria-label="Pages">
              <Button size="small" disabled={!pages.previous} onClick={() => onPage(page - 1)}>
                Previous
              </Button>
              <span className="ticket-page-number">{`Page ${page}`}</span>
              <Button size="small" disabled={!pages.next} onClick={() => onPage(page + 1)}>
                Next
              </Button>
            </nav>
          )}
        </>
      )}
    </section>
  );
}
