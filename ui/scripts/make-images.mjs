// Renders the pictures of the interface from their drawings in art/ into public/assets/ with
// headless Chromium. Run by hand after changing a drawing: node scripts/make-images.mjs
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from '../tests/browser/chromium.mjs';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const pictures = [
  { art: 'zeptu-icon.svg', out: 'zeptu-icon.png', width: 512, height: 512, type: 'image/png' },
  { art: 'zeptu-logo-dark.svg', out: 'zeptu-logo-dark.png', width: 1140, height: 191, type: 'image/png' },
  { art: 'login-backdrop.svg', out: 'login-backdrop.webp', width: 1672, height: 941, type: 'image/webp', quality: 0.86 },
  { art: 'login-heading-blank.svg', out: 'login-heading-blank.webp', width: 720, height: 175, type: 'image/webp', quality: 0.9 },
  { art: 'support-qr.svg', out: 'support-qr.jpg', width: 1254, height: 1254, type: 'image/jpeg', quality: 0.9 },
  { art: 'workspace-wallet.svg', out: 'workspace-wallet.webp', width: 148, height: 148, type: 'image/webp', quality: 0.92 },
  { art: 'agents/desktop-claude.svg', out: 'agents/desktop-claude.png', width: 300, height: 300, type: 'image/png' },
  { art: 'agents/desktop-codex.svg', out: 'agents/desktop-codex.png', width: 300, height: 300, type: 'image/png' },
  { art: 'agents/workbuddy.svg', out: 'agents/workbuddy.png', width: 300, height: 300, type: 'image/png' },
  { art: 'agents/deepseek-harness.svg', out: 'agents/deepseek-harness.png', width: 300, height: 300, type: 'image/png' },
];

const browser = await launchChromium();
try {
  const page = await browser.context.newPage();
  await page.setContent('<!doctype html><html><body></body></html>');
  for (const picture of pictures) {
    const svg = readFileSync(path.join(ui, 'art', picture.art), 'utf8');
    const dataUrl = await page.evaluate(async ({ svg, width, height, type, quality }) => {
      const image = new Image(width, height);
      image.src = `data:image/svg+xml;base64,${btoa(unescape(encodeURIComponent(svg)))}`;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      const context = canvas.getContext('2d');
      if (type === 'image/jpeg') {
        context.fillStyle = '#ffffff';
        context.fillRect(0, 0, width, height);
      }
      context.drawImage(image, 0, 0, width, height);
      return canvas.toDataURL(type, quality);
    }, { svg, ...picture });
    const bytes = Buffer.from(dataUrl.slice(dataUrl.indexOf(',') + 1), 'base64');
    writeFileSync(path.join(ui, 'public', 'assets', picture.out), bytes);
    console.log(`public/assets/${picture.out}: ${bytes.length} bytes`);
  }
} finally {
  await browser.close();
}
