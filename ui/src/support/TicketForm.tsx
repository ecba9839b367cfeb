import { useId, useState, type FormEvent } from 'react';
import Button from '@mui/material/Button';
import { errorCode } from '../api';
import { RetryAlert } from './RetryAlert';
import { AttachmentPicker } from './AttachmentPicker';
import { uploadTicketWithAttachments } from './multipart';
import {
  CAPTCHA_WRONG,
  CREATE_FALLBACK,
  REPLY_CAPTCHA_REQUIRED,
  REPLY_FALLBACK,
  attachmentLimit,
  categoryLabel,
  formReady,
  ticketErrorText,
  type TicketCaptcha,
  type TicketConfig,
  type TicketDetail,
} from './rules';
import { ticketApi, type CaptchaAnswer } from './ticketApi';
import { useLoader } from './useLoader';

interface TicketFormProps {
  /** The ticket a reply goes to; without it the form opens a new ticket. */
  ticketNo?: string;
  submitting: boolean;
  setSubmitting: (submitting: boolean) => void;
  onSent: (detail: TicketDetail) => void;
  onCancel?: () => void;
}

export function TicketForm({ ticketNo, submitting, setSubmitting, onSent, onCancel }: TicketFormProps) {
  const reply = ticketNo !== undefined;
  const id = useId();
  const [category, setCategory] = useState('');
  const [subject, setSubject] = useState('');
  const [body, setBody] = useState('');
  const [code, setCode] = useState('');
  const [files, setFiles] = useState<File[]>([]);
  const [captchaShown, setCaptchaShown] = useState(!reply);
  const [error, setError] = useState('');
  const [sending, setSending] = useState(false);

  const config = useLoader<TicketConfig>(reply ? null : 'config', () => ticketApi.config());
  const captcha = useLoader<TicketCaptcha>(captchaShown ? 'captcha' : null, () => ticketApi.captcha());
  const categories = Array.isArray(config.data?.categories) ? config.data.categories : [];
  const limit = attachmentLimit(config.data);
  const picture = captcha.data && typeof captcha.data.imageBase64 === 'string' ? captcha.data : null;

  const ready = formReady({
    reply,
    category,
    subject,
    body,
    captchaShown,
    captchaLoaded: picture !== null,
    code,
  });
  const busy = submitting || sending;

  const refreshCaptcha = () => {
    setCode('');
    captcha.reload();
  };

  const send = async (event: FormEvent) => {
    event.preventDefault();
    if (!ready || busy) return;
    setSending(true);
    setSubmitting(true);
    setError('');
    const answer: CaptchaAnswer | undefined =
      captchaShown && picture ? { captchaId: picture.captchaId, captchaCode: code.trim() } : undefined;
    try {
      let detail: TicketDetail;
      if (ticketNo !== undefined) {
        detail = await ticketApi.reply(ticketNo, body.trim(), answer);
      } else {
        const fields = { category: Number(category), title: subject.trim(), description: body.trim(), ...answer };
        detail = files.length === 0 ? await ticketApi.create(fields) : await uploadTicketWithAttachments(fields, files);
      }
      setBody('');
      setCode('');
      setCaptchaShown(false);
      onSent(detail);
    } catch (failure) {
      setError(ticketErrorText(failure, reply ? REPLY_FALLBACK : CREATE_FALLBACK));
      const failed = errorCode(failure);
      if (reply && failed === REPLY_CAPTCHA_REQUIRED && !captchaShown) {
        setCaptchaShown(true);
      } else if (captchaShown && (failed === CAPTCHA_WRONG || failed === REPLY_CAPTCHA_REQUIRED)) {
        refreshCaptcha();
      }
    } finally {
      setSending(false);
      setSubmitting(false);
    }
  };

  const categoriesMissing = !reply && (config.failed || (config.data !== null && categories.length === 0));

  return (
    <form
      className={`ticket-form ${reply ? 'ticket-reply-form' : 'ticket-create-form'}`}
      onSubmit={(event) => void send(event)}
      noValidate
    >
      <div className="ticket-form-body">
        {!reply && (
          <div className="ticket-field-pair">
            <div className="ticket-field">
              <label htmlFor={`${id}-subject`}>Subject</label>
              <input
                id={`${id}-subject`}
                className="ticket-subject"
                required
                maxLength={160}
                placeholder="e.g. GPT-5-codex timeout"
                value={subject}
                disabled={busy}
                onChange={(event) => setSubject(event.target.value)}
              />
            </div>
            <div className="ticket-field">
              <label htmlFor={`${id}-category`}>Category</label>
              <select
                id={`${id}-category`}
                className="ticket-select"
                required
                value={category}
                disabled={busy || categories.length === 0}
                onChange={(event) => setCategory(event.target.value)}
              >
                <option value="" disabled>
                  Select a category
                </option>
                {categories.map((entry) => (
                  <option key={String(entry.code)} value={String(entry.code)}>
                    {categoryLabel(entry)}
                  </option>
                ))}
              </select>
            </div>
          </div>
        )}
        {categoriesMissing && (
          <RetryAlert className="ticket-categories-warning" severity="warning" onRetry={config.reload}>
            Ticket categories are unavailable.
          </RetryAlert>
        )}
        <div className="ticket-field">
          <label htmlFor={`${id}-body`}>{reply ? 'Your reply' : 'Description'}</label>
          <textarea
            id={`${id}-body`}
            className="ticket-body"
            required
            rows={reply ? 2 : 4}
            maxLength={5000}
            placeholder={reply ? 'Write your reply' : 'Describe the steps, any error messages, and what you expected.'}
            value={body}
            disabled={busy}
            onChange={(event) => setBody(event.target.value)}
          />
        </div>
        {captchaShown && (
          <div className="ticket-field">
            <label htmlFor={`${id}-code`}>Verification code</label>
            <div className="ticket-verification">
              <div className="ticket-code-box">
                {picture ? (
                  <img className="ticket-code-image" src={picture.imageBase64} alt="Verification code image" />
                ) : (
                  <span className="ticket-code-image ticket-code-placeholder">
                    {captcha.failed ? 'Code unavailable' : 'Loading code…'}
                  </span>
                )}
              </div>
              <input
                id={`${id}-code`}
                className="ticket-code-input"
                required
                inputMode="numeric"
                pattern="[0-9]+"
                autoComplete="off"
                placeholder="Enter the digits shown"
                value={code}
                disabled={busy || !picture}
                onChange={(event) => setCode(event.target.value)}
              />
              <Button
                className="ticket-secondary ticket-refresh"
                variant="outlined"
                disabled={busy || captcha.loading}
                onClick={refreshCaptcha}
              >
                Refresh code
              </Button>
            </div>
          </div>
        )}
        {!reply && <AttachmentPicker files={files} onChange={setFiles} limit={limit} disabled={busy} />}
      </div>
      <div className="ticket-form-footer">
        {error && (
          <p className="ticket-form-error" role="alert">
            {error}
          </p>
        )}
        <div className="ticket-form-actions">
          {!reply && (
            <Button className="ticket-secondary ticket-cancel" variant="outlined" disabled={busy} onClick={onCancel}>
              Cancel
            </Button>
          )}
          <Button className="ticket-submit" type="submit" variant="contained" disabled={!ready || busy}>
            {busy ? 'Sending…' : reply ? 'Send reply' : 'Submit ticket'}
          </Button>
        </div>
      </div>
    </form>
  );
}
