// Takes screenshots of the page in its main states for a person to look at:
//   node screenshots.mjs OUTDIR
// Each picture has the window's size for that state (300 x winH, chat 340 x 600, diagnostics
// 300 x 330).
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { startPageServer, launchBrowser, openPage } from './harness.mjs';

const outDir = path.resolve(process.argv[2] || 'screenshots');
await mkdir(outDir, { recursive: true });

const PROD = 190 + 68;
const DEV = 246 + 68;

const shots = [
  {
    name: 'entry-ja', viewport: { width: 300, height: PROD },
    run: () => {
      applyStartupState(false, false, false, '', false, false);
      applyConsentGate(true, false, false, false, false, false);
      setStatus('v1.0.0', '');
    },
  },
  {
    name: 'connected-ja', viewport: { width: 300, height: PROD },
    run: () => {
      applyStartupState(false, false, false, '', false, false);
      document.getElementById('code').value = '123456';
      document.getElementById('connectBtn').click();
      showConnected();
      applyConsentState(false, false, false, false, true);
    },
  },
  {
    name: 'consent-share-ja', viewport: { width: 300, height: PROD },
    run: () => {
      applyStartupState(false, false, false, '', false, false);
      document.getElementById('code').value = '123456';
      document.getElementById('connectBtn').click();
      showConnected();
      applyConsentState(true, false, false, false, true);
    },
  },
  {
    name: 'consent-both-revoking-ja', viewport: { width: 300, height: PROD },
    modes: { goRevokeShare: 'manual' },
    run: () => {
      applyStartupState(false, false, false, '', false, false);
      document.getElementById('code').value = '123456';
      document.getElementById('connectBtn').click();
      showConnected();
      applyConsentState(true, true, false, false, true);
      document.getElementById('revokeShareBtn').click();
    },
  },
  {
    name: 'consent-warning-ja', viewport: { width: 300, height: PROD },
    run: () => {
      applyStartupState(false, false, false, '', false, false);
      document.getElementById('code').value = '123456';
      document.getElementById('connectBtn').click();
      showConnected();
      applyConsentState(true, true, false, false, true);
      showError('error.screenPermission');
    },
  },
  {
    name: 'connected-en', viewport: { width: 300, height: PROD }, locale: 'en-US',
    run: () => {
      applyStartupState(false, false, false, '', false, false);
      document.getElementById('code').value = '123456';
      document.getElementById('connectBtn').click();
      showConnected();
      applyConsentState(true, false, false, false, true);
    },
  },
  {
    name: 'entry-en-keep', viewport: { width: 300, height: PROD + 26 }, locale: 'en-US',
    run: () => {
      applyStartupState(false, false, false, '', false, true);
      applyConsentGate(true, false, false, false, false, false);
      setStatus('v1.0.0', '');
    },
  },
  {
    name: 'error-ja', viewport: { width: 300, height: PROD },
    run: () => {
      applyStartupState(false, false, false, '', false, false);
      document.getElementById('code').value = '123456';
      document.getElementById('connectBtn').click();
      showError('error.invalidCode');
      applyConsentState(false, false, false, false, false);
    },
  },
  {
    name: 'staging-connected', viewport: { width: 300, height: DEV + 34 },
    run: () => {
      setServerInfo('staging', 'staging.desk.example.com', 'abc1234-20250101');
      setCursorOverlayStatus(false);
      applyStartupState(false, false, false, '', false, false);
      applyDiagProto(true);
      document.getElementById('code').value = '123456';
      document.getElementById('connectBtn').click();
      showConnected();
      setActiveCodec('h264');
      applyConsentState(true, true, false, false, true);
    },
  },
  {
    name: 'custom-entry-diag', viewport: { width: 300, height: DEV + 34 },
    run: () => {
      setServerInfo('custom', '127.0.0.1:8443', 'abc1234-20250101');
      applyStartupState(false, false, false, '', false, false);
      applyDiagProto(true);
      applyConsentGate(true, false, false, false, false, false);
      setStatus('v1.0.0', '');
    },
  },
  {
    name: 'chat-ja', viewport: { width: 340, height: 600 },
    run: () => {
      revealChat();
      const list = document.getElementById('chatList');
      const add = (cls, text) => {
        const el = document.createElement('div');
        el.className = 'msg ' + cls;
        el.textContent = text;
        list.appendChild(el);
      };
      add('sys', '接続しました');
      add('recv', 'こんにちは。担当の佐藤です。画面を拝見してもよろしいですか？');
      add('own', 'はい、お願いします。');
      add('recv', '[ファイル受信] 手順書.pdf (245.3 KB)');
      const el = document.createElement('div');
      el.className = 'msg recv';
      const a = document.createElement('a');
      a.href = '#';
      a.textContent = '⬇ 手順書.pdf';
      el.appendChild(a);
      list.appendChild(el);
      add('own', '[ファイル送信] log.txt (1.2 KB)');
      add('sys', '相手が切断しました');
    },
  },
  {
    name: 'diag-ja', viewport: { width: 300, height: 330 },
    modes: { goDiagProtoNumber: { value: '123456780' } },
    run: () => {
      applyDiagProto(true);
      document.getElementById('diagBtn').click();
    },
  },
  {
    name: 'diag-expired-en', viewport: { width: 300, height: 330 }, locale: 'en-US',
    modes: { goDiagProtoNumber: { value: '1234567' } },
    run: async () => {
      applyDiagProto(true);
      document.getElementById('diagBtn').click();
      document.getElementById('diagLen7').click();
      await new Promise((r) => setTimeout(r, 50));
      document.getElementById('diagExpire').click();
    },
  },
];

const server = await startPageServer();
const browser = await launchBrowser();
try {
  for (const shot of shots) {
    const { context, page, errors } = await openPage(browser, server, {
      viewport: shot.viewport, locale: shot.locale, modes: shot.modes,
    });
    await page.evaluate(shot.run);
    await page.waitForTimeout(600);  // let the grant flash and pulses settle
    const file = path.join(outDir, shot.name + '.png');
    await page.screenshot({ path: file });
    if (errors.length) console.error(shot.name, errors);
    console.log(file);
    await context.close();
  }
} finally {
  await browser.close();
  await server.close();
}
