// Shared harness of the page tests: a loopback static server for the page that sends the
// window's content policy, Debian's headless Chromium driven by playwright-core, and stub
// bindings installed before the page's scripts.
import { createServer } from 'node:http';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { WebSocketServer } from 'ws';
import { readFile, readdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, '..', '..');
export const staticDir = path.join(sourceDir, 'static');
export const pagePath = path.join(staticDir, 'index.html');

// The content policy the window's page server sends (kPageContentPolicy in
// src/ui/page_server.h), read from there so that the page is tested under the very policy it
// is served with. The one change: the test peers are plain ws:// servers on loopback, where
// the application only ever hands the page wss:// addresses.
export async function windowContentPolicy() {
  const header = await readFile(path.join(sourceDir, 'src', 'ui', 'page_server.h'), 'utf8');
  const m = /kPageContentPolicy\s*=\s*((?:"[^"]*"\s*)+);/.exec(header);
  if (!m) throw new Error('kPageContentPolicy not found in page_server.h');
  const policy = Array.from(m[1].matchAll(/"([^"]*)"/g), (x) => x[1]).join('');
  if (!/connect-src wss:(;|$)/.test(policy)) throw new Error('unexpected connect-src in ' + policy);
  return policy.replace('connect-src wss:', 'connect-src ws: wss:');
}

const CONTENT_TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml' };

export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  // Every test peer is on loopback: no name is ever resolved elsewhere.
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
];

// Every binding the window defines.
export const BINDINGS = [
  'goConnect', 'goQuit', 'goGetConsentState', 'goApproveShare', 'goRevokeShare', 'goApproveControl',
  'goRevokeControl', 'goGetStartupState', 'goElevate', 'goChatOpen', 'goChatClosed', 'goGetDiagProto',
  'goDiagProtoOpen', 'goDiagProtoClosed', 'goDiagProtoNumber', 'goGetServerInfo', 'goGetCursorOverlay',
  'goGetVersion',
];

// Serves the static folder below /static/ (index.html with its script and styles) with the
// window's content policy, and an empty page without one at /blank.html, on 127.0.0.1.
export async function startPageServer() {
  const policy = await windowContentPolicy();
  const files = new Map();
  for (const name of await readdir(staticDir)) files.set('/static/' + name, path.join(staticDir, name));
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (files.has(url.pathname)) {
      const file = files.get(url.pathname);
      res.writeHead(200, {
        'Content-Type': CONTENT_TYPES[path.extname(file)] || 'application/octet-stream',
        'Cache-Control': 'no-store', 'Content-Security-Policy': policy,
      });
      res.end(await readFile(file));
    } else if (url.pathname === '/blank.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!DOCTYPE html><html><head><meta charset="utf-8"></head><body></body></html>');
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/static/index.html`,
    blankUrl: `http://127.0.0.1:${port}/blank.html`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Playwright starts Chromium with a fresh temporary profile (its own --user-data-dir) and
// removes it again on close.
export async function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
}

// Runs in the page before its own scripts: the platform attribute as the window sets it, and
// stub bindings that record every call. A binding answers with null unless `modes` says
// otherwise: 'manual' keeps the promise pending until the test settles it, {value} and
// {reject} answer at once. Names in `omit` are left undefined.
function installStubs(config) {
  document.addEventListener('DOMContentLoaded', function () {
    document.documentElement.dataset.platform = config.platform;
  });
  window.__calls = [];
  window.__pending = {};
  window.__settle = function (name, ok, value) {
    const queue = window.__pending[name] || [];
    const entry = queue.shift();
    if (!entry) throw new Error('no pending call of ' + name);
    if (ok) entry.resolve(value === undefined ? null : value);
    else entry.reject(value);
    return entry.args;
  };
  for (const name of config.bindings) {
    if (config.omit.includes(name)) continue;
    window[name] = function (...args) {
      window.__calls.push({ name, args });
      const mode = config.modes[name];
      if (mode === 'manual') {
        return new Promise(function (resolve, reject) {
          (window.__pending[name] = window.__pending[name] || []).push({ resolve, reject, args });
        });
      }
      if (mode && typeof mode === 'object' && 'reject' in mode) return Promise.reject(mode.reject);
      if (mode && typeof mode === 'object' && 'value' in mode) return Promise.resolve(mode.value);
      return Promise.resolve(null);
    };
  }
}

// Opens the page in a new browser context. Options: locale, modes, omit, platform, viewport,
// clock (Playwright's fake clock, installed before loading and paused after it), stubs (false: no bindings at all).
export async function openPage(browser, server, options = {}) {
  const context = await browser.newContext({
    locale: options.locale || 'ja-JP',
    viewport: options.viewport || { width: 300, height: 258 },
    acceptDownloads: true,
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  // Anything the content policy refuses is a fault of the page (or a test that expects it).
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy/.test(m.text())) errors.push(new Error(m.text()));
  });
  page.on('dialog', (d) => {
    errors.push(new Error('unexpected dialog: ' + d.message()));
    d.dismiss().catch(() => {});
  });
  // The fake clock stands still once the page has loaded; the test moves it with runFor.
  const clockStart = Date.UTC(2030, 0, 1, 9, 0, 0);
  if (options.clock) await page.clock.install({ time: clockStart });
  if (options.stubs !== false) {
    await page.addInitScript(installStubs, {
      bindings: BINDINGS,
      modes: options.modes || {},
      omit: options.omit || [],
      platform: options.platform || 'linux',
    });
  }
  await page.goto(server.url);
  if (options.clock) await page.clock.pauseAt(clockStart + 3600 * 1000);
  return { context, page, errors };
}

// The names of the bindings called so far, in order.
export async function callNames(page) {
  return page.evaluate(() => window.__calls.map((c) => c.name));
}

// The calls of one binding so far (their argument lists).
export async function callsOf(page, name) {
  return page.evaluate((n) => window.__calls.filter((c) => c.name === n).map((c) => c.args), name);
}

export async function clearCalls(page) {
  await page.evaluate(() => { window.__calls.length = 0; });
}

export async function settle(page, name, ok = true, value = null) {
  return page.evaluate(([n, o, v]) => window.__settle(n, o, v), [name, ok, value]);
}

export async function text(page, selector) {
  return page.locator(selector).textContent();
}

export async function visible(page, selector) {
  return page.locator(selector).isVisible();
}

// Starts the reference chat and file-transfer relay (tools/refservice/ft_relay.py) with Debian's
// Python on a free loopback port. Its output is kept in `log`.
export async function startFtRelay() {
  const script = path.join(sourceDir, 'tools', 'refservice', 'ft_relay.py');
  const child = spawn('/usr/bin/python3', [script, '--host', '127.0.0.1', '--port', '0'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const log = [];
  child.stderr.on('data', (d) => log.push(String(d)));
  const lines = createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('ft relay did not start: ' + log.join(''))), 30000);
    child.once('exit', (code) => reject(new Error(`ft relay exited (${code}): ${log.join('')}`)));
    lines.on('line', (line) => {
      log.push(line);
      const m = /^ft-relay: listening on (\S+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
  });
  return {
    url,
    log,
    close: () => new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once('exit', () => resolve());
      child.kill('SIGTERM');
    }),
  };
}

// A scripted file-transfer peer for cases the relay does not produce (server errors, hostile
// texts, refused sockets): records every connection and message and lets the test answer.
export async function startScriptedFt() {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 16 * 1024 * 1024 });
  const state = { connections: [], messages: [], onConnection: null };
  wss.on('connection', (socket) => {
    state.connections.push(socket);
    socket.on('message', (data, isBinary) => {
      state.messages.push(isBinary ? Buffer.from(data) : JSON.parse(String(data)));
    });
    if (state.onConnection) state.onConnection(socket);
  });
  await new Promise((resolve) => wss.once('listening', resolve));
  const { port } = wss.address();
  return {
    url: `ws://127.0.0.1:${port}/ws/ft/`,
    state,
    last: () => state.connections[state.connections.length - 1],
    close: () => new Promise((resolve) => {
      for (const c of wss.clients) c.terminate();
      wss.close(() => resolve());
    }),
  };
}

// Polls `fn` until it returns a truthy value (real time; for conditions outside the page).
export async function until(fn, what, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}
