// Chat and file transfer: the page against the reference relay (tools/refservice/ft_relay.py)
// with an operator on the other side, and against a scripted peer for server errors,
// reconnection and heartbeats.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import {
  startPageServer, launchBrowser, openPage, startFtRelay, startScriptedFt, callsOf, text, visible, until,
} from './harness.mjs';

const MAX_FILE = 10485760;

let server;
let browser;
let relay;
before(async () => {
  server = await startPageServer();
  browser = await launchBrowser();
  relay = await startFtRelay();
});
after(async () => {
  await relay?.close();
  await browser?.close();
  await server?.close();
});

async function withPage(options, fn) {
  const { context, page, errors } = await openPage(browser, server, { viewport: { width: 340, height: 600 }, ...options });
  try {
    await fn(page);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

// The operator: a WebSocket client in a page of its own, joined to the relay room `code`.
async function openOperator(code) {
  const context = await browser.newContext();
  const op = await context.newPage();
  await op.goto(server.blankUrl);
  await op.evaluate(async ([url, room]) => {
    window.inbox = [];
    const ws = new WebSocket(url);
    ws.binaryType = 'arraybuffer';
    window.ws = ws;
    ws.onmessage = async (ev) => {
      if (typeof ev.data === 'string') {
        window.inbox.push(JSON.parse(ev.data));
        return;
      }
      const bytes = new Uint8Array(ev.data);
      const entry = { binary: true, length: bytes.length, head: Array.from(bytes.slice(0, 24)), sha256: null };
      window.inbox.push(entry);
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes.slice(24)));
      entry.sha256 = Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
    };
    await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
    ws.send(JSON.stringify({ type: 'Connect', role: 'operator', code: room }));
  }, [relay.url, code]);
  const inbox = () => op.evaluate(() => window.inbox);
  await until(async () => (await inbox()).some((m) => m.type === 'Connected'), 'operator joined');
  return {
    inbox,
    send: (msg) => op.evaluate((m) => window.ws.send(JSON.stringify(m)), msg),
    sendFrame: (nameBytes, content) => op.evaluate(([n, c]) => {
      const frame = new Uint8Array(24 + c.length);
      const view = new DataView(frame.buffer);
      view.setUint32(0, 0x53444c46);
      view.setUint32(4, c.length);
      frame.set(n.slice(0, 16), 8);
      frame.set(c, 24);
      window.ws.send(frame);
    }, [Array.from(nameBytes), Array.from(content)]),
    sendRaw: (bytes) => op.evaluate((b) => window.ws.send(new Uint8Array(b)), Array.from(bytes)),
    close: () => context.close(),
  };
}

const chatLines = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#chatList .msg'),
  (el) => ({ kind: el.className.replace('msg ', ''), text: el.textContent })));

async function waitLine(page, want) {
  return until(async () => (await chatLines(page)).some((l) => l.kind === want.kind && l.text === want.text),
    JSON.stringify(want));
}

async function joinPage(page, code, id = 'c-1') {
  await page.evaluate(([i, c, u]) => initFt(i, c, u), [id, code, relay.url]);
  await waitLine(page, { kind: 'sys', text: '接続しました' });
}

// The bytes behind object URLs of the page, read from a page of the same origin that has no
// content policy (the chat page itself may connect to its chat origin only).
async function readObjectUrls(page, hrefs) {
  const reader = await page.context().newPage();
  try {
    await reader.goto(server.blankUrl);
    return await reader.evaluate((list) => Promise.all(list.map((h) => fetch(h).then((r) => r.text(), () => null))), hrefs);
  } finally {
    await reader.close();
  }
}

function pattern(size) {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i++) b[i] = (i * 7 + 3) & 0xff;
  return b;
}

test('chat both ways through the relay; the operator leaving is announced', async () => {
  await withPage({}, async (page) => {
    const op = await openOperator('100001');
    await joinPage(page, '100001', 'client-7');
    assert.ok(relay.log.some((l) => l.includes("customer joined (id='client-7' code='100001')")));
    assert.equal(await visible(page, '#chatPanel'), false, 'the panel stays closed until something arrives');

    await op.send({ type: 'Chat', msg: 'こんにちは、担当の佐藤です' });
    await waitLine(page, { kind: 'recv', text: 'こんにちは、担当の佐藤です' });
    assert.ok(await visible(page, '#chatPanel'));
    assert.equal((await callsOf(page, 'goChatOpen')).length, 1);

    await page.fill('#chatInput', '  よろしくお願いします  ');
    await page.press('#chatInput', 'Enter');
    await page.fill('#chatInput', '   ');
    await page.click('#chatSend');
    await until(async () => (await op.inbox()).some((m) => m.type === 'Chat'), 'chat at the operator');
    assert.deepEqual((await op.inbox()).filter((m) => m.type === 'Chat'), [{ type: 'Chat', msg: 'よろしくお願いします' }]);
    assert.deepEqual((await chatLines(page)).filter((l) => l.kind === 'own'), [{ kind: 'own', text: 'よろしくお願いします' }]);
    assert.equal(await page.inputValue('#chatInput'), '   ', 'a blank message is not sent');

    await page.click('#chatClose');
    assert.equal(await visible(page, '#chatPanel'), false);
    assert.equal((await callsOf(page, 'goChatClosed')).length, 1);
    await op.close();
    await waitLine(page, { kind: 'sys', text: '相手が切断しました' });
    assert.equal(await visible(page, '#chatPanel'), false, 'system lines do not reopen the panel');
  });
});

test('a 10,485,760-byte file is sent; one byte more is refused', async () => {
  await withPage({}, async (page) => {
    const op = await openOperator('100002');
    await joinPage(page, '100002');
    await page.evaluate(() => revealChat());
    const content = pattern(MAX_FILE);
    const name = '大きな資料ファイル.bin';
    await page.setInputFiles('#chatFile', { name, mimeType: 'application/octet-stream', buffer: content });
    await page.click('#chatFileSend');
    await waitLine(page, { kind: 'own', text: `[ファイル送信] ${name} (10.0 MB)` });
    const inbox = await until(async () => {
      const m = await op.inbox();
      return m.some((x) => x.binary && x.sha256) ? m : null;
    }, 'file at the operator', 60000);
    const received = inbox.filter((m) => m.type !== 'Connected');
    assert.deepEqual(received[0], { type: 'FileInfo', filename: name, size: MAX_FILE });
    const frame = received[1];
    assert.equal(frame.length, 24 + MAX_FILE);
    const head = Buffer.from(frame.head);
    assert.equal(head.subarray(0, 4).toString('latin1'), 'SDLF');
    assert.equal(head.readUInt32BE(4), MAX_FILE);
    // The name is cut to 16 bytes without splitting a character: 5 characters of 3 bytes.
    assert.deepEqual(head.subarray(8, 24), Buffer.concat([Buffer.from('大きな資料'), Buffer.alloc(1)]));
    assert.equal(frame.sha256, createHash('sha256').update(content).digest('hex'));
    assert.equal(await page.inputValue('#chatFile'), '', 'the chooser is cleared');

    await page.setInputFiles('#chatFile', { name: 'too-big.bin', mimeType: 'application/octet-stream', buffer: pattern(MAX_FILE + 1) });
    await page.click('#chatFileSend');
    await waitLine(page, { kind: 'sys', text: '10MBを超えるファイルは送信できません' });
    await page.fill('#chatInput', 'after');
    await page.click('#chatSend');
    await until(async () => (await op.inbox()).some((m) => m.type === 'Chat'), 'chat after the refused file');
    assert.deepEqual((await op.inbox()).slice(3), [{ type: 'Chat', msg: 'after' }], 'nothing of the refused file arrived');
    await op.close();
  });
});

test('received files: a full 16-byte name, the announced name for bare content, the download', async () => {
  await withPage({}, async (page) => {
    const op = await openOperator('100003');
    await joinPage(page, '100003');
    const links = () => page.evaluate(() => Array.from(document.querySelectorAll('#chatList a'),
      (a) => ({ text: a.textContent, download: a.getAttribute('download') })));

    await op.sendFrame(Buffer.from('abcdefghijklmnop'), Buffer.from('hello, world'));
    await until(async () => (await links()).length === 1, 'first link');
    assert.deepEqual(await links(), [{ text: '⬇ abcdefghijklmnop', download: 'abcdefghijklmnop' }]);
    assert.ok(await visible(page, '#chatPanel'), 'a file opens the panel');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#chatList a')]);
    assert.equal(download.suggestedFilename(), 'abcdefghijklmnop');
    const saved = await download.createReadStream();
    const chunks = [];
    for await (const c of saved) chunks.push(c);
    assert.equal(Buffer.concat(chunks).toString(), 'hello, world');

    await op.send({ type: 'FileInfo', filename: 'report.txt', size: 1536 });
    await waitLine(page, { kind: 'recv', text: '[ファイル受信] report.txt (1.5 KB)' });
    await op.sendRaw(Buffer.from('abc'));                       // shorter than a header: bare content
    await op.sendFrame(Buffer.alloc(0), Buffer.from('unnamed'));  // empty name field
    await until(async () => (await links()).length === 3, 'more links');
    assert.deepEqual((await links()).slice(1), [
      { text: '⬇ report.txt', download: 'report.txt' },
      { text: '⬇ report.txt', download: 'report.txt' },
    ]);
    // The first file was saved above; the other two still hold their bytes.
    const hrefs = await page.evaluate(() => Array.from(document.querySelectorAll('#chatList a'), (a) => a.href));
    assert.deepEqual(await readObjectUrls(page, hrefs.slice(1)), ['abc', 'unnamed']);
    await op.close();
  });
});

test('sizes are shown in B, KB and MB', async () => {
  const scripted = await startScriptedFt();
  try {
    await withPage({}, async (page) => {
      scripted.state.onConnection = (s) => {
        for (const size of [0, 1023, 1024, 1048575, 1048576, 10485760]) {
          s.send(JSON.stringify({ type: 'FileInfo', filename: 'f', size }));
        }
      };
      await page.evaluate((u) => initFt('c', '1', u), scripted.url);
      await until(async () => (await chatLines(page)).length === 6, 'six lines');
      assert.deepEqual((await chatLines(page)).map((l) => l.text), [
        '[ファイル受信] f (0 B)', '[ファイル受信] f (1023 B)', '[ファイル受信] f (1.0 KB)',
        '[ファイル受信] f (1024.0 KB)', '[ファイル受信] f (1.0 MB)', '[ファイル受信] f (10.0 MB)',
      ]);
    });
  } finally {
    await scripted.close();
  }
});

test('server errors, ignored messages and bare content without an announcement', async () => {
  const scripted = await startScriptedFt();
  try {
    await withPage({}, async (page) => {
      scripted.state.onConnection = (s) => {
        s.send('not json');
        s.send(JSON.stringify({ type: 'Unknown', msg: 'x' }));
        s.send(JSON.stringify([1, 2]));
        s.send(JSON.stringify({ type: 'Error', msg: 'code expired' }));
        s.send(JSON.stringify({ type: 'Error' }));
        s.send(Buffer.from('ABCDEFGHIJKLMNOPQRSTUVWXYZ'));   // 26 bytes without the magic
      };
      await page.evaluate((u) => initFt('c-9', '424242', u), scripted.url);
      await until(async () => (await page.locator('#chatList a').count()) === 1, 'the file link');
      assert.deepEqual((await chatLines(page)).map((l) => l.text), ['[code expired]', '[error]', '⬇ received_file']);
      assert.deepEqual(scripted.state.messages[0], { type: 'Connect', id: 'c-9', code: '424242' });
    });
  } finally {
    await scripted.close();
  }
});

test('without a socket the page says it is not connected; an empty address uses the built-in one', async () => {
  await withPage({}, async (page) => {
    await page.evaluate(() => revealChat());
    await page.fill('#chatInput', 'hello');
    await page.click('#chatSend');
    await page.setInputFiles('#chatFile', { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('a') });
    await page.click('#chatFileSend');
    assert.deepEqual((await chatLines(page)).map((l) => l.text), ['未接続です', '未接続です']);

    const opened = page.waitForEvent('websocket');
    await page.evaluate(() => { initFt('c', '123456', ''); showDisconnected(); });
    assert.equal((await opened).url(), 'wss://desk.example.com/ws/ft/');
  });
});

test('reconnection backs off from 1 s to 10 s, Connected resets it, heartbeats every 80 s', async () => {
  const scripted = await startScriptedFt();
  try {
    await withPage({ clock: true }, async (page) => {
      const closed = [];
      page.on('websocket', (ws) => ws.on('close', () => closed.push(ws)));
      let answerConnected = false;
      scripted.state.onConnection = (s) => {
        if (answerConnected) s.send(JSON.stringify({ type: 'Connected' }));
        setTimeout(() => s.close(), 50);
      };
      const count = () => scripted.state.connections.length;
      // The attempt is due now; should the page have seen the last close late (a loaded
      // machine), its timer started late too: move the clock on a little until it fires.
      const attemptDue = async (n, what) => {
        for (let extra = 0; ; extra += 50) {
          try {
            return await until(() => count() === n, what, 1500);
          } catch (e) {
            if (extra >= 2000) throw e;
            await page.clock.runFor(50);
          }
        }
      };
      const settleClose = async (n) => {
        await until(() => closed.length >= n, `close ${n}`);
        await page.evaluate(() => 0);
        await new Promise((r) => setTimeout(r, 300));
      };

      await page.evaluate((u) => initFt('c', '123456', u), scripted.url);
      await until(() => count() === 1, 'first connection');
      for (const [n, delay] of [[1, 1000], [2, 2000], [3, 4000], [4, 8000], [5, 10000], [6, 10000]]) {
        if (n === 6) answerConnected = true;
        await settleClose(n);
        await page.clock.runFor(delay - 10);
        await new Promise((r) => setTimeout(r, 300));
        assert.equal(count(), n, `no attempt before ${delay} ms`);
        await page.clock.runFor(10);
        await attemptDue(n + 1, `attempt ${n + 1} after ${delay} ms`);
      }
      // The seventh connection answered "Connected": the next delay is 1 s again.
      await waitLine(page, { kind: 'sys', text: '接続しました' });
      answerConnected = false;
      await settleClose(7);
      await page.clock.runFor(990);
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(count(), 7);
      await page.clock.runFor(10);
      await attemptDue(8, 'attempt after a reset delay');

      // A socket that stays open gets a heartbeat every 80 s.
      scripted.state.onConnection = () => {};
      await settleClose(8);
      await page.clock.runFor(2000);
      await attemptDue(9, 'a lasting connection');
      const beats = () => scripted.state.messages.filter((m) => m.type === 'Heartbeat').length;
      await until(() => scripted.state.messages.length >= 9, 'its Connect');
      await page.clock.runFor(79000);
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(beats(), 0);
      await page.clock.runFor(1000);
      await until(() => beats() === 1, 'a heartbeat');

      // The end of the session stops the socket for good.
      await page.evaluate(() => showDisconnected());
      await waitLine(page, { kind: 'sys', text: '切断しました' });
      await page.clock.runFor(30000);
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(count(), 9);
    });
  } finally {
    await scripted.close();
  }
});

test('initFt while the socket is open keeps the one socket', async () => {
  const scripted = await startScriptedFt();
  try {
    await withPage({}, async (page) => {
      await page.evaluate((u) => initFt('c', '123456', u), scripted.url);
      await until(() => scripted.state.messages.length === 1, 'Connect');
      await page.evaluate((u) => initFt('c', '123456', u), scripted.url);
      await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
      assert.equal(scripted.state.connections.length, 1);
    });
  } finally {
    await scripted.close();
  }
});

test('file names lose control and format characters; a saved file lets go of its bytes', async () => {
  const scripted = await startScriptedFt();
  const frame = (name, content) => {
    const f = Buffer.alloc(24 + content.length);
    f.write('SDLF', 0, 'latin1');
    f.writeUInt32BE(content.length, 4);
    Buffer.from(name).subarray(0, 16).copy(f, 8);
    content.copy(f, 24);
    return f;
  };
  try {
    await withPage({ clock: true }, async (page) => {
      scripted.state.onConnection = (s) => {
        // "x\u202Efdp.sh" shows as "xhs.pdf" wherever the override is kept.
        s.send(JSON.stringify({ type: 'FileInfo', filename: 'x\u202Efdp.sh', size: 3 }));
        s.send(frame('a\u202Eb\u200B\u2066.txt', Buffer.from('one')));
        s.send(frame('\u202E\u200F', Buffer.from('two')));  // nothing left: the announced name
        s.send(JSON.stringify({ type: 'FileInfo', filename: 'tab\tnew\nline\u2028\u0085.txt', size: 1 }));
      };
      await page.evaluate((u) => initFt('c', '123456', u), scripted.url);
      await until(async () => (await page.locator('#chatList a').count()) === 2, 'two links');
      await waitLine(page, { kind: 'recv', text: '[ファイル受信] tabnewline.txt (1 B)' });
      const links = () => page.evaluate(() => Array.from(document.querySelectorAll('#chatList a'),
        (a) => ({ text: a.textContent, download: a.getAttribute('download'), href: a.getAttribute('href') })));
      const before = await links();
      assert.deepEqual(before.map(({ text, download }) => ({ text, download })), [
        { text: '⬇ ab.txt', download: 'ab.txt' },
        { text: '⬇ xfdp.sh', download: 'xfdp.sh' },
      ]);
      assert.equal((await chatLines(page))[0].text, '[ファイル受信] xfdp.sh (3 B)');

      // Own file names are shown the same way.
      await page.evaluate(() => revealChat());
      await page.setInputFiles('#chatFile', { name: 'r\u202Egpj.exe', mimeType: 'text/plain', buffer: Buffer.from('z') });
      await page.click('#chatFileSend');
      await waitLine(page, { kind: 'own', text: '[ファイル送信] rgpj.exe (1 B)' });

      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#chatList a >> nth=0')]);
      assert.equal(download.suggestedFilename(), 'ab.txt');
      const chunks = [];
      for await (const c of await download.createReadStream()) chunks.push(c);
      assert.equal(Buffer.concat(chunks).toString(), 'one');
      const readable = async (href) => (await readObjectUrls(page, [href]))[0];
      assert.equal(await readable(before[0].href), 'one', 'the bytes stay while the save reads them');
      await page.clock.runFor(10000);
      const after = await links();
      assert.equal(after[0].href, null, 'the saved file is no longer offered');
      assert.equal(after[0].text, '⬇ ab.txt');
      assert.equal(await readable(before[0].href), null, 'its object URL is revoked');
      // The file not yet saved is still offered.
      assert.equal(after[1].href, before[1].href);
      assert.equal(await readable(before[1].href), 'two');
    });
  } finally {
    await scripted.close();
  }
});
