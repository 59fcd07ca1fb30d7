// The page under the content policy the window's page server sends: its own files are the
// only scripts, and once a session has given the page its chat address, that one origin is
// the only place it can connect to.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer, launchBrowser, openPage, startScriptedFt, until } from './harness.mjs';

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

test('injected script and inline handlers do not run', async () => {
  const { context, page, errors } = await openPage(browser, server, {});
  try {
    await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__pwned = 1';
      document.body.appendChild(s);
      const b = document.getElementById('connectBtn');
      b.setAttribute('onfocus', 'window.__pwned = 2');
      b.focus();
      const a = document.createElement('a');
      a.href = 'javascript:window.__pwned = 3';
      document.body.appendChild(a);
      a.click();
      const ext = document.createElement('script');
      ext.src = 'data:text/javascript,window.__pwned=4';
      document.body.appendChild(ext);
    });
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    assert.equal(await page.evaluate(() => window.__pwned === undefined ? null : window.__pwned), null);
    // The page itself still runs: its script answered the load calls and drew the labels.
    assert.equal(await page.locator('#connectBtn').textContent(), '承諾');
    assert.ok(errors.length >= 1 && errors.every((e) => /Content Security Policy/.test(e.message)), String(errors));
  } finally {
    await context.close();
  }
});

test('after initFt the chat origin is the only one the page can connect to', async () => {
  const chat = await startScriptedFt();
  const other = await startScriptedFt();
  const { context, page, errors } = await openPage(browser, server, {});
  try {
    await page.evaluate((u) => initFt('c', '123456', u), chat.url);
    await until(() => chat.state.messages.length === 1, 'Connect at the chat socket');
    const attempts = await page.evaluate(async ([otherUrl, chatUrl]) => {
      const tryOpen = (url) => new Promise((resolve) => {
        let ws;
        try {
          ws = new WebSocket(url);
        } catch (e) {
          resolve('refused');
          return;
        }
        ws.onopen = () => { ws.close(); resolve('open'); };
        ws.onerror = () => resolve('refused');
      });
      const tryFetch = (url) => fetch(url).then(() => 'fetched', () => 'refused');
      return {
        other: await tryOpen(otherUrl),
        chatAgain: await tryOpen(chatUrl),
        http: await tryFetch(otherUrl.replace('ws://', 'http://')),
        self: await tryFetch('/static/index.html'),
      };
    }, [other.url, chat.url]);
    assert.deepEqual(attempts, { other: 'refused', chatAgain: 'open', http: 'refused', self: 'refused' });
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    assert.equal(other.state.connections.length, 0);
    assert.ok(errors.length >= 1 && errors.every((e) => /Content Security Policy/.test(e.message)), String(errors));
  } finally {
    await context.close();
    await chat.close();
    await other.close();
  }
});

test('an address that is not a WebSocket URL opens nothing', async () => {
  const { context, page, errors } = await openPage(browser, server, {});
  try {
    const sockets = [];
    page.on('websocket', (ws) => sockets.push(ws.url()));
    for (const url of ['http://127.0.0.1:1/ws/ft/', 'javascript:alert(1)', 'wss://a b/', 'not a url']) {
      await page.evaluate((u) => initFt('c', '123456', u), url);
    }
    await page.evaluate(() => revealChat());
    const lines = await page.evaluate(() => Array.from(document.querySelectorAll('#chatList .msg'), (el) => el.textContent));
    assert.deepEqual(lines, Array(4).fill('通信エラーが発生しました'));
    assert.deepEqual(sockets, []);
    assert.equal(await page.evaluate(() => document.querySelectorAll('meta[http-equiv]').length), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
