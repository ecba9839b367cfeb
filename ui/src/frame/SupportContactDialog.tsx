import Dialog from '@mui/material/Dialog';
import DialogContent from '@mui/material/DialogContent';
import DialogTitle from '@mui/material/DialogTitle';
import IconButton from '@mui/material/IconButton';
import Close from '@mui/icons-material/Close';
import { useTranslation } from 'react-i18next';

/** The support contact of the Chinese interface: a picture to scan. */
export function SupportContactDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  return (
    <Dialog
      open={open}
      onClose={onClose}
      maxWidth={false}
      className="support-dialog"
      aria-labelledby="support-dialog-title"
      slotProps={{ paper: { className: 'support-dialog-paper' } }}
    >
      <DialogTitle id="support-dialog-title" className="support-dialog-title">
        {t('supportAddFriend')}
      </DialogTitle>
      <IconButton className="support-dialog-close" aria-label={t('close')} onClick={onClose}>
        <Close fontSize="small" />
      </IconButton>
      <DialogContent className="support-dialog-content">
        <img className="support-qr" src="/assets/support-qr.jpg" width={1254} height={1254} alt={t('supportQrAlt')} />
        <p className="support-scan">{t('supportScan')}</p>
      </DialogContent>
    </Dialog>
  );
}
