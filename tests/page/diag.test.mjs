// The diagnostic number panel, on a fake clock.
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

async function withDiag(fn, options = {}) {
  const { context, page, errors } = await openPage(browser, server, {
    clock: true, modes: { goDiagProtoNumber: 'manual' }, viewport: { width: 300, height: 330 }, ...options,
  });
  try {
    await page.evaluate(() => applyDiagProto(true));
    await fn(page);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

async function panel(page) {
  return page.evaluate(() => ({
    number: document.getElementById('diagNumber').textContent,
    remain: document.getElementById('diagRemain').textContent,
    expired: document.getElementById('diagExpired').textContent,
    again: !document.getElementById('diagAgain').hidden,
  }));
}

const tickNow = (page) => page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));

test('the entry row follows the prototype switch and the session', async () => {
  const { context, page } = await openPage(browser, server, {});
  try {
    assert.equal(await visible(page, '#diagRow'), false);
    await page.evaluate(() => applyDiagProto(true));
    assert.equal(await text(page, '#diagBtn'), '診断');
    await page.fill('#code', '123456');
    await page.click('#connectBtn');
    assert.equal(await visible(page, '#diagRow'), false);
    await page.evaluate(() => showError('error.outdated'));
    assert.equal(await visible(page, '#diagRow'), false);
    await page.evaluate(() => showDisconnected());
    assert.ok(await visible(page, '#diagRow'));
  } finally {
    await context.close();
  }
});

test('a 9-digit number in groups with its remaining time', async () => {
  await withDiag(async (page) => {
    await page.click('#diagBtn');
    assert.ok(await visible(page, '#diagPanel'));
    assert.equal((await callsOf(page, 'goDiagProtoOpen')).length, 1);
    assert.deepEqual(await callsOf(page, 'goDiagProtoNumber'), [[9]]);
    await settle(page, 'goDiagProtoNumber', true, '012345678');
    assert.deepEqual(await panel(page), { number: '012-345-678', remain: '有効期限 残り 約10分', expired: '', again: false });
    assert.equal(await page.locator('#diagNumber .sep[aria-hidden="true"]').count(), 2);
    assert.equal(await text(page, '#diagTell'), 'この番号を担当者にお伝えください。');
    await page.click('#diagStop');
    assert.equal(await visible(page, '#diagPanel'), false);
    assert.equal((await callsOf(page, 'goDiagProtoClosed')).length, 1);
  });
});

test('switching to 7 digits drops the outstanding 9-digit reply', async () => {
  await withDiag(async (page) => {
    await page.click('#diagBtn');
    await page.click('#diagLen7');
    assert.deepEqual(await callsOf(page, 'goDiagProtoNumber'), [[9], [7]]);
    assert.equal(await page.getAttribute('#diagLen7', 'aria-pressed'), 'true');
    await settle(page, 'goDiagProtoNumber', true, '123456780');
    assert.equal((await panel(page)).number, '…', 'the stale reply is dropped');
    await settle(page, 'goDiagProtoNumber', true, '1234566');
    assert.equal((await panel(page)).number, '123-4566');
  });
});

test('a reply after closing is dropped', async () => {
  await withDiag(async (page) => {
    await page.click('#diagBtn');
    await page.click('#diagStop');
    await settle(page, 'goDiagProtoNumber', true, '123456780');
    assert.equal(await visible(page, '#diagPanel'), false);
    assert.equal((await panel(page)).number, '');
  });
});

test('refused or malformed replies show the failure text', async () => {
  const replies = [
    [false, 'diagproto: 桁数は 9 か 7 に限る（8）'],
    [true, '12345678'],
    [true, '12345678a'],
    [true, 123456789],
    [true, null],
  ];
  await withDiag(async (page) => {
    await page.click('#diagBtn');
    for (const [ok, value] of replies) {
      await settle(page, 'goDiagProtoNumber', ok, value);
      assert.deepEqual(await panel(page),
        { number: '', remain: '', expired: '番号を表示できませんでした。', again: true }, String(value));
      await page.click('#diagAgain');
    }
    await settle(page, 'goDiagProtoNumber', true, '555555555');
    assert.equal((await panel(page)).number, '555-555-555');
  });
});

test('remaining time in minutes and seconds, then expiry', async () => {
  await withDiag(async (page) => {
    await page.click('#diagBtn');
    await settle(page, 'goDiagProtoNumber', true, '123456780');
    await page.clock.runFor(510000);                   // 90 s left
    assert.equal((await panel(page)).remain, '有効期限 残り 約2分');
    await page.clock.runFor(30500);                    // 59.5 s left
    await tickNow(page);
    assert.equal((await panel(page)).remain, '有効期限 残り 59秒');
    await page.clock.runFor(59000);                    // 0.5 s left
    await tickNow(page);
    assert.equal((await panel(page)).remain, '有効期限 残り 1秒');
    await page.clock.runFor(1000);
    assert.deepEqual(await panel(page), { number: '', remain: '', expired: '番号の有効期限が過ぎました。', again: true });
    await page.click('#diagAgain');
    assert.deepEqual(await callsOf(page, 'goDiagProtoNumber'), [[9], [9]]);
  });
});

test('a jump of the wall clock expires the number', async () => {
  await withDiag(async (page) => {
    await page.click('#diagBtn');
    await settle(page, 'goDiagProtoNumber', true, '123456780');
    await page.clock.setSystemTime(Date.UTC(2030, 0, 1, 11, 0, 0));
    await tickNow(page);
    assert.equal((await panel(page)).expired, '番号の有効期限が過ぎました。');
  });
});

test('the expiry test button and the English texts', async () => {
  await withDiag(async (page) => {
    await page.click('#diagBtn');
    await settle(page, 'goDiagProtoNumber', true, '123456780');
    assert.equal((await panel(page)).remain, 'Expires in about 10 min');
    await page.clock.runFor(570000);
    assert.equal((await panel(page)).remain, 'Expires in 30 sec');
    await page.click('#diagExpire');
    assert.deepEqual(await panel(page), { number: '', remain: '', expired: 'This number has expired.', again: true });
    assert.equal(await text(page, '#diagAgain'), 'Show a new number');
  }, { locale: 'en-US' });
});

test('connecting closes the panel and ends the request', async () => {
  await withDiag(async (page) => {
    await page.click('#diagBtn');
    await page.evaluate(() => { document.getElementById('code').value = '123456'; });
    await page.evaluate(() => showConnected());
    assert.equal(await visible(page, '#diagPanel'), false);
    assert.equal((await callsOf(page, 'goDiagProtoClosed')).length, 1);
    assert.equal(await visible(page, '#diagRow'), false);
    await page.evaluate(() => document.getElementById('diagBtn').click());
    assert.equal(await visible(page, '#diagPanel'), false);
  });
});
