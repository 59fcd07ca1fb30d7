(function () {
  'use strict';

  // ---- texts -------------------------------------------------------------------------------
  var I18N = {
    ja: {
      "label.session": "セッション番号（6桁）",
      "btn.connect": "承諾",
      "btn.cancel": "キャンセル",
      "btn.disconnect": "終了する",
      "status.connecting": "接続しています",
      "status.connected": "接続中",
      "status.disconnected": "切断しました",
      "error.inputLength": "6桁を入力",
      "error.offline": "オフライン",
      "error.usedCode": "使用済み番号",
      "error.invalidCode": "未発行番号",
      "error.noOperator": "オペレータ不在",
      "error.expiredCode": "期限切れ番号",
      "error.timeout": "タイムアウト",
      "error.generic": "エラー",
      "error.outdated": "アプリが古い",
      "error.screenPermission": "画面収録の許可が必要です（システム設定 > プライバシーとセキュリティ）",
      "btn.elevate": "管理者に昇格",
      "btn.approveShare": "画面を見ることを許可",
      "btn.revokeShare": "画面を見る許可を取り消す",
      "btn.approveControl": "操作することを許可",
      "btn.revokeControl": "操作する許可を取り消す",
      "consent.stopping": "取り消しの処理中です。終わるまで許可できません。",
      "consent.guide": "担当者とつながると、ここで許可を選べます。",
      "consent.guideReconnect": "つながり直した後、もう一度許可を選んでください。",
      "consent.onShare": "画面を見ることを許可しています",
      "consent.onControl": "操作することを許可しています",
      "consent.revoke": "取り消す",
      "consent.revoking": "取り消しています…",
      "consent.order": "操作する許可は、画面を見る許可の後に選べます。",
      "consent.doneShare": "画面を見ることを許可しました。",
      "consent.doneControl": "操作することを許可しました。",
      "consent.revokedShare": "画面を見る許可を取り消しました。",
      "consent.revokedBoth": "画面を見る許可と操作する許可を取り消しました。",
      "consent.revokedControl": "操作する許可を取り消しました。",
      "consent.blocked": "少し待ってから、もう一度押してください。",
      "keep.afterReboot": "再起動後も接続を維持",
      "status.reconnecting": "再接続中",
      "status.resuming": "再起動後の再接続",
      "error.keepFailed": "再起動後の維持を設定できませんでした",
      "badge.admin": "管理者モード（UAC・ロック画面に対応）",
      "status.elevating": "昇格しました",
      "error.elevateCancelled": "昇格がキャンセルされました",
      "error.elevateFailed": "昇格できませんでした",
      "chat.title": "チャット / ファイル送受信",
      "chat.placeholder": "メッセージを入力...",
      "chat.send": "送信",
      "chat.fileSend": "ファイル送信",
      "chat.close": "閉じる",
      "chat.connected": "接続しました",
      "chat.disconnected": "切断しました",
      "chat.peerLeft": "相手が切断しました",
      "chat.notConnected": "未接続です",
      "chat.fileIncoming": "[ファイル受信]",
      "chat.fileSent": "[ファイル送信]",
      "chat.fileTooLarge": "10MBを超えるファイルは送信できません",
      "chat.error": "通信エラーが発生しました",
      "btn.diag": "診断",
      "diag.title": "診断",
      "diag.tell": "この番号を担当者にお伝えください。",
      "diag.remainMin": "有効期限 残り 約{n}分",
      "diag.remainSec": "有効期限 残り {n}秒",
      "diag.expired": "番号の有効期限が過ぎました。",
      "diag.again": "もう一度表示する",
      "diag.stop": "診断をやめる",
      "diag.failed": "番号を表示できませんでした。",
      "diag.tool": "使用ツール SorvelDesk",
      "diag.protoTag": "試作",
      "diag.protoNote": "見本の番号です。どこにも送られません。",
      "diag.protoDigits9": "9桁",
      "diag.protoDigits7": "7桁",
      "diag.protoExpire": "期限切れを試す"
    },
    en: {
      "label.session": "Session Code (6 digits)",
      "btn.connect": "Connect",
      "btn.cancel": "Cancel",
      "btn.disconnect": "End",
      "status.connecting": "Connecting",
      "status.connected": "Connected",
      "status.disconnected": "Disconnected",
      "error.inputLength": "Enter 6 digits",
      "error.offline": "Offline",
      "error.usedCode": "Code already used",
      "error.invalidCode": "Invalid code",
      "error.noOperator": "Operator not available",
      "error.expiredCode": "Code expired",
      "error.timeout": "Timeout",
      "error.generic": "Error",
      "error.outdated": "App is outdated",
      "error.screenPermission": "Screen Recording permission required (System Settings > Privacy & Security)",
      "btn.elevate": "Run as administrator",
      "btn.approveShare": "Allow viewing the screen",
      "btn.revokeShare": "Revoke viewing the screen",
      "btn.approveControl": "Allow remote control",
      "btn.revokeControl": "Revoke remote control",
      "consent.stopping": "Still revoking. You can allow again once done.",
      "consent.guide": "You can choose permissions here after connecting.",
      "consent.guideReconnect": "After reconnecting, please choose permissions again.",
      "consent.onShare": "Screen viewing allowed",
      "consent.onControl": "Remote control allowed",
      "consent.revoke": "Revoke",
      "consent.revoking": "Revoking…",
      "consent.order": "Allow viewing first, then you can allow control.",
      "consent.doneShare": "You allowed screen viewing.",
      "consent.doneControl": "You allowed remote control.",
      "consent.revokedShare": "You revoked screen viewing.",
      "consent.revokedBoth": "You revoked screen viewing and remote control.",
      "consent.revokedControl": "You revoked remote control.",
      "consent.blocked": "Please wait a moment, then press again.",
      "keep.afterReboot": "Stay connected after reboot",
      "status.reconnecting": "Reconnecting",
      "status.resuming": "Reconnecting after reboot",
      "error.keepFailed": "Could not enable stay-connected",
      "badge.admin": "Administrator mode (UAC / lock screen supported)",
      "status.elevating": "Elevated",
      "error.elevateCancelled": "Elevation cancelled",
      "error.elevateFailed": "Elevation failed",
      "chat.title": "Chat / File Transfer",
      "chat.placeholder": "Type a message...",
      "chat.send": "Send",
      "chat.fileSend": "Send File",
      "chat.close": "Close",
      "chat.connected": "Connected",
      "chat.disconnected": "Disconnected",
      "chat.peerLeft": "The other party disconnected",
      "chat.notConnected": "Not connected",
      "chat.fileIncoming": "[File received]",
      "chat.fileSent": "[File sent]",
      "chat.fileTooLarge": "Files larger than 10MB cannot be sent",
      "chat.error": "A communication error occurred",
      "btn.diag": "Diagnostics",
      "diag.title": "Diagnostics",
      "diag.tell": "Please tell this number to the support staff.",
      "diag.remainMin": "Expires in about {n} min",
      "diag.remainSec": "Expires in {n} sec",
      "diag.expired": "This number has expired.",
      "diag.again": "Show a new number",
      "diag.stop": "Stop diagnostics",
      "diag.failed": "Could not show a number.",
      "diag.tool": "Powered by SorvelDesk",
      "diag.protoTag": "PROTOTYPE",
      "diag.protoNote": "Sample number. Nothing is sent.",
      "diag.protoDigits9": "9 digits",
      "diag.protoDigits7": "7 digits",
      "diag.protoExpire": "Test expiry"
    }
  };

  var MIN_BUSY_MS = 600;        // a press stays busy at least this long (longer than a double click)
  var SAFETY_MS = 5000;         // a press resolves on its own if the application never answers
  var GREY_MS = 1000;           // approve buttons stay grey after a completed revoke
  var NOTICE_MS = 3000;
  var BLOCKED_NOTICE_MS = 4000;
  var HEARTBEAT_MS = 80000;
  var FT_DELAY_MIN_MS = 1000;
  var FT_DELAY_MAX_MS = 10000;
  var MAX_FILE_BYTES = 10485760;
  var FT_MAGIC = 0x53444c46;    // "SDLF"
  var FT_HEADER_BYTES = 24;
  var FT_NAME_BYTES = 16;
  var DEFAULT_FT_URL = 'wss://desk.example.com/ws/ft/';
  var DOWNLOAD_KEEP_MS = 10000; // a clicked file's bytes stay reachable this long for the save
  var DIAG_LIFETIME_MS = 600000;
  var SESSION_END_KEYS = ['error.offline', 'error.usedCode', 'error.invalidCode', 'error.noOperator',
    'error.expiredCode', 'error.timeout', 'error.generic'];

  function $(id) { return document.getElementById(id); }
  function str(v) { return v === undefined || v === null ? '' : String(v); }

  // A file name as it is shown: without control and format characters (bidirectional
  // overrides would make "x\u202Efdp.sh" read as "xhs.pdf") or line separators.
  var INVISIBLE_IN_NAME = /[\p{Cc}\p{Cf}\u2028\u2029]/gu;
  function plainName(name) { return str(name).replace(INVISIBLE_IN_NAME, ''); }

  // ---- bindings ----------------------------------------------------------------------------
  // Each binding is optional: outside the desktop window the page runs inertly.
  function hasBinding(name) { return typeof window[name] === 'function'; }

  // Calls a binding and returns its promise, or null when the binding does not exist.
  function call(name) {
    if (!hasBinding(name)) return null;
    var args = Array.prototype.slice.call(arguments, 1);
    var p;
    try {
      p = Promise.resolve(window[name].apply(window, args));
    } catch (e) {
      p = Promise.reject(e);
    }
    p.catch(function () {});
    return p;
  }

  // ---- language ----------------------------------------------------------------------------
  function initialLanguage() {
    var l = str(navigator.language).split('-')[0];
    if (l === '') l = 'ja';
    return Object.prototype.hasOwnProperty.call(I18N, l) ? l : 'en';
  }
  var lang = initialLanguage();

  function lookup(dict, key) {
    return dict && Object.prototype.hasOwnProperty.call(dict, key) ? dict[key] : undefined;
  }

  function t(key) {
    var v = lookup(I18N[lang], key);
    if (v === undefined) v = lookup(I18N.en, key);
    return v === undefined ? str(key) : v;
  }

  function tn(key, n) { return t(key).split('{n}').join(String(n)); }

  function applyLanguage() {
    document.documentElement.lang = lang;
    var nodes = document.querySelectorAll('[data-i18n]');
    for (var i = 0; i < nodes.length; i++) nodes[i].textContent = t(nodes[i].getAttribute('data-i18n'));
    nodes = document.querySelectorAll('[data-i18n-placeholder]');
    for (i = 0; i < nodes.length; i++) nodes[i].placeholder = t(nodes[i].getAttribute('data-i18n-placeholder'));
    nodes = document.querySelectorAll('[data-i18n-title]');
    for (i = 0; i < nodes.length; i++) {
      var label = t(nodes[i].getAttribute('data-i18n-title'));
      nodes[i].title = label;
      nodes[i].setAttribute('aria-label', label);
    }
    $('langBtn').textContent = lang === 'ja' ? 'EN' : 'JA';
    renderStatus();
    drawConsent();
    renderDiag();
  }

  function toggleLanguage() {
    lang = lang === 'ja' ? 'en' : 'ja';
    applyLanguage();
  }

  // ---- status badge ------------------------------------------------------------------------
  // The badge holds either a translation key (re-translated on a language switch) or plain text.
  var status = { key: '', text: '', style: '', pulse: false };

  function renderStatus() {
    var el = $('status');
    el.textContent = status.key ? t(status.key) : status.text;
    el.className = (status.style === 'error' || status.style === 'success' ? status.style : '') +
      (status.pulse ? ' pulse' : '');
  }

  function setStatusKey(key, style, pulse) {
    status = { key: str(key), text: '', style: style || '', pulse: !!pulse };
    renderStatus();
  }

  function setStatusText(text, style) {
    status = { key: '', text: str(text), style: str(style), pulse: false };
    renderStatus();
  }

  // ---- main screen -------------------------------------------------------------------------
  var phase = 'idle';          // idle, connecting, connected, reconnecting
  var activeCode = '';
  var keepRowAllowed = true;

  function normalizeCode(s) {
    var out = '';
    var text = str(s);
    for (var i = 0; i < text.length && out.length < 6; i++) {
      var c = text.charCodeAt(i);
      if (c >= 0xff10 && c <= 0xff19) out += String.fromCharCode(c - 0xff10 + 48);
      else if (c >= 48 && c <= 57) out += text.charAt(i);
    }
    return out;
  }

  function rewriteCodeField() {
    var el = $('code');
    var v = normalizeCode(el.value);
    if (el.value !== v) el.value = v;
    return v;
  }

  function setKeepRowVisible(visible) { $('keepRow').hidden = !(visible && keepRowAllowed); }

  function showSessionRows() {
    $('codeRow').hidden = true;
    $('btnRow').hidden = true;
    $('endRow').hidden = false;
    setKeepRowVisible(false);
  }

  function showEntryRows() {
    $('codeRow').hidden = false;
    $('btnRow').hidden = false;
    $('endRow').hidden = true;
    setKeepRowVisible(true);
  }

  function connect() {
    var code = rewriteCodeField();
    if (!/^[0-9]{6}$/.test(code)) {
      setStatusKey('error.inputLength', 'error', false);
      return;
    }
    if (!hasBinding('goConnect')) return;
    diagEndForSession();
    activeCode = code;
    phase = 'connecting';
    setStatusKey('status.connecting', '', true);
    $('codeRow').hidden = true;
    $('btnRow').hidden = true;
    $('endRow').hidden = false;
    resetNotices();
    drawConsent();
    call('goConnect', code, $('keep').checked);
    setKeepRowVisible(false);
  }

  function quit() { call('goQuit', true); }

  // Back to code entry after a disconnect or a session error.
  function returnToEntry() {
    phase = 'idle';
    showEntryRows();
    ftStop();
    activeCode = '';
    resetNotices();
    drawConsent();
  }

  function setStatus(text, style) { setStatusText(text, style); }

  function setTitle(text) {
    $('title').textContent = str(text);
    document.title = str(text);
  }

  function showConnected() {
    phase = 'connected';
    setStatusKey('status.connected', '', false);
    showSessionRows();
    diagEndForSession();
    consent.reconnectGuide = false;
    drawConsent();
  }

  function showReconnecting() {
    phase = 'reconnecting';
    setStatusKey('status.reconnecting', '', true);
    showSessionRows();
    diagEndForSession();
    consent.reconnectGuide = true;
    drawConsent();
  }

  function showDisconnected() {
    setStatusKey('status.disconnected', 'error', false);
    returnToEntry();
    diagEntryVisible = true;
    renderDiagRow();
    env.codec = null;
    renderBanner();
  }

  function showError(key) {
    key = str(key);
    if (key === 'error.screenPermission') {
      // The session goes on; the customer is told why the screen cannot be shown.
      if (consent.gate) {
        consent.screenWarn = true;
        drawConsent();
      } else {
        setStatusKey(key, 'error', false);
      }
      return;
    }
    setStatusKey(key, 'error', false);
    // Only the end of a session returns to code entry: a late notice (an outdated version)
    // leaves a live session's page where it is, so no second code can be entered meanwhile.
    if (phase !== 'idle' && SESSION_END_KEYS.indexOf(key) < 0) return;
    returnToEntry();
    if (SESSION_END_KEYS.indexOf(key) >= 0) {
      diagEntryVisible = true;
      renderDiagRow();
    }
  }

  function showRebootSurviveFailed() { setStatusKey('error.keepFailed', 'error', false); }

  function showElevateFailed(key) { setStatusKey(str(key), 'error', false); }

  function applyStartupState(supported, elevated, handoff, code, resume, gate) {
    keepRowAllowed = !!gate;
    setKeepRowVisible(phase === 'idle');
    $('elevRow').hidden = !supported;
    $('elevateBtn').hidden = !!elevated;
    $('adminBadge').hidden = !elevated;
    if (str(code) !== '') {
      // Automatic connect for a resumed session or an elevation hand-over.
      $('code').value = normalizeCode(code);
      connect();
    }
    // The hand-over and resume statuses say more than "connecting", so they come last.
    if (handoff) setStatusKey('status.elevating', 'success', false);
    if (resume) {
      setStatusKey('status.resuming', '', phase === 'connecting');
      $('keepRow').hidden = true;
    }
  }

  function elevate() { call('goElevate', normalizeCode($('code').value)); }

  // ---- development banner ------------------------------------------------------------------
  var env = { name: '', host: '', build: '', codec: null, overlay: null };
  var CODEC_LABELS = { h264: 'H.264', jpeg: 'JPEG', tilebatch: 'TileBatchV1' };

  function isDevEnv() { return env.name === 'staging' || env.name === 'custom'; }

  function renderBanner() {
    var el = $('devBanner');
    if (!isDevEnv()) {
      el.hidden = true;
      return;
    }
    var text = '🛠 開発版 DEV · ' + (env.name === 'staging' ? 'STAGING' : 'CUSTOM');
    if (env.build !== '') text += ' · build ' + env.build;
    if (env.codec !== null) {
      text += ' · コーデック: ' +
        (Object.prototype.hasOwnProperty.call(CODEC_LABELS, env.codec) ? CODEC_LABELS[env.codec] : '交渉中…');
    }
    if (env.overlay !== null) text += ' · cursor overlay: ' + (env.overlay ? 'ON' : 'OFF');
    el.textContent = text;
    el.title = env.host;
    el.hidden = false;
  }

  function setServerInfo(name, host, build) {
    env.name = str(name);
    env.host = str(host);
    env.build = str(build);
    if (isDevEnv()) document.documentElement.setAttribute('data-env', env.name);
    else document.documentElement.removeAttribute('data-env');
    renderBanner();
  }

  function setActiveCodec(name) {
    env.codec = str(name);
    renderBanner();
  }

  function setCursorOverlayStatus(enabled) {
    env.overlay = !!enabled;
    renderBanner();
  }

  // ---- consent panel -----------------------------------------------------------------------
  // A display copy of the application's consent state plus the page's own press bookkeeping.
  var consent = {
    gate: true, share: false, control: false, shareStopPending: false, anyStopPending: false, attached: false,
    seq: 0,
    busy: null,                  // the press in progress: { kind, approve, seq, start, timer, resolving }
    revoking: { share: false, control: false },
    revokingControlWithShare: false,   // control was on when the share revoke was pressed
    revokeWait: null,            // a revoke waiting for completion: { kind, controlWasOn }
    greyUntil: 0,
    greyTimer: null,
    notice: null,                // { key, until }
    noticeTimer: null,
    screenWarn: false,
    reconnectGuide: false,
    flash: { share: false, control: false }
  };

  function now() { return performance.now(); }

  function showNotice(key, ms) {
    consent.notice = { key: key, until: now() + ms };
    clearTimeout(consent.noticeTimer);
    consent.noticeTimer = setTimeout(drawConsent, ms + 5);
  }

  function noticeActive() { return consent.notice !== null && now() < consent.notice.until; }

  function greyOut() {
    consent.greyUntil = now() + GREY_MS;
    clearTimeout(consent.greyTimer);
    consent.greyTimer = setTimeout(drawConsent, GREY_MS + 5);
  }

  function isGrey() { return now() < consent.greyUntil; }

  function resetNotices() {
    consent.reconnectGuide = false;
    consent.notice = null;
    consent.screenWarn = false;
    consent.greyUntil = 0;
    consent.revokeWait = null;
  }

  function applyConsentGate(enabled, share, control, shareStopPending, anyStopPending, attached) {
    consent.gate = !!enabled;
    if (!consent.gate) {
      $('consentRow').hidden = true;
      return;
    }
    applyConsentState(share, control, shareStopPending, anyStopPending, attached);
  }

  function applyConsentState(share, control, shareStopPending, anyStopPending, attached) {
    var c = consent;
    var prevShare = c.share;
    var prevControl = c.control;
    c.share = !!share;
    c.control = !!control;
    c.shareStopPending = !!shareStopPending;
    c.anyStopPending = !!anyStopPending;
    c.attached = !!attached;

    var b = c.busy;
    if (b && b.approve && b.kind === 'share' && !prevShare && c.share) {
      showNotice('consent.doneShare', NOTICE_MS);
      c.flash.share = true;
    }
    if (b && b.approve && b.kind === 'control' && !prevControl && c.control) {
      showNotice('consent.doneControl', NOTICE_MS);
      c.flash.control = true;
    }
    if (prevShare && !c.share) c.screenWarn = false;

    var w = c.revokeWait;
    if (w) {
      if (c.control) w.controlWasOn = true;
      var gone = w.kind === 'share' ? !c.share : !c.control;
      if (gone) c.revoking[w.kind] = false;
      if (gone && !c.anyStopPending) {
        showNotice(w.kind === 'control' ? 'consent.revokedControl'
          : (w.controlWasOn ? 'consent.revokedBoth' : 'consent.revokedShare'), NOTICE_MS);
        greyOut();
        c.revokeWait = null;
      }
    }
    drawConsent();
  }

  function startBusy(kind, approve) {
    var c = consent;
    if (c.busy) clearTimeout(c.busy.timer);
    var seq = ++c.seq;
    c.busy = { kind: kind, approve: approve, seq: seq, start: now(), timer: null, resolving: false };
    c.busy.timer = setTimeout(function () { resolvePress(seq, false); }, SAFETY_MS);
    return seq;
  }

  // Ends a press: it stays busy for the minimum time, then a refused approval is explained.
  function resolvePress(seq, answered) {
    var c = consent;
    var b = c.busy;
    if (!b || b.seq !== seq || b.resolving) return;
    b.resolving = true;
    clearTimeout(b.timer);
    var finish = function () {
      if (c.busy !== b) return;
      c.busy = null;
      if (answered && b.approve) {
        var tookEffect = b.kind === 'share' ? c.share : c.control;
        if (!tookEffect && c.attached && !c.anyStopPending && (b.kind === 'share' || c.share)) {
          showNotice('consent.blocked', BLOCKED_NOTICE_MS);
        }
      }
      drawConsent();
    };
    var wait = MIN_BUSY_MS - (now() - b.start);
    if (wait > 0) setTimeout(finish, wait);
    else finish();
  }

  function settlePress(promise, seq, onSettle) {
    var done = function () {
      if (onSettle) onSettle();
      resolvePress(seq, true);
    };
    if (promise === null) {
      if (onSettle) onSettle();
      resolvePress(seq, false);
      return;
    }
    promise.then(done, done);
  }

  function pressApprove(kind) {
    var c = consent;
    if (c.busy || !c.attached) return;
    if (kind === 'share') c.screenWarn = false;
    var seq = startBusy(kind, true);
    drawConsent();
    settlePress(call(kind === 'share' ? 'goApproveShare' : 'goApproveControl'), seq, null);
  }

  function pressRevoke(kind) {
    var c = consent;
    if (c.revoking.share || c.revoking[kind]) return;
    c.revoking[kind] = true;
    if (kind === 'share') c.revokingControlWithShare = c.control;
    c.revokeWait = { kind: kind, controlWasOn: c.control };
    var promise = call(kind === 'share' ? 'goRevokeShare' : 'goRevokeControl');
    var seq = startBusy(kind, false);
    drawConsent();
    settlePress(promise, seq, function () {
      c.revoking[kind] = false;
      if (kind === 'share') c.revokingControlWithShare = false;
    });
  }

  function flashBand(el) {
    el.classList.remove('flash');
    void el.offsetWidth;  // restart the animation
    el.classList.add('flash');
  }

  function drawConsent() {
    var c = consent;
    var row = $('consentRow');
    row.hidden = !c.gate;
    if (!c.gate) return;
    var guide = $('consentGuide');
    var items = $('consentItems');
    if (!c.attached) {
      guide.textContent = t(c.anyStopPending ? 'consent.stopping'
        : c.reconnectGuide ? 'consent.guideReconnect' : 'consent.guide');
      guide.hidden = false;
      items.hidden = true;
      return;
    }
    guide.hidden = true;
    items.hidden = false;

    var busy = c.busy !== null;
    var grey = isGrey();
    var shareRevoking = c.revoking.share;
    var controlRevoking = c.revoking.control || (shareRevoking && c.revokingControlWithShare);

    var shareBandShown = c.share || shareRevoking;
    $('approveShareBtn').hidden = shareBandShown;
    $('approveShareBtn').disabled = busy || grey || c.shareStopPending || !c.attached;
    $('shareBand').hidden = !shareBandShown;
    $('shareBand').classList.toggle('revoking', shareRevoking);
    $('shareBandLabel').textContent = t(shareRevoking ? 'consent.revoking' : 'consent.onShare');
    $('revokeShareBtn').disabled = shareRevoking || (busy && c.busy.approve && c.busy.kind === 'share') || !c.attached;

    var controlBandShown = c.control || controlRevoking;
    $('approveControlBtn').hidden = controlBandShown;
    $('approveControlBtn').disabled = busy || grey || c.shareStopPending || !c.attached || !c.share ||
      shareRevoking || c.anyStopPending;
    $('controlBand').hidden = !controlBandShown;
    $('controlBand').classList.toggle('revoking', controlRevoking);
    $('controlBandLabel').textContent = t(controlRevoking ? 'consent.revoking' : 'consent.onControl');
    $('revokeControlBtn').disabled = controlRevoking || (busy && c.busy.approve && c.busy.kind === 'control') ||
      !c.attached;

    if (c.flash.share && shareBandShown) flashBand($('shareBand'));
    if (c.flash.control && controlBandShown) flashBand($('controlBand'));
    c.flash.share = false;
    c.flash.control = false;

    var anyRevoke = c.revoking.share || c.revoking.control;
    var msg = $('consentMsg');
    var text = '';
    var warn = false;
    if (c.anyStopPending && !anyRevoke) {
      text = t('consent.stopping');
    } else if (c.screenWarn && c.share) {
      text = t('error.screenPermission');
      warn = true;
    } else if (noticeActive()) {
      text = t(c.notice.key);
    } else if (c.attached && !c.share && !anyRevoke) {
      text = t('consent.order');
    }
    msg.textContent = text;
    msg.classList.toggle('warn', warn);
  }

  // ---- chat and file transfer --------------------------------------------------------------
  var ft = {
    id: '', code: '', url: '', active: false,
    ws: null, heartbeat: null, timer: null, delay: FT_DELAY_MIN_MS,
    lastInfo: null               // the last announced incoming file: { name, size }
  };

  function formatSize(n) {
    n = Number(n);
    if (!isFinite(n) || n < 0) n = 0;
    if (n < 1024) return Math.floor(n) + ' B';
    if (n < 1048576) return (n / 1024).toFixed(1) + ' KB';
    return (n / 1048576).toFixed(1) + ' MB';
  }

  function chatLine(kind) {
    var el = document.createElement('div');
    el.className = 'msg ' + kind;
    return el;
  }

  function chatAppend(el) {
    var list = $('chatList');
    list.appendChild(el);
    list.scrollTop = list.scrollHeight;
  }

  // Every chat text is shown as text, never interpreted as markup.
  function chatAdd(kind, text) {
    var el = chatLine(kind);
    el.textContent = text;
    chatAppend(el);
  }

  function chatSys(text) { chatAdd('sys', text); }

  function chatPanelOpen() { return !$('chatPanel').hidden; }

  function showChatPanel() {
    $('chatPanel').hidden = false;
    call('goChatOpen');
  }

  // A message from the peer opens the panel again if the customer closed it.
  function openChatForMessage() { if (!chatPanelOpen()) showChatPanel(); }

  function revealChat() { showChatPanel(); }

  function closeChat() {
    $('chatPanel').hidden = true;
    call('goChatClosed');
  }

  function ftSocketLive() {
    return ft.ws !== null &&
      (ft.ws.readyState === WebSocket.CONNECTING || ft.ws.readyState === WebSocket.OPEN);
  }

  function ftOpen() { return ft.ws !== null && ft.ws.readyState === WebSocket.OPEN; }

  // The chat socket's origin ("wss://host:port"), or '' for an address that is not a
  // WebSocket URL with a plain host name.
  function socketOrigin(url) {
    var u;
    try {
      u = new URL(url);
    } catch (e) {
      return '';
    }
    if (u.protocol !== 'wss:' && u.protocol !== 'ws:') return '';
    if (!/^[A-Za-z0-9.\-]+(:[0-9]+)?$|^\[[0-9A-Fa-f:.]+\](:[0-9]+)?$/.test(u.host)) return '';
    return u.protocol + '//' + u.host;
  }

  // The page's connections go to the first chat origin it is given and nowhere else: a
  // content policy of the document's own, added to the one it was served with.
  var connectPolicy = '';
  function restrictConnections(origin) {
    if (connectPolicy !== '') return;
    connectPolicy = origin;
    var meta = document.createElement('meta');
    meta.httpEquiv = 'Content-Security-Policy';
    meta.content = 'connect-src ' + origin;
    document.head.appendChild(meta);
  }

  function initFt(id, code, url) {
    ft.id = str(id);
    ft.code = str(code);
    ft.active = true;
    ft.url = str(url) || DEFAULT_FT_URL;
    var origin = socketOrigin(ft.url);
    if (origin === '') {
      // An unusable address: nothing to connect to or retry.
      chatSys(t('chat.error'));
      return;
    }
    restrictConnections(origin);
    if (ftSocketLive()) return;
    clearTimeout(ft.timer);
    ft.timer = null;
    ftConnect();
  }

  function ftConnect() {
    var ws;
    try {
      ws = new WebSocket(ft.url);
    } catch (e) {
      // An unusable address: nothing to retry.
      chatSys(t('chat.error'));
      return;
    }
    ws.binaryType = 'arraybuffer';
    ft.ws = ws;
    ws.onopen = function () {
      if (ft.ws !== ws) return;
      ws.send(JSON.stringify({ type: 'Connect', id: ft.id, code: ft.code }));
      clearInterval(ft.heartbeat);
      ft.heartbeat = setInterval(function () {
        if (ft.ws === ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: 'Heartbeat' }));
      }, HEARTBEAT_MS);
    };
    ws.onmessage = function (ev) {
      if (ft.ws !== ws) return;
      if (typeof ev.data === 'string') ftText(ev.data);
      else ftBinary(ev.data);
    };
    ws.onclose = function () {
      if (ft.ws !== ws) return;
      clearInterval(ft.heartbeat);
      ft.heartbeat = null;
      ft.ws = null;
      if (ft.active) ftScheduleReconnect();
      else chatSys(t('chat.disconnected'));
    };
    ws.onerror = function () {
      if (ft.ws !== ws) return;
      chatSys(t('chat.error'));
    };
  }

  function ftScheduleReconnect() {
    if (ft.timer !== null) return;
    ft.timer = setTimeout(function () {
      ft.timer = null;
      if (ft.active && !ftSocketLive()) ftConnect();
    }, ft.delay);
    ft.delay = Math.min(ft.delay * 2, FT_DELAY_MAX_MS);
  }

  function ftStop() {
    ft.active = false;
    clearTimeout(ft.timer);
    ft.timer = null;
    ft.delay = FT_DELAY_MIN_MS;
    clearInterval(ft.heartbeat);
    ft.heartbeat = null;
    if (ft.ws !== null) {
      try { ft.ws.close(); } catch (e) { /* already closing */ }
    }
  }

  function ftText(data) {
    var m;
    try {
      m = JSON.parse(data);
    } catch (e) {
      return;
    }
    if (m === null || typeof m !== 'object' || Array.isArray(m)) return;
    switch (m.type) {
      case 'Connected':
        ft.delay = FT_DELAY_MIN_MS;
        chatSys(t('chat.connected'));
        break;
      case 'Chat':
        openChatForMessage();
        chatAdd('recv', str(m.msg));
        break;
      case 'FileInfo':
        openChatForMessage();
        ft.lastInfo = { name: plainName(m.filename), size: Number(m.size) };
        chatAdd('recv', t('chat.fileIncoming') + ' ' + ft.lastInfo.name + ' (' + formatSize(ft.lastInfo.size) + ')');
        break;
      case 'Error':
        chatSys('[' + (str(m.msg) || 'error') + ']');
        break;
      case 'Disconnect':
        chatSys(t('chat.peerLeft'));
        break;
      default:
        break;
    }
  }

  function ftBinary(buf) {
    var bytes = new Uint8Array(buf);
    var name = '';
    var content = bytes;
    if (bytes.length >= FT_HEADER_BYTES && new DataView(buf).getUint32(0) === FT_MAGIC) {
      var field = bytes.subarray(8, 8 + FT_NAME_BYTES);
      var end = field.indexOf(0);
      if (end < 0) end = FT_NAME_BYTES;
      name = plainName(new TextDecoder('utf-8').decode(field.subarray(0, end)));
      content = bytes.subarray(FT_HEADER_BYTES);
    }
    if (name === '' && ft.lastInfo !== null) name = ft.lastInfo.name;
    if (name === '') name = 'received_file';
    openChatForMessage();
    var link = document.createElement('a');
    var url = URL.createObjectURL(new Blob([content], { type: 'application/octet-stream' }));
    link.href = url;
    link.download = name;
    link.textContent = '⬇ ' + name;
    // Once clicked the file is saved; the bytes are let go shortly after, when the save has
    // read them, and the line stays as a record without a link.
    link.addEventListener('click', function () {
      if (link.dataset.saved) return;
      link.dataset.saved = '1';
      setTimeout(function () {
        URL.revokeObjectURL(url);
        link.removeAttribute('href');
      }, DOWNLOAD_KEEP_MS);
    });
    var el = chatLine('recv');
    el.appendChild(link);
    chatAppend(el);
  }

  // The name field holds at most 16 bytes of UTF-8, cut before a character that would not fit.
  function nameField(name) {
    var bytes = new TextEncoder().encode(name);
    if (bytes.length <= FT_NAME_BYTES) return bytes;
    var cut = FT_NAME_BYTES;
    while (cut > 0 && (bytes[cut] & 0xc0) === 0x80) cut--;
    return bytes.subarray(0, cut);
  }

  function fileFrame(name, content) {
    var frame = new Uint8Array(FT_HEADER_BYTES + content.length);
    var view = new DataView(frame.buffer);
    view.setUint32(0, FT_MAGIC);
    view.setUint32(4, content.length >>> 0);
    frame.set(nameField(name), 8);
    frame.set(content, FT_HEADER_BYTES);
    return frame;
  }

  function sendChat() {
    var input = $('chatInput');
    var text = input.value.trim();
    if (text === '') return;
    if (!ftOpen()) {
      chatSys(t('chat.notConnected'));
      return;
    }
    ft.ws.send(JSON.stringify({ type: 'Chat', id: ft.id, code: ft.code, msg: text }));
    chatAdd('own', text);
    input.value = '';
  }

  function sendFile() {
    var chooser = $('chatFile');
    var file = chooser.files && chooser.files.length > 0 ? chooser.files[0] : null;
    if (file === null) return;
    if (!ftOpen()) {
      chatSys(t('chat.notConnected'));
      return;
    }
    if (file.size > MAX_FILE_BYTES) {
      chatSys(t('chat.fileTooLarge'));
      return;
    }
    var ws = ft.ws;
    file.arrayBuffer().then(function (data) {
      if (ft.ws !== ws || ws.readyState !== WebSocket.OPEN) {
        chatSys(t('chat.notConnected'));
        return;
      }
      ws.send(JSON.stringify({ type: 'FileInfo', id: ft.id, code: ft.code, filename: file.name, size: file.size }));
      ws.send(fileFrame(file.name, new Uint8Array(data)));
      chatAdd('own', t('chat.fileSent') + ' ' + plainName(file.name) + ' (' + formatSize(file.size) + ')');
      chooser.value = '';
    }, function () {
      chatSys(t('chat.error'));
    });
  }

  // ---- diagnostic number prototype ---------------------------------------------------------
  var diag = {
    enabled: false, open: false, state: 'idle', length: 9, request: 0,
    number: '', monoDeadline: 0, wallDeadline: 0, timer: null
  };
  var diagEntryVisible = true;

  function renderDiagRow() { $('diagRow').hidden = !(diag.enabled && diagEntryVisible); }

  function applyDiagProto(enabled) {
    diag.enabled = !!enabled;
    if (!diag.enabled && diag.open) diagClose();
    renderDiagRow();
  }

  function diagStopTimer() {
    clearInterval(diag.timer);
    diag.timer = null;
  }

  function diagRemainingMs() {
    return Math.min(diag.monoDeadline - performance.now(), diag.wallDeadline - Date.now());
  }

  function diagOpen() {
    if (!diag.enabled || diag.open || phase !== 'idle') return;
    diag.open = true;
    $('diagPanel').hidden = false;
    call('goDiagProtoOpen');
    diagRequest();
  }

  function diagClose() {
    diag.request++;
    diagStopTimer();
    diag.number = '';
    diag.state = 'idle';
    diag.open = false;
    $('diagPanel').hidden = true;
    call('goDiagProtoClosed');
    renderDiag();
  }

  // A session takes over the window: drop any request and hide the entry.
  function diagEndForSession() {
    diagEntryVisible = false;
    if (diag.open) diagClose();
    else diag.request++;
    renderDiagRow();
  }

  function diagFail(seq) {
    if (seq !== diag.request || !diag.open) return;
    diag.state = 'failed';
    renderDiag();
  }

  function diagRequest() {
    var seq = ++diag.request;
    var length = diag.length;
    diagStopTimer();
    diag.number = '';
    diag.state = 'loading';
    renderDiag();
    var p = call('goDiagProtoNumber', length);
    if (p === null) {
      diagFail(seq);
      return;
    }
    p.then(function (v) {
      if (seq !== diag.request || !diag.open) return;
      if (typeof v !== 'string' || v.length !== length || !/^[0-9]+$/.test(v)) {
        diagFail(seq);
        return;
      }
      diag.number = v;
      diag.monoDeadline = performance.now() + DIAG_LIFETIME_MS;
      diag.wallDeadline = Date.now() + DIAG_LIFETIME_MS;
      diag.state = 'live';
      diag.timer = setInterval(diagTick, 1000);
      diagTick();
    }, function () {
      diagFail(seq);
    });
  }

  function diagTick() {
    if (diag.state !== 'live') return;
    if (diagRemainingMs() <= 0) {
      diagStopTimer();
      diag.number = '';
      diag.state = 'expired';
    }
    renderDiag();
  }

  function diagSetLength(length) {
    if (!diag.open || diag.length === length) return;
    diag.length = length;
    diagRequest();
  }

  function diagForceExpiry() {
    if (diag.state !== 'live') return;
    diag.monoDeadline = performance.now();
    diag.wallDeadline = Date.now();
    diagTick();
  }

  function diagGroups(number) {
    if (number.length === 9) return [number.slice(0, 3), number.slice(3, 6), number.slice(6)];
    if (number.length === 7) return [number.slice(0, 3), number.slice(3)];
    return [number];
  }

  function renderDiag() {
    var num = $('diagNumber');
    while (num.firstChild) num.removeChild(num.firstChild);
    num.classList.toggle('loading', diag.state === 'loading');
    if (diag.state === 'live') {
      var groups = diagGroups(diag.number);
      for (var i = 0; i < groups.length; i++) {
        if (i > 0) {
          var sep = document.createElement('span');
          sep.className = 'sep';
          sep.setAttribute('aria-hidden', 'true');
          sep.textContent = '-';
          num.appendChild(sep);
        }
        var g = document.createElement('span');
        g.className = 'group';
        g.textContent = groups[i];
        num.appendChild(g);
      }
    } else if (diag.state === 'loading') {
      num.textContent = '…';
    }
    var remain = '';
    if (diag.state === 'live') {
      var ms = diagRemainingMs();
      remain = ms >= 60000 ? tn('diag.remainMin', Math.round(ms / 60000))
        : tn('diag.remainSec', Math.max(1, Math.floor(ms / 1000)));
    }
    $('diagRemain').textContent = remain;
    $('diagTell').style.visibility = diag.state === 'live' ? 'visible' : 'hidden';
    $('diagExpired').textContent = diag.state === 'expired' ? t('diag.expired')
      : diag.state === 'failed' ? t('diag.failed') : '';
    $('diagAgain').hidden = !(diag.state === 'expired' || diag.state === 'failed');
    $('diagLen9').setAttribute('aria-pressed', diag.length === 9 ? 'true' : 'false');
    $('diagLen7').setAttribute('aria-pressed', diag.length === 7 ? 'true' : 'false');
    $('diagExpire').disabled = diag.state !== 'live';
  }

  // ---- wiring ------------------------------------------------------------------------------
  function onClick(id, fn) { $(id).addEventListener('click', function () { fn(); }); }

  var codeField = $('code');
  codeField.addEventListener('input', function (e) {
    if (e.isComposing) return;
    rewriteCodeField();
  });
  codeField.addEventListener('compositionend', rewriteCodeField);
  codeField.addEventListener('keydown', function (e) {
    if (e.key === 'Enter' && !e.isComposing && e.keyCode !== 229) {
      e.preventDefault();
      connect();
    }
  });
  onClick('connectBtn', connect);
  onClick('cancelBtn', quit);
  onClick('endBtn', quit);
  onClick('langBtn', toggleLanguage);
  onClick('approveShareBtn', function () { pressApprove('share'); });
  onClick('approveControlBtn', function () { pressApprove('control'); });
  onClick('revokeShareBtn', function () { pressRevoke('share'); });
  onClick('revokeControlBtn', function () { pressRevoke('control'); });
  onClick('elevateBtn', elevate);
  onClick('chatClose', closeChat);
  onClick('chatSend', sendChat);
  onClick('chatFileSend', sendFile);
  $('chatInput').addEventListener('keydown', function (e) {
    if (e.key === 'Enter' && !e.isComposing && e.keyCode !== 229) {
      e.preventDefault();
      sendChat();
    }
  });
  onClick('diagBtn', diagOpen);
  onClick('diagLen9', function () { diagSetLength(9); });
  onClick('diagLen7', function () { diagSetLength(7); });
  onClick('diagExpire', diagForceExpiry);
  onClick('diagAgain', diagRequest);
  onClick('diagStop', diagClose);
  document.addEventListener('visibilitychange', function () {
    if (!document.hidden) diagTick();
  });

  // Functions the application calls.
  var published = {
    setStatus: setStatus, setTitle: setTitle, showError: showError, showConnected: showConnected,
    showDisconnected: showDisconnected, showReconnecting: showReconnecting,
    showRebootSurviveFailed: showRebootSurviveFailed, showElevateFailed: showElevateFailed,
    applyStartupState: applyStartupState, applyConsentGate: applyConsentGate,
    applyConsentState: applyConsentState, setServerInfo: setServerInfo, setActiveCodec: setActiveCodec,
    setCursorOverlayStatus: setCursorOverlayStatus, initFt: initFt, revealChat: revealChat,
    applyDiagProto: applyDiagProto
  };
  Object.keys(published).forEach(function (name) { window[name] = published[name]; });

  applyLanguage();
  renderDiagRow();
  call('goGetVersion');
  call('goGetServerInfo');
  call('goGetCursorOverlay');
  call('goGetStartupState');
  call('goGetConsentState');
  call('goGetDiagProto');
})();
