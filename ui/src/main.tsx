import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import CssBaseline from '@mui/material/CssBaseline';
import { StyledEngineProvider, ThemeProvider } from '@mui/material/styles';
import './styles/index.css';
import './styles/screens.css';
import { isDesktop } from './bridge';
import { i18n } from './i18n';
import { theme } from './theme/theme';
import { FeedbackToast } from './components/FeedbackToast';
import { AppShell } from './frame/AppShell';

function onMac(): boolean {
  try {
    return (globalThis.navigator?.platform ?? '').startsWith('Mac');
  } catch {
    return false;
  }
}

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <I18nextProvider i18n={i18n}>
        {/* The component styles go first, so the style sheet's class rules take precedence. */}
        <StyledEngineProvider injectFirst>
          <ThemeProvider theme={theme}>
            <CssBaseline />
            <FeedbackToast>
              <AppShell />
            </FeedbackToast>
            {isDesktop && onMac() && (
              <div className="window-drag-region" data-zeptu-drag-region="" aria-hidden="true" />
            )}
          </ThemeProvider>
        </StyledEngineProvider>
      </I18nextProvider>
    </StrictMode>,
  );
}
