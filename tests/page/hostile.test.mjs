// Text from the application, the server or the peer is always shown as text: markup in it
// never becomes elements and never runs. Page calls are made the way the application makes
// them, each text as a quoted script string literal.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startPageServer, launchBrowser, openPage, startFtRelay, startScriptedFt, until,
} from './harness.mjs';

const HOSTILE = [
  '<img src=x onerror="window.__pwned=1">',
  '</div><script>window.__pwned=2</script>',
  '"); window.__pwned=3; ("',
  "'); window.__pwned=4; ('",
  '\\"; window.__pwned=5; //',
  '<a href="javascript:window.__pwned=6">x</a>',
  '${window.__pwned=7}',
  'line\nbreak\u2028sep',
];

// What the application writes for a text argument: a double-quoted literal with escapes.
const q = (s) => JSON.stringify(s);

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

async function assertInert(page) {
  const state = await page.evaluate(() => ({
    pwned: window.__pwned === undefined ? null : window.__pwned,
    injected: document.querySelectorAll('img, iframe, object, embed, a[href^="javascript"]').length,
    scripts: document.scripts.length,
  }));
  assert.deepEqual(state, { pwned: null, injected: 0, scripts: 1 });
}

test('texts from the application are shown literally', async () => {
  const { context, page, errors } = await openPage(browser, server, {});
  try {
    for (const s of HOSTILE) {
      await page.evaluate(`setStatus(${q(s)}, ${q('error')})`);
      assert.equal(await page.locator('#status').textContent(), s);
      await page.evaluate(`showElevateFailed(${q(s)})`);
      assert.equal(await page.locator('#status').textContent(), s);
      await page.evaluate(`showError(${q(s)})`);
      assert.equal(await page.locator('#status').textContent(), s);
      await page.evaluate(`setTitle(${q(s)})`);
      assert.equal(await page.locator('#title').textContent(), s);
      await page.evaluate(`setServerInfo("staging", ${q(s)}, ${q(s)}); setActiveCodec(${q(s)})`);
      assert.equal(await page.locator('#devBanner').textContent(),
        `🛠 開発版 DEV · STAGING · build ${s} · コーデック: 交渉中…`);
      assert.equal(await page.getAttribute('#devBanner', 'title'), s);
      await page.evaluate(`applyStartupState(false, false, false, ${q(s)}, false, true)`);
      await assertInert(page);
    }
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('chat messages, file names and server errors from peers are shown literally', async () => {
  const scripted = await startScriptedFt();
  const { context, page, errors } = await openPage(browser, server, { viewport: { width: 340, height: 600 } });
  try {
    scripted.state.onConnection = (s) => {
      for (const h of HOSTILE) {
        s.send(JSON.stringify({ type: 'Chat', msg: h }));
        s.send(JSON.stringify({ type: 'FileInfo', filename: h, size: 10 }));
        s.send(JSON.stringify({ type: 'Error', msg: h }));
        const name = Buffer.from(h).subarray(0, 16);
        const frame = Buffer.alloc(24 + 1);
        frame.write('SDLF', 0, 'latin1');
        frame.writeUInt32BE(1, 4);
        name.copy(frame, 8);
        s.send(frame);
      }
    };
    await page.evaluate(`initFt(${q(HOSTILE[0])}, ${q(HOSTILE[1])}, ${q(scripted.url)})`);
    await until(async () => (await page.locator('#chatList a').count()) === HOSTILE.length, 'all files');
    const lines = await page.evaluate(() => Array.from(document.querySelectorAll('#chatList .msg'), (el) => el.textContent));
    const want = [];
    const dec = new TextDecoder();
    // File names are shown without control characters and line separators; texts keep theirs.
    const plain = (n) => (n === 'line\nbreak\u2028sep' ? 'linebreaksep' : n);
    for (const h of HOSTILE) {
      want.push(h, `[ファイル受信] ${plain(h)} (10 B)`, `[${h}]`, `⬇ ${plain(dec.decode(Buffer.from(h).subarray(0, 16)))}`);
    }
    assert.deepEqual(lines, want);
    assert.deepEqual(scripted.state.messages[0], { type: 'Connect', id: HOSTILE[0], code: HOSTILE[1] });
    const hrefs = await page.evaluate(() => Array.from(document.querySelectorAll('#chatList a'), (a) => a.href));
    assert.ok(hrefs.every((h) => h.startsWith('blob:')), 'download links point at the received bytes only');

    // The customer's own hostile message travels and shows as text as well.
    await page.fill('#chatInput', HOSTILE[0]);
    await page.click('#chatSend');
    await until(() => scripted.state.messages.some((m) => m.type === 'Chat'), 'own chat');
    assert.equal(await page.locator('#chatList .msg.own').textContent(), HOSTILE[0]);
    await assertInert(page);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await scripted.close();
  }
});

test('hostile names pass through the reference relay intact', async () => {
  const relay = await startFtRelay();
  const { context, page, errors } = await openPage(browser, server, { viewport: { width: 340, height: 600 } });
  const opCtx = await browser.newContext();
  try {
    const op = await opCtx.newPage();
    await op.goto(server.blankUrl);
    await op.evaluate(async (url) => {
      const ws = new WebSocket(url);
      window.ws = ws;
      await new Promise((r) => { ws.onopen = r; });
      ws.send(JSON.stringify({ type: 'Connect', role: 'operator', code: '777777' }));
    }, relay.url);
    await page.evaluate(`initFt("c", "777777", ${q(relay.url)})`);
    await until(async () => (await page.locator('#chatList .msg.sys').count()) === 1, 'joined');
    await op.evaluate((h) => window.ws.send(JSON.stringify({ type: 'Chat', msg: h })), HOSTILE[1]);
    await until(async () => (await page.locator('#chatList .msg.recv').count()) === 1, 'message');
    assert.equal(await page.locator('#chatList .msg.recv').textContent(), HOSTILE[1]);
    await assertInert(page);
    assert.deepEqual(errors, []);
  } finally {
    await opCtx.close();
    await context.close();
    await relay.close();
  }
});
