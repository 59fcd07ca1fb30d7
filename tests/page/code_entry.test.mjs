// Code entry, connect, cancel and end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startPageServer, launchBrowser, openPage, callsOf, text, visible,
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

const typing = [
  { what: 'six full-width digits typed one by one', keys: ['１', '２', '３', '４', '５', '６'], want: '123456' },
  { what: 'digits with a hyphen and a blank', keys: ['1', '2', '-', '3', '4', ' ', '5', '6'], want: '123456' },
  { what: 'eight pasted digits', keys: ['12345678'], want: '123456' },
  { what: 'a paste with separators', keys: ['12-34-56'], want: '123456' },
  { what: 'letters and symbols', keys: ['a1b2c3<>'], want: '123' },
  { what: 'mixed full-width and ASCII', keys: ['１2３4'], want: '1234' },
];

test('the code field keeps at most six ASCII digits', async () => {
  await withPage({}, async (page) => {
    for (const c of typing) {
      await page.fill('#code', '');
      await page.focus('#code');
      for (const k of c.keys) await page.keyboard.insertText(k);
      assert.equal(await page.inputValue('#code'), c.want, c.what);
    }
  });
});

test('the field is rewritten at the end of an input-method composition, not during it', async () => {
  await withPage({}, async (page) => {
    const values = await page.evaluate(() => {
      const el = document.getElementById('code');
      el.value = '１２ｘ';
      el.dispatchEvent(new InputEvent('input', { isComposing: true }));
      const during = el.value;
      el.dispatchEvent(new CompositionEvent('compositionend', { data: '１２ｘ' }));
      return [during, el.value];
    });
    assert.deepEqual(values, ['１２ｘ', '12']);
  });
});

test('connect with five digits asks for six and calls nothing', async () => {
  await withPage({}, async (page) => {
    await page.fill('#code', '12345');
    await page.click('#connectBtn');
    assert.equal(await text(page, '#status'), '6桁を入力');
    assert.match(await page.getAttribute('#status', 'class'), /\berror\b/);
    assert.deepEqual(await callsOf(page, 'goConnect'), []);
    assert.ok(await visible(page, '#codeRow'));
    assert.ok(await visible(page, '#btnRow'));
  });
});

test('connect converts full-width digits, calls goConnect and offers only End', async () => {
  await withPage({}, async (page) => {
    await page.evaluate(() => { document.getElementById('code').value = '１２３４５６'; });
    await page.click('#connectBtn');
    assert.equal(await page.inputValue('#code'), '123456');
    assert.deepEqual(await callsOf(page, 'goConnect'), [['123456', false]]);
    assert.equal(await text(page, '#status'), '接続しています');
    assert.match(await page.getAttribute('#status', 'class'), /\bpulse\b/);
    assert.equal(await visible(page, '#codeRow'), false);
    assert.equal(await visible(page, '#btnRow'), false);
    assert.equal(await visible(page, '#keepRow'), false);
    assert.ok(await visible(page, '#endRow'));
  });
});

test('Enter in the field connects and passes the keep check box', async () => {
  await withPage({}, async (page) => {
    await page.evaluate(() => applyStartupState(false, false, false, '', false, true));
    assert.ok(await visible(page, '#keepRow'));
    await page.check('#keep');
    await page.focus('#code');
    await page.keyboard.type('654321');
    await page.keyboard.press('Enter');
    assert.deepEqual(await callsOf(page, 'goConnect'), [['654321', true]]);
    assert.equal(await visible(page, '#keepRow'), false);
  });
});

test('Cancel and End both ask the application to quit and tell the operator', async () => {
  await withPage({}, async (page) => {
    await page.click('#cancelBtn');
    await page.fill('#code', '123456');
    await page.click('#connectBtn');
    await page.click('#endBtn');
    assert.deepEqual(await callsOf(page, 'goQuit'), [[true], [true]]);
  });
});

test('without goConnect the page stays on code entry', async () => {
  await withPage({ omit: ['goConnect'] }, async (page) => {
    await page.fill('#code', '123456');
    await page.click('#connectBtn');
    assert.ok(await visible(page, '#codeRow'));
    assert.equal(await visible(page, '#endRow'), false);
  });
});

test('in a plain browser without bindings the page loads and its buttons do no harm', async () => {
  await withPage({ stubs: false }, async (page) => {
    assert.equal(await text(page, '#connectBtn'), '承諾');
    await page.fill('#code', '123456');
    await page.click('#connectBtn');
    await page.click('#cancelBtn');
    await page.click('#langBtn');
    assert.equal(await text(page, '#connectBtn'), 'Connect');
  });
});
