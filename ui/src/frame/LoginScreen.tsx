import { useCallback, useEffect, useRef, useState, type FormEvent } from 'react';
import Alert from '@mui/material/Alert';
import Button from '@mui/material/Button';
import CircularProgress from '@mui/material/CircularProgress';
import IconButton from '@mui/material/IconButton';
import LinearProgress from '@mui/material/LinearProgress';
import LockOutlined from '@mui/icons-material/LockOutlined';
import MailOutline from '@mui/icons-material/MailOutline';
import Visibility from '@mui/icons-material/Visibility';
import VisibilityOff from '@mui/icons-material/VisibilityOff';
import { useTranslation } from 'react-i18next';
import { errorCode, errorMessage, gatewayApi, openWebsite, type WebsiteDestination } from '../api';
import { CODE_LENGTH, CodeInput } from '../components/CodeInput';
import { isSessionUser, type LoginReason, type SessionUser } from './types';

const EMAIL_PATTERN = /^\S+@\S+\.\S+$/;
const CODE_PATTERN = /^[0-9]{6}$/;
const CLOCK_TICK_MS = 500;
const CHALLENGE_EXPIRED_CODE = 'ACC_011';

interface Challenge {
  loginChallengeToken: string;
  email: string;
  expiresInSeconds: number;
}

type Phase = 'password' | 'sending' | 'verifying' | null;

interface LoginScreenProps {
  signedIn: (user: SessionUser) => void;
  loginReason?: LoginReason;
  retryRestore: () => void;
}

function record(value: unknown): Record<string, unknown> | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

function readChallenge(value: unknown): Challenge | null {
  const challenge = record(value);
  if (!challenge) return null;
  const { loginChallengeToken, email, expiresInSeconds } = challenge;
  if (typeof loginChallengeToken !== 'string' || typeof email !== 'string') return null;
  if (typeof expiresInSeconds !== 'number' || !Number.isFinite(expiresInSeconds)) return null;
  return { loginChallengeToken, email, expiresInSeconds };
}

function seconds(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0;
}

/** Sign-in with e-mail address and password, then the six-digit code sent by e-mail. */
export function LoginScreen({ signedIn, loginReason, retryRestore }: LoginScreenProps) {
  const { t, i18n } = useTranslation();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [passwordShown, setPasswordShown] = useState(false);
  const [code, setCode] = useState('');
  const [challenge, setChallenge] = useState<Challenge | null>(null);
  const [challengeDeadline, setChallengeDeadline] = useState(0);
  const [codeDeadline, setCodeDeadline] = useState(0);
  const [resendAt, setResendAt] = useState(0);
  const [now, setNow] = useState(() => Date.now());
  const [codeSent, setCodeSent] = useState(false);
  const [busy, setBusyState] = useState(false);
  const busyRef = useRef(false);
  const [phase, setPhase] = useState<Phase>(null);
  const [error, setError] = useState('');
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (!challenge) return undefined;
    setNow(Date.now());
    const timer = window.setInterval(() => setNow(Date.now()), CLOCK_TICK_MS);
    return () => window.clearInterval(timer);
  }, [challenge]);

  const setBusy = (value: boolean) => {
    busyRef.current = value;
    setBusyState(value);
  };

  const dropChallenge = useCallback((text?: string) => {
    setChallenge(null);
    setChallengeDeadline(0);
    setCodeDeadline(0);
    setResendAt(0);
    setCode('');
    setCodeSent(false);
    if (text !== undefined) setError(text);
  }, []);

  const sendCodeFor = async (target: Challenge, deadline: number) => {
    setPhase('sending');
    try {
      const answer = record(await gatewayApi.sendCode(target.loginChallengeToken));
      const sentAt = Date.now();
      setResendAt(sentAt + seconds(answer?.resendAfterSeconds) * 1000);
      const expires = seconds(answer?.expiresInSeconds);
      setCodeDeadline(expires > 0 ? Math.min(deadline, sentAt + expires * 1000) : deadline);
      setCodeSent(true);
      setNow(sentAt);
    } catch (failure) {
      if (errorCode(failure) === CHALLENGE_EXPIRED_CODE) dropChallenge(t('challengeExpired'));
      else setError(t('codeSendFailed', { reason: errorMessage(failure) }));
    }
  };

  const finish = () => {
    setBusy(false);
    setPhase(null);
  };

  const submit = async () => {
    if (busyRef.current) return;
    setError('');
    const startedAt = Date.now();
    if (challenge && challengeDeadline <= startedAt) {
      dropChallenge(t('challengeExpired'));
      return;
    }
    if (challenge && codeSent && codeDeadline <= startedAt) {
      setError(t('codeExpired'));
      return;
    }
    if (!challenge) {
      if (!EMAIL_PATTERN.test(email.trim())) {
        setError(t('emailInvalid'));
        return;
      }
      if (password.length === 0) {
        setError(t('passwordRequired'));
        return;
      }
    } else {
      if (!CODE_PATTERN.test(code)) {
        setError(t('codeInvalid'));
        return;
      }
      if (!codeSent) {
        setError(t('sendCodeFirst'));
        return;
      }
    }
    setBusy(true);
    setPhase(challenge ? 'verifying' : 'password');
    try {
      let answer: unknown;
      if (challenge) {
        answer = await gatewayApi.verifyCode(challenge.loginChallengeToken, code);
      } else {
        try {
          answer = await gatewayApi.login(email.trim(), password);
        } finally {
          setPassword('');
        }
      }
      const result = record(answer);
      const session = record(result?.session);
      if (result?.status === 'authenticated' && session) {
        if (session.enterpriseIdentity && session.personalAccountEnabled === false) {
          throw new Error(t('unsupportedEnterprise'));
        }
        if (!isSessionUser(session.user)) throw new Error(t('errors.contract'));
        signedIn(session.user);
        return;
      }
      const next = readChallenge(result?.challenge);
      if (next) {
        const deadline = Date.now() + next.expiresInSeconds * 1000;
        setChallenge(next);
        setChallengeDeadline(deadline);
        setCodeDeadline(deadline);
        setCode('');
        setCodeSent(false);
        setResendAt(0);
        await sendCodeFor(next, deadline);
        return;
      }
      throw new Error(t('errors.contract'));
    } catch (failure) {
      if (errorCode(failure) === CHALLENGE_EXPIRED_CODE) dropChallenge(t('challengeExpired'));
      else setError(errorMessage(failure));
    } finally {
      if (mounted.current) finish();
    }
  };

  const resend = async () => {
    const at = Date.now();
    if (!challenge || busyRef.current || resendAt > at) return;
    if (challengeDeadline <= at) {
      dropChallenge(t('challengeExpired'));
      return;
    }
    setBusy(true);
    setError('');
    try {
      await sendCodeFor(challenge, challengeDeadline);
    } finally {
      if (mounted.current) finish();
    }
  };

  const onPasswordSubmit = (event: FormEvent) => {
    event.preventDefault();
    void submit();
  };

  const onCodeSubmit = (event: FormEvent) => {
    event.preventDefault();
    if (codeSent) void submit();
    else void resend();
  };

  const visit = (destination: WebsiteDestination) => {
    openWebsite(destination).catch((failure) => setError(errorMessage(failure)));
  };

  const back = () => {
    dropChallenge();
    setError('');
  };

  const resolved = i18n.resolvedLanguage ?? i18n.language ?? 'en';
  const privacyDestination: WebsiteDestination = resolved.toLowerCase().startsWith('zh') ? 'privacy-zh' : 'privacy-en';
  const resendSeconds = Math.max(0, Math.ceil((resendAt - now) / 1000));
  const minutesLeft = Math.max(0, Math.ceil((codeDeadline - now) / 60_000));
  const spinner = <CircularProgress size={18} color="inherit" className="auth-spinner" />;

  const errorAlert = error ? (
    <Alert severity="error" className="auth-feedback">
      {error}
    </Alert>
  ) : null;

  const passwordStep = (
    <>
      <h1 className="auth-panel-title">{t('emailLoginTitle')}</h1>
      {loginReason && !error && (
        <div className="auth-session-notice">
          {loginReason === 'access' ? (
            <>
              {t('sessionVerifyAgain')}{' '}
              <button type="button" className="auth-text-link auth-inline-link" onClick={retryRestore} disabled={busy}>
                {t('sessionTryPrevious')}
              </button>
            </>
          ) : (
            t('sessionRecordDamaged')
          )}
        </div>
      )}
      {errorAlert}
      <form id="zeptu-login-form" className="auth-form" noValidate onSubmit={onPasswordSubmit}>
        <label className="auth-field">
          <span className="visually-hidden">{t('email')}</span>
          <span className="auth-input-shell">
            <MailOutline className="auth-field-icon" aria-hidden="true" />
            <input
              id="zeptu-email"
              name="email"
              type="email"
              placeholder={t('emailPlaceholder')}
              autoComplete="username"
              autoCapitalize="none"
              spellCheck={false}
              required
              value={email}
              disabled={busy}
              onChange={(event) => setEmail(event.target.value)}
            />
          </span>
        </label>
        <label className="auth-field">
          <span className="visually-hidden">{t('password')}</span>
          <span className="auth-input-shell">
            <LockOutlined className="auth-field-icon" aria-hidden="true" />
            <input
              id="zeptu-password"
              name="password"
              type={passwordShown ? 'text' : 'password'}
              placeholder={t('passwordPlaceholder')}
              autoComplete="current-password"
              required
              value={password}
              disabled={busy}
              onChange={(event) => setPassword(event.target.value)}
            />
            <IconButton
              className="auth-password-toggle"
              aria-label={passwordShown ? t('hidePassword') : t('showPassword')}
              aria-pressed={passwordShown}
              disabled={busy}
              onClick={() => setPasswordShown((shown) => !shown)}
            >
              {passwordShown ? <VisibilityOff /> : <Visibility />}
            </IconButton>
          </span>
        </label>
        <div className="auth-account-links">
          <button type="button" className="auth-text-link" disabled={busy} onClick={() => visit('register')}>
            {t('registerNow')}
          </button>
          <button type="button" className="auth-text-link" disabled={busy} onClick={() => visit('forgot-password')}>
            {t('forgotPassword')}
          </button>
        </div>
        <Button type="submit" className="auth-submit" variant="contained" disabled={busy} startIcon={busy ? spinner : undefined}>
          {phase === 'sending' ? t('codeSendingButton') : busy ? t('loading') : t('loginTab')}
        </Button>
      </form>
    </>
  );

  const codeSubmitLabel =
    phase === 'sending'
      ? t('codeSendingButton')
      : phase === 'verifying'
        ? t('codeVerifyingButton')
        : codeSent
          ? t('verify')
          : t('sendCode');

  const codeStep = challenge && (
    <>
      <div className="auth-verification-heading">
        <h1 className="auth-panel-title">{t('verifyAccount')}</h1>
        <p className="auth-verification-status">
          {phase === 'sending' ? t('sendingCodeTo') : codeSent ? t('codeRequestedTo') : t('codeWillSendTo')}{' '}
          <strong className="auth-verification-email">{challenge.email}</strong>
        </p>
      </div>
      <form id="zeptu-code-form" className="auth-form" noValidate onSubmit={onCodeSubmit}>
        {errorAlert}
        <CodeInput value={code} change={setCode} disabled={busy || !codeSent} />
        <div className="auth-code-meta">
          <span>{minutesLeft > 0 ? t('validMinutes', { count: minutesLeft }) : t('codeExpired')}</span>
          <button
            type="button"
            className="auth-text-link auth-resend"
            disabled={busy || resendSeconds > 0}
            onClick={() => void resend()}
          >
            {resendSeconds > 0 ? t('resendAfter', { count: resendSeconds }) : codeSent ? t('resendCode') : t('sendCode')}
          </button>
        </div>
        <Button
          type="submit"
          className="auth-submit"
          variant="contained"
          disabled={busy || (codeSent && !CODE_PATTERN.test(code))}
          startIcon={busy ? spinner : undefined}
        >
          {codeSubmitLabel}
        </Button>
        <Button type="button" className="auth-back" variant="text" disabled={busy} onClick={back}>
          {t('returnLogin')}
        </Button>
      </form>
    </>
  );

  return (
    <div className="auth-screen">
      {busy && <LinearProgress className="auth-progress" />}
      <div className="auth-stage" lang={resolved}>
        <div className="auth-hero">
          <h2 className="auth-hero-heading">
            <span>{t('loginWelcomePrefix')}</span>
            <img className="auth-hero-wordmark" src="/assets/zeptu-logo-dark.png" alt="Zeptu" />
          </h2>
          <p className="auth-tagline">{t('loginWelcomeBody')}</p>
        </div>
        <section className="auth-panel auth-center" aria-label={challenge ? t('verifyAccount') : t('loginTitle')}>
          {challenge ? codeStep : passwordStep}
        </section>
      </div>
      <button type="button" className="auth-privacy auth-text-link" onClick={() => visit(privacyDestination)}>
        {t('privacyPolicy')}
      </button>
    </div>
  );
}

export { CODE_LENGTH };
