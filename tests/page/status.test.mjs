// Status calls from the application, the start-up state, the development banner and the
// language switch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startPageServer, launchBrowser, openPage, callNames, callsOf, text, visible,
} from './harness.mjs';

let server;
let browser;
before(async () => {
  server = await startPageServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

async function withPage(options, fn) {
  const { context, page, errors } = await openPage(browser, server, options);
  try {
    await fn(page);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

async function statusOf(page) {
  return page.evaluate(() => {
    const el = document.getElementById('status');
    return { text: el.textContent, cls: el.className.trim().split(/\s+/).filter(Boolean).sort().join(' ') };
  });
}

async function connectWith(page, code = '123456') {
  await page.fill('#code', code);
  await page.click('#connectBtn');
}

test('at load the page asks for its state in a fixed order', async () => {
  await withPage({}, async (page) => {
    assert.deepEqual(await callNames(page), [
      'goGetVersion', 'goGetServerInfo', 'goGetCursorOverlay', 'goGetStartupState', 'goGetConsentState',
      'goGetDiagProto',
    ]);
    assert.equal(await page.getAttribute('html', 'data-platform'), 'linux');
  });
});

test('setStatus sets text and style and stops the pulsing', async () => {
  await withPage({}, async (page) => {
    await connectWith(page);
    assert.deepEqual(await statusOf(page), { text: '接続しています', cls: 'pulse' });
    const cases = [['v1.0.0', '', ''], ['done', 'success', 'success'], ['bad', 'error', 'error'], ['x', 'other', '']];
    for (const [t, style, cls] of cases) {
      await page.evaluate(([a, b]) => setStatus(a, b), [t, style]);
      assert.deepEqual(await statusOf(page), { text: t, cls });
    }
  });
});

test('connected, reconnecting and disconnected', async () => {
  await withPage({}, async (page) => {
    await page.evaluate(() => { applyStartupState(false, false, false, '', false, true); applyDiagProto(true); });
    await connectWith(page);
    assert.equal(await visible(page, '#diagRow'), false);

    await page.evaluate(() => { showConnected(); applyConsentState(false, false, false, false, true); });
    assert.deepEqual(await statusOf(page), { text: '接続中', cls: '' });
    assert.ok(await visible(page, '#endRow'));
    assert.equal(await visible(page, '#diagRow'), false);

    await page.evaluate(() => { showReconnecting(); applyConsentState(false, false, false, false, false); });
    assert.deepEqual(await statusOf(page), { text: '再接続中', cls: 'pulse' });
    assert.equal(await text(page, '#consentGuide'), 'つながり直した後、もう一度許可を選んでください。');
    assert.ok(await visible(page, '#endRow'));

    await page.evaluate(() => { showConnected(); });
    assert.equal(await text(page, '#consentGuide'), '担当者とつながると、ここで許可を選べます。');

    await page.evaluate(() => showDisconnected());
    assert.deepEqual(await statusOf(page), { text: '切断しました', cls: 'error' });
    assert.ok(await visible(page, '#codeRow'));
    assert.ok(await visible(page, '#btnRow'));
    assert.ok(await visible(page, '#keepRow'));
    assert.ok(await visible(page, '#diagRow'));
    assert.equal(await visible(page, '#endRow'), false);
  });
});

test('showError: a session-ending key returns to code entry, a notice leaves a live session where it is', async () => {
  // [key, text shown, ends the session (code entry and the diagnostic entry come back)]
  const cases = [
    ['error.offline', 'オフライン', true],
    ['error.usedCode', '使用済み番号', true],
    ['error.invalidCode', '未発行番号', true],
    ['error.noOperator', 'オペレータ不在', true],
    ['error.expiredCode', '期限切れ番号', true],
    ['error.timeout', 'タイムアウト', true],
    ['error.generic', 'エラー', true],
    ['error.outdated', 'アプリが古い', false],
    ['error.unknownKey', 'error.unknownKey', false],
  ];
  await withPage({}, async (page) => {
    await page.evaluate(() => applyDiagProto(true));
    for (const [key, shown, ends] of cases) {
      await connectWith(page);
      await page.evaluate(() => showConnected());
      await page.evaluate((k) => showError(k), key);
      assert.deepEqual(await statusOf(page), { text: shown, cls: 'error' }, key);
      assert.equal(await visible(page, '#codeRow'), ends, key);
      assert.equal(await visible(page, '#endRow'), !ends, key);
      assert.equal(await visible(page, '#diagRow'), ends, key);
      if (!ends) await page.evaluate(() => showDisconnected());
    }
    // Without a session a notice shows on the code entry page.
    await page.evaluate(() => showError('error.outdated'));
    assert.deepEqual(await statusOf(page), { text: 'アプリが古い', cls: 'error' });
    assert.ok(await visible(page, '#codeRow'));
    assert.equal(await visible(page, '#endRow'), false);
  });
});

test('a screen-permission error keeps the session and warns in the consent row', async () => {
  await withPage({}, async (page) => {
    await connectWith(page);
    await page.evaluate(() => {
      showConnected();
      applyConsentState(true, false, false, false, true);
      showError('error.screenPermission');
    });
    assert.deepEqual(await statusOf(page), { text: '接続中', cls: '' });
    assert.ok(await visible(page, '#endRow'));
    assert.equal(await text(page, '#consentMsg'),
      '画面収録の許可が必要です（システム設定 > プライバシーとセキュリティ）');
    assert.match(await page.getAttribute('#consentMsg', 'class'), /\bwarn\b/);

    // With the consent gate off the status carries it instead.
    await page.evaluate(() => { applyConsentGate(false); showError('error.screenPermission'); });
    assert.equal(await visible(page, '#consentRow'), false);
    assert.equal((await statusOf(page)).text, '画面収録の許可が必要です（システム設定 > プライバシーとセキュリティ）');
    assert.ok(await visible(page, '#endRow'));
  });
});

test('start-up state: keep row, hand-over, resume with automatic connect, elevation row', async () => {
  await withPage({}, async (page) => {
    await page.evaluate(() => applyStartupState(false, false, false, '', false, false));
    assert.equal(await visible(page, '#keepRow'), false);
    assert.equal(await visible(page, '#elevRow'), false);
    await page.evaluate(() => showDisconnected());
    assert.equal(await visible(page, '#keepRow'), false, 'the keep row stays hidden without the gate');

    await page.evaluate(() => applyStartupState(false, false, true, '', false, true));
    assert.ok(await visible(page, '#keepRow'));
    assert.deepEqual(await statusOf(page), { text: '昇格しました', cls: 'success' });

    await page.evaluate(() => applyStartupState(false, false, false, '246810', true, true));
    assert.deepEqual(await callsOf(page, 'goConnect'), [['246810', false]]);
    assert.equal((await statusOf(page)).text, '再起動後の再接続');
    assert.equal(await visible(page, '#keepRow'), false);
    assert.ok(await visible(page, '#endRow'));

    await page.evaluate(() => applyStartupState(true, false, false, '', false, false));
    assert.ok(await visible(page, '#elevateBtn'));
    await page.evaluate(() => applyStartupState(true, true, false, '', false, false));
    assert.equal(await visible(page, '#elevateBtn'), false);
    assert.equal(await text(page, '#adminBadge'), '管理者モード（UAC・ロック画面に対応）');
  });
});

test('elevation and keep failures show their keys; setTitle sets both titles', async () => {
  await withPage({}, async (page) => {
    await page.evaluate(() => applyStartupState(true, false, false, '', false, false));
    await page.fill('#code', '112233');
    await page.click('#elevateBtn');
    assert.deepEqual(await callsOf(page, 'goElevate'), [['112233']]);
    await page.evaluate(() => showElevateFailed('error.elevateFailed'));
    assert.deepEqual(await statusOf(page), { text: '昇格できませんでした', cls: 'error' });
    assert.ok(await visible(page, '#codeRow'));
    await page.evaluate(() => showRebootSurviveFailed());
    assert.deepEqual(await statusOf(page), { text: '再起動後の維持を設定できませんでした', cls: 'error' });
    await page.evaluate(() => setTitle('SorvelDesk v1.0.0'));
    assert.equal(await text(page, '#title'), 'SorvelDesk v1.0.0');
    assert.equal(await page.title(), 'SorvelDesk v1.0.0');
  });
});

test('the development banner for staging and custom hosts', async () => {
  await withPage({}, async (page) => {
    await page.evaluate(() => setServerInfo('production', 'desk.example.com', 'b1'));
    assert.equal(await visible(page, '#devBanner'), false);
    assert.equal(await page.getAttribute('html', 'data-env'), null);

    await page.evaluate(() => setServerInfo('staging', 'staging.desk.example.com', 'abc1234-20250101'));
    assert.equal(await page.getAttribute('html', 'data-env'), 'staging');
    assert.equal(await text(page, '#devBanner'), '🛠 開発版 DEV · STAGING · build abc1234-20250101');
    assert.equal(await page.getAttribute('#devBanner', 'title'), 'staging.desk.example.com');

    const codecs = [['h264', 'H.264'], ['jpeg', 'JPEG'], ['tilebatch', 'TileBatchV1'], ['vp9', '交渉中…'], ['', '交渉中…']];
    for (const [name, label] of codecs) {
      await page.evaluate((n) => setActiveCodec(n), name);
      assert.equal(await text(page, '#devBanner'),
        `🛠 開発版 DEV · STAGING · build abc1234-20250101 · コーデック: ${label}`, name);
    }
    await page.evaluate(() => setCursorOverlayStatus(true));
    assert.equal(await text(page, '#devBanner'),
      '🛠 開発版 DEV · STAGING · build abc1234-20250101 · コーデック: 交渉中… · cursor overlay: ON');
    await page.evaluate(() => { setCursorOverlayStatus(false); showDisconnected(); });
    assert.equal(await text(page, '#devBanner'), '🛠 開発版 DEV · STAGING · build abc1234-20250101 · cursor overlay: OFF');

    await page.evaluate(() => setServerInfo('custom', '127.0.0.1:8443', ''));
    assert.equal(await page.getAttribute('html', 'data-env'), 'custom');
    assert.equal(await text(page, '#devBanner'), '🛠 開発版 DEV · CUSTOM · cursor overlay: OFF');
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundImage);
    assert.notEqual(bg, 'none');
  });
});

test('the first language comes from the browser, falling back to English', async () => {
  const cases = [['ja-JP', '承諾', 'EN', 'ja'], ['en-US', 'Connect', 'JA', 'en'], ['fr-FR', 'Connect', 'JA', 'en']];
  for (const [locale, connect, langBtn, lang] of cases) {
    await withPage({ locale }, async (page) => {
      assert.equal(await text(page, '#connectBtn'), connect, locale);
      assert.equal(await text(page, '#langBtn'), langBtn, locale);
      assert.equal(await page.getAttribute('html', 'lang'), lang, locale);
    });
  }
});

test('the language switch rewrites every label and keeps the state', async () => {
  await withPage({}, async (page) => {
    await page.evaluate(() => { applyStartupState(false, false, false, '', false, true); applyDiagProto(true); });
    const labels = ['#codeLabel', '#keepRow', '#connectBtn', '#cancelBtn', '#diagBtn', '#consentGuide', '#chatTitle',
      '#chatSend', '#chatFileSend', '#chatClose', '#diagTitle', '#diagStop'];
    const read = () => Promise.all(labels.map((s) => text(page, s)));
    const ja = ['セッション番号（6桁）', '再起動後も接続を維持', '承諾', 'キャンセル', '診断', '担当者とつながると、ここで許可を選べます。',
      'チャット / ファイル送受信', '送信', 'ファイル送信', '閉じる', '診断', '診断をやめる'];
    const en = ['Session Code (6 digits)', 'Stay connected after reboot', 'Connect', 'Cancel', 'Diagnostics',
      'You can choose permissions here after connecting.', 'Chat / File Transfer', 'Send', 'Send File', 'Close',
      'Diagnostics', 'Stop diagnostics'];
    assert.deepEqual(await read(), ja);
    await page.click('#langBtn');
    assert.deepEqual(await read(), en);
    assert.equal(await page.getAttribute('#chatInput', 'placeholder'), 'Type a message...');
    assert.equal(await text(page, '#langBtn'), 'JA');

    // A status shown from a key follows the language; the consent row is redrawn unchanged.
    await connectWith(page);
    await page.evaluate(() => { showConnected(); applyConsentState(true, false, false, false, true); });
    assert.equal(await text(page, '#status'), 'Connected');
    assert.equal(await text(page, '#shareBandLabel'), 'Screen viewing allowed');
    assert.equal(await text(page, '#approveControlBtn'), 'Allow remote control');
    await page.evaluate(() => document.getElementById('langBtn').click());
    assert.equal(await text(page, '#status'), '接続中');
    assert.equal(await text(page, '#shareBandLabel'), '画面を見ることを許可しています');
    assert.equal(await text(page, '#approveControlBtn'), '操作することを許可');
    assert.equal(await page.getAttribute('#revokeShareBtn', 'title'), '画面を見る許可を取り消す');
    assert.deepEqual(await callsOf(page, 'goApproveShare'), []);
  });
});
