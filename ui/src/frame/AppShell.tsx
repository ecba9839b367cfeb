import { useCallback, useEffect, useRef, useState, type MouseEvent } from 'react';
import Avatar from '@mui/material/Avatar';
import Button from '@mui/material/Button';
import IconButton from '@mui/material/IconButton';
import ListItemIcon from '@mui/material/ListItemIcon';
import Menu from '@mui/material/Menu';
import MenuItem from '@mui/material/MenuItem';
import CardGiftcardOutlined from '@mui/icons-material/CardGiftcardOutlined';
import HeadsetMicOutlined from '@mui/icons-material/HeadsetMicOutlined';
import Logout from '@mui/icons-material/Logout';
import PersonOutline from '@mui/icons-material/PersonOutline';
import Translate from '@mui/icons-material/Translate';
import { useTranslation } from 'react-i18next';
import {
  SESSION_EXPIRED_EVENT,
  errorCode,
  errorMessage,
  gatewayApi,
  isDesktop,
  openWebsite,
  restoreSession,
  type WebsiteDestination,
} from '../api';
import { ToastScope, useScopedToast, useToast } from '../components/FeedbackToast';
import { currentLanguage, setLanguage, type Language } from '../i18n';
import { LoginScreen } from './LoginScreen';
import { SessionRestoreScreen } from './SessionRestoreScreen';
import { SupportContactDialog } from './SupportContactDialog';
import { SupportTicketArea, UpdatePromptArea, WorkspaceArea } from './slots';
import { isSessionUser, type LoginReason, type SessionUser } from './types';

export const SESSION_CHECK_INTERVAL_MS = 300_000;

/** Decides between the session restore, the sign-in screen and the signed-in page. */
export function AppShell() {
  const { t } = useTranslation();
  const { showToast } = useToast();
  const [user, setUser] = useState<SessionUser | null>(null);
  const [restoring, setRestoring] = useState(true);
  const [loginReason, setLoginReason] = useState<LoginReason | undefined>(undefined);
  const [menuAnchor, setMenuAnchor] = useState<HTMLElement | null>(null);
  const [supportOpen, setSupportOpen] = useState(false);
  const [language, setLanguageState] = useState<Language>(() => currentLanguage());
  const loggingOut = useRef(false);
  // The notices of the signed-in session end with it (sign-out, an ended session, another user).
  const sessionToast = useScopedToast(user?.userId);

  useEffect(() => {
    const expired = () => {
      setRestoring(false);
      setLoginReason(undefined);
      setSupportOpen(false);
      setMenuAnchor(null);
      setUser(null);
      showToast(t('sessionExpired'), 'error');
    };
    window.addEventListener(SESSION_EXPIRED_EVENT, expired);
    return () => window.removeEventListener(SESSION_EXPIRED_EVENT, expired);
  }, [showToast, t]);

  const userId = user?.userId;
  useEffect(() => {
    if (userId === undefined || !isDesktop) return undefined;
    let stopped = false;
    let inFlight = false;
    const check = () => {
      if (stopped || document.hidden || inFlight || loggingOut.current) return;
      inFlight = true;
      restoreSession().then(
        (answer) => {
          inFlight = false;
          if (stopped || loggingOut.current) return;
          if (answer === null || answer === undefined) {
            window.dispatchEvent(new Event(SESSION_EXPIRED_EVENT));
          } else if (isSessionUser(answer)) {
            setUser((current) => (current && current.userId === userId ? answer : current));
          }
        },
        () => {
          inFlight = false;
        },
      );
    };
    const timer = window.setInterval(check, SESSION_CHECK_INTERVAL_MS);
    window.addEventListener('focus', check);
    window.addEventListener('online', check);
    document.addEventListener('visibilitychange', check);
    return () => {
      stopped = true;
      window.clearInterval(timer);
      window.removeEventListener('focus', check);
      window.removeEventListener('online', check);
      document.removeEventListener('visibilitychange', check);
    };
  }, [userId]);

  const finishRestore = useCallback((restored: SessionUser | null, reason?: LoginReason) => {
    setUser(restored);
    setLoginReason(reason);
    setRestoring(false);
  }, []);

  const signedIn = useCallback((signed: SessionUser) => {
    setUser(signed);
    setLoginReason(undefined);
  }, []);

  const visit = (destination: WebsiteDestination) => {
    openWebsite(destination).catch((failure) => sessionToast.showToast(errorMessage(failure), 'error'));
  };

  const signOut = async () => {
    if (loggingOut.current) return;
    loggingOut.current = true;
    setMenuAnchor(null);
    try {
      await gatewayApi.logout();
    } catch (failure) {
      showToast(errorMessage(failure), 'error');
      // The core kept the saved session: the user stays signed in.
      if (errorCode(failure) === 'session_store_clear') return;
    } finally {
      // Cleared on every path, or no later sign-out or session check could ever run.
      loggingOut.current = false;
    }
    setUser(null);
    setLoginReason(undefined);
    setSupportOpen(false);
  };

  const switchLanguage = () => {
    const next: Language = language === 'zh' ? 'en' : 'zh';
    setLanguage(next);
    setLanguageState(next);
    setMenuAnchor(null);
  };

  if (restoring) {
    return <SessionRestoreScreen finish={finishRestore} />;
  }
  if (!user) {
    return <LoginScreen signedIn={signedIn} loginReason={loginReason} retryRestore={() => setRestoring(true)} />;
  }

  const nickname = typeof user.nickname === 'string' ? user.nickname.trim() : '';
  const initial = nickname ? Array.from(nickname)[0] : '';
  const email = typeof user.email === 'string' ? user.email : '';

  return (
    <ToastScope api={sessionToast}>
      <div className="app-shell single-layout aurora-background">
        <div className="main">
          <header className="masthead">
            <button type="button" className="brand-home" aria-label="Zeptu" onClick={() => visit('home')}>
              <img className="official-brand" src="/assets/zeptu-logo-dark.png" alt="" />
            </button>
            <div className="header-actions">
              <UpdatePromptArea />
              <Button
                className="invite-pill"
                variant="outlined"
                startIcon={<CardGiftcardOutlined />}
                onClick={() => visit('alliance')}
              >
                {t('inviteEarn')}
              </Button>
              <Button
                className="support-pill"
                variant="outlined"
                startIcon={<HeadsetMicOutlined />}
                onClick={() => setSupportOpen(true)}
              >
                {t('support')}
              </Button>
              <IconButton
                className="profile-button"
                aria-label={t('account')}
                title={email}
                aria-haspopup="menu"
                aria-expanded={menuAnchor ? 'true' : undefined}
                onClick={(event: MouseEvent<HTMLElement>) => setMenuAnchor(event.currentTarget)}
              >
                <Avatar className="profile-avatar">{initial || <PersonOutline />}</Avatar>
              </IconButton>
              <Menu
                anchorEl={menuAnchor}
                open={menuAnchor !== null}
                onClose={() => setMenuAnchor(null)}
                anchorOrigin={{ vertical: 'bottom', horizontal: 'right' }}
                transformOrigin={{ vertical: 'top', horizontal: 'right' }}
              >
                <MenuItem disabled className="profile-email">
                  {email}
                </MenuItem>
                <MenuItem className="profile-language" onClick={switchLanguage}>
                  <ListItemIcon>
                    <Translate fontSize="small" />
                  </ListItemIcon>
                  {`${t('switchLanguage')}: ${language === 'zh' ? t('languageEnglish') : t('languageChinese')}`}
                </MenuItem>
                <MenuItem className="profile-logout" onClick={() => void signOut()}>
                  <ListItemIcon>
                    <Logout fontSize="small" />
                  </ListItemIcon>
                  {t('logout')}
                </MenuItem>
              </Menu>
            </div>
          </header>
          <main className="page">
            <WorkspaceArea key={user.userId} user={user} onRecharge={() => visit('recharge')} />
          </main>
        </div>
        {language === 'zh' ? (
          <SupportContactDialog open={supportOpen} onClose={() => setSupportOpen(false)} />
        ) : (
          <SupportTicketArea open={supportOpen} onClose={() => setSupportOpen(false)} />
        )}
      </div>
    </ToastScope>
  );
}
