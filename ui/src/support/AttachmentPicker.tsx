import { useRef, useState, type ChangeEvent } from 'react';
import Button from '@mui/material/Button';
import IconButton from '@mui/material/IconButton';
import AttachFile from '@mui/icons-material/AttachFile';
import Close from '@mui/icons-material/Close';
import { filesWord, pickAttachments } from './rules';

interface AttachmentPickerProps {
  files: File[];
  onChange: (files: File[]) => void;
  /** The most files a ticket may carry, or null while the configuration is not known. */
  limit: number | null;
  disabled: boolean;
}

export function AttachmentPicker({ files, onChange, limit, disabled }: AttachmentPickerProps) {
  const chooser = useRef<HTMLInputElement>(null);
  const [warning, setWarning] = useState('');

  const chosen = (event: ChangeEvent<HTMLInputElement>) => {
    const picked = Array.from(event.target.files ?? []);
    // Cleared so that choosing the same file again is a change too.
    event.target.value = '';
    const result = pickAttachments(files, picked, limit);
    if (!result) return;
    setWarning(result.warning);
    if (result.warning === '') onChange(result.files);
  };

  const remove = (index: number) => {
    setWarning('');
    onChange(files.filter((_, position) => position !== index));
  };

  const full = limit !== null && files.length >= limit;

  return (
    <section className="ticket-attachments" aria-label="Attachments">
      <div className="ticket-attachments-heading">
        <div>
          <h4 className="ticket-label">Attachments</h4>
          <p className="ticket-attachments-hint">
            {'Add screenshots, logs or exported files.'}
            {limit !== null && ` Up to ${limit} ${filesWord(limit)} per ticket.`}
          </p>
        </div>
        <Button
          className="ticket-secondary ticket-add-files"
          variant="outlined"
          startIcon={<AttachFile />}
          disabled={disabled || limit === null || full}
          onClick={() => chooser.current?.click()}
        >
          Add files
        </Button>
        <input
          ref={chooser}
          className="ticket-file-chooser"
          type="file"
          multiple
          hidden
          aria-label="Choose attachments"
          onChange={chosen}
        />
      </div>
      {files.length === 0 ? (
        <p className="ticket-attachments-empty">No files attached.</p>
      ) : (
        <ul className="ticket-file-list" aria-label="Selected files">
          {files.map((file, index) => (
            <li key={`${index}:${file.name}`} className="ticket-attachment-row">
              <AttachFile fontSize="small" />
              <span className="ticket-file-name">{file.name}</span>
              <IconButton
                className="ticket-file-remove"
                size="small"
                aria-label={`Remove ${file.name}`}
                disabled={disabled}
                onClick={() => remove(index)}
              >
                <Close fontSize="small" />
              </IconButton>
            </li>
          ))}
        </ul>
      )}
      {warning && (
        <p className="ticket-attachments-warning" role="alert">
          {warning}
        </p>
      )}
    </section>
  );
}
