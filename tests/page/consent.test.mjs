// The consent panel's state machine, on a fake clock. The application's side is played by the
// test: it settles the binding promises and sends the consent state as the application does.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startPageServer, launchBrowser, openPage, callsOf, settle, text, visible,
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

const MANUAL = {
  goApproveShare: 'manual', goApproveControl: 'manual', goRevokeShare: 'manual', goRevokeControl: 'manual',
};

// A connected page with the given consent state, on a fake clock.
async function withConsent(state, fn, options = {}) {
  const { context, page, errors } = await openPage(browser, server, { clock: true, modes: MANUAL, ...options });
  try {
    await page.fill('#code', '123456');
    await page.click('#connectBtn');
    await page.evaluate((s) => { showConnected(); applyConsentState(...s); }, state);
    await fn(page);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

const apply = (page, ...s) => page.evaluate((st) => applyConsentState(...st), s);
const run = (page, ms) => page.clock.runFor(ms);
const msg = (page) => text(page, '#consentMsg');

async function view(page) {
  return page.evaluate(() => {
    const shown = (id) => !document.getElementById(id).hidden && document.getElementById(id).offsetParent !== null;
    const on = (id) => shown(id) && !document.getElementById(id).disabled;
    return {
      shareApprove: shown('approveShareBtn') ? (on('approveShareBtn') ? 'enabled' : 'disabled') : 'hidden',
      shareBand: shown('shareBand') ? document.getElementById('shareBandLabel').textContent : '',
      shareRevoke: on('revokeShareBtn'),
      controlApprove: shown('approveControlBtn') ? (on('approveControlBtn') ? 'enabled' : 'disabled') : 'hidden',
      controlBand: shown('controlBand') ? document.getElementById('controlBandLabel').textContent : '',
      controlRevoke: on('revokeControlBtn'),
    };
  });
}

test('guide lines while not attached offer no button', async () => {
  await withConsent([false, false, false, false, false], async (page) => {
    assert.equal(await text(page, '#consentGuide'), '担当者とつながると、ここで許可を選べます。');
    assert.equal(await visible(page, '#consentItems'), false);
    await apply(page, false, false, true, true, false);
    assert.equal(await text(page, '#consentGuide'), '取り消しの処理中です。終わるまで許可できません。');
    await page.evaluate(() => showReconnecting());
    await apply(page, false, false, false, false, false);
    assert.equal(await text(page, '#consentGuide'), 'つながり直した後、もう一度許可を選んでください。');
    assert.equal(await visible(page, '#consentItems'), false);
  });
});

test('attached with nothing allowed: share first, control after', async () => {
  await withConsent([false, false, false, false, true], async (page) => {
    assert.equal(await visible(page, '#consentGuide'), false);
    assert.deepEqual(await view(page), {
      shareApprove: 'enabled', shareBand: '', shareRevoke: false,
      controlApprove: 'disabled', controlBand: '', controlRevoke: false,
    });
    assert.equal(await msg(page), '操作する許可は、画面を見る許可の後に選べます。');
  });
});

test('approving share: busy press, done notice, flash, at least 600 ms busy', async () => {
  await withConsent([false, false, false, false, true], async (page) => {
    await page.click('#approveShareBtn');
    assert.equal((await callsOf(page, 'goApproveShare')).length, 1);
    assert.equal((await view(page)).shareApprove, 'disabled');
    // The application approves, refreshes the page, then the binding returns.
    await apply(page, true, false, false, false, true);
    await settle(page, 'goApproveShare');
    assert.equal((await view(page)).shareBand, '画面を見ることを許可しています');
    assert.match(await page.getAttribute('#shareBand', 'class'), /\bflash\b/);
    assert.equal(await msg(page), '画面を見ることを許可しました。');
    assert.equal((await view(page)).controlApprove, 'disabled', 'still busy');
    await run(page, 650);
    assert.equal((await view(page)).controlApprove, 'enabled');
    assert.equal(await msg(page), '画面を見ることを許可しました。');
    await run(page, 2500);
    assert.equal(await msg(page), '');
  });
});

test('approving control and the double-press guard', async () => {
  await withConsent([true, false, false, false, true], async (page) => {
    await page.click('#approveControlBtn');
    // A second press while busy does nothing.
    await page.evaluate(() => document.getElementById('approveControlBtn').click());
    assert.equal((await callsOf(page, 'goApproveControl')).length, 1);
    assert.equal((await view(page)).shareRevoke, true, 'share can be revoked while control is being approved');
    await apply(page, true, true, false, false, true);
    await settle(page, 'goApproveControl');
    await run(page, 650);
    assert.deepEqual(await view(page), {
      shareApprove: 'hidden', shareBand: '画面を見ることを許可しています', shareRevoke: true,
      controlApprove: 'hidden', controlBand: '操作することを許可しています', controlRevoke: true,
    });
    assert.equal(await msg(page), '操作することを許可しました。');
  });
});

test('an approval the application refused shows the blocked notice for 4 s', async () => {
  await withConsent([false, false, false, false, true], async (page) => {
    await page.click('#approveShareBtn');
    await settle(page, 'goApproveShare');
    await run(page, 650);
    assert.equal(await msg(page), '少し待ってから、もう一度押してください。');
    assert.equal((await view(page)).shareApprove, 'enabled');
    await run(page, 4000);
    assert.equal(await msg(page), '操作する許可は、画面を見る許可の後に選べます。');
  });
});

test('a press the application never answers is released after 5 s without a notice', async () => {
  await withConsent([false, false, false, false, true], async (page) => {
    await page.click('#approveShareBtn');
    await run(page, 4900);
    assert.equal((await view(page)).shareApprove, 'disabled');
    await run(page, 200);
    assert.equal((await view(page)).shareApprove, 'enabled');
    assert.equal(await msg(page), '操作する許可は、画面を見る許可の後に選べます。');
    // The late answer changes nothing.
    await settle(page, 'goApproveShare');
    await run(page, 1000);
    assert.equal(await msg(page), '操作する許可は、画面を見る許可の後に選べます。');
  });
});

test('revoking share while control is on revokes both, then greys the approve buttons for 1 s', async () => {
  await withConsent([true, true, false, false, true], async (page) => {
    await page.click('#revokeShareBtn');
    assert.equal((await callsOf(page, 'goRevokeShare')).length, 1);
    assert.deepEqual(await view(page), {
      shareApprove: 'hidden', shareBand: '取り消しています…', shareRevoke: false,
      controlApprove: 'hidden', controlBand: '取り消しています…', controlRevoke: false,
    });
    assert.match(await page.getAttribute('#shareBand', 'class'), /\brevoking\b/);
    assert.match(await page.getAttribute('#controlBand', 'class'), /\brevoking\b/);
    // Both permissions withdrawn, the stops still running.
    await apply(page, false, false, true, true, true);
    await settle(page, 'goRevokeShare');
    await run(page, 650);
    assert.equal(await msg(page), '取り消しの処理中です。終わるまで許可できません。');
    assert.equal((await view(page)).shareApprove, 'disabled');
    // The stops end.
    await apply(page, false, false, false, false, true);
    assert.equal(await msg(page), '画面を見る許可と操作する許可を取り消しました。');
    assert.equal((await view(page)).shareApprove, 'disabled', 'greyed out');
    await run(page, 1050);
    assert.equal((await view(page)).shareApprove, 'enabled');
    assert.equal(await msg(page), '画面を見る許可と操作する許可を取り消しました。');
    await run(page, 2000);
    assert.equal(await msg(page), '操作する許可は、画面を見る許可の後に選べます。');
  });
});

test('revoking only control, and only share', async () => {
  await withConsent([true, true, false, false, true], async (page) => {
    await page.click('#revokeControlBtn');
    assert.deepEqual((await view(page)).controlBand, '取り消しています…');
    assert.equal((await view(page)).shareRevoke, true);
    await apply(page, true, false, false, false, true);
    await settle(page, 'goRevokeControl');
    assert.equal(await msg(page), '操作する許可を取り消しました。');
    await run(page, 3700);

    await page.click('#revokeShareBtn');
    await settle(page, 'goRevokeShare');
    await apply(page, false, false, false, false, true);
    assert.equal(await msg(page), '画面を見る許可を取り消しました。');
    assert.equal((await view(page)).shareApprove, 'disabled');
    await run(page, 1050);
    assert.equal((await view(page)).shareApprove, 'enabled');
  });
});

test('a screen-permission warning goes with sharing and with a new share press', async () => {
  await withConsent([true, false, false, false, true], async (page) => {
    await page.evaluate(() => showError('error.screenPermission'));
    assert.match(await page.getAttribute('#consentMsg', 'class'), /\bwarn\b/);
    await apply(page, false, false, false, false, true);
    await apply(page, true, false, false, false, true);
    assert.equal(await msg(page), '');
    assert.doesNotMatch(await page.getAttribute('#consentMsg', 'class'), /\bwarn\b/);
  });
});

test('disconnect resets notices; gate off hides the row', async () => {
  await withConsent([false, false, false, false, true], async (page) => {
    await page.click('#approveShareBtn');
    await settle(page, 'goApproveShare');
    await run(page, 650);
    assert.equal(await msg(page), '少し待ってから、もう一度押してください。');
    await page.evaluate(() => showDisconnected());
    await page.evaluate(() => showConnected());
    assert.equal(await msg(page), '操作する許可は、画面を見る許可の後に選べます。');
    await page.evaluate(() => applyConsentGate(false, false, false, false, false, true));
    assert.equal(await visible(page, '#consentRow'), false);
    await page.evaluate(() => applyConsentGate(true, false, false, false, false, true));
    assert.ok(await visible(page, '#consentItems'));
  });
});
