// A DevTools-protocol client for the program's web view (QTWEBENGINE_REMOTE_DEBUGGING): finds the
// page target over HTTP, sends commands over its WebSocket, and gives real mouse and key input.
import { get as httpGet } from 'node:http';
import { WebSocketClient } from './ws.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function fetchJson(port, path) {
  return new Promise((resolve) => {
    const req = httpGet({ host: '127.0.0.1', port, path, timeout: 3000 }, (res) => {
      let body = '';
      res.on('data', (c) => (body += c));
      res.on('end', () => {
        try {
          resolve(JSON.parse(body));
        } catch {
          resolve(null);
        }
      });
    });
    req.on('error', () => resolve(null));
    req.on('timeout', () => req.destroy());
  });
}

export class Page {
  // Waits for a page target whose URL is not blank and whose document has loaded.
  static async attach(port, { limitMs = 60_000, name = 'page' } = {}) {
    const until = Date.now() + limitMs;
    while (Date.now() < until) {
      const list = await fetchJson(port, '/json/list');
      const target = Array.isArray(list)
        ? list.find((t) => t.type === 'page' && t.url && !t.url.startsWith('about:'))
        : null;
      if (target && target.webSocketDebuggerUrl) {
        const ws = await WebSocketClient.open(
          target.webSocketDebuggerUrl.replace(/^ws:\/\/[^/]+/, `ws://127.0.0.1:${port}`),
        ).catch(() => null);
        if (ws) {
          const page = new Page(ws, name);
          await page.send('Runtime.enable');
          await page.send('Page.enable');
          await page.waitFor('document.readyState === "complete" && !!document.querySelector("button")', {
            limitMs: Math.max(1000, until - Date.now()),
            what: 'the start screen',
          });
          return page;
        }
      }
      await sleep(250);
    }
    throw new Error(`${name}: no DevTools page target on port ${port}`);
  }

  constructor(ws, name) {
    this.ws = ws;
    this.name = name;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = new Map();
    this.console = []; // {type, text}
    ws.onmessage = (data) => {
      const msg = JSON.parse(data);
      if (msg.id && this.pending.has(msg.id)) {
        const p = this.pending.get(msg.id);
        this.pending.delete(msg.id);
        clearTimeout(p.timer);
        if (msg.error) p.reject(new Error(`${this.name}: ${p.method}: ${msg.error.message}`));
        else p.resolve(msg.result);
      } else if (msg.method) {
        if (msg.method === 'Runtime.consoleAPICalled') {
          const text = msg.params.args
            .map((a) => (a.value !== undefined ? String(a.value) : a.description || a.type))
            .join(' ');
          this.console.push({ type: msg.params.type, text });
        }
        for (const fn of this.listeners.get(msg.method) || []) fn(msg.params);
      }
    };
    ws.onclose = () => {
      for (const p of this.pending.values()) p.reject(new Error(`${this.name}: DevTools closed`));
      this.pending.clear();
    };
  }

  on(method, fn) {
    if (!this.listeners.has(method)) this.listeners.set(method, []);
    this.listeners.get(method).push(fn);
  }

  send(method, params = {}, limitMs = 30_000) {
    if (this.ws.closed) return Promise.reject(new Error(`${this.name}: DevTools closed`));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`${this.name}: ${method} got no answer in ${limitMs} ms`));
      }, limitMs);
      this.pending.set(id, { resolve, reject, timer, method });
      this.ws.sendText(JSON.stringify({ id, method, params }));
    });
  }

  // Evaluates an expression in the page (awaiting a promise) and gives back its JSON value.
  async eval(expression, limitMs = 30_000) {
    const r = await this.send(
      'Runtime.evaluate',
      { expression, awaitPromise: true, returnByValue: true, userGesture: true },
      limitMs,
    );
    if (r.exceptionDetails) {
      const d = r.exceptionDetails;
      throw new Error(`${this.name}: ${d.exception ? d.exception.description : d.text}`);
    }
    return r.result.value;
  }

  async waitFor(expression, { limitMs = 15_000, what = expression, everyMs = 100 } = {}) {
    const until = Date.now() + limitMs;
    let last;
    for (;;) {
      try {
        last = await this.eval(`(async () => (${expression}))()`);
        if (last) return last;
      } catch (e) {
        last = e.message;
      }
      if (Date.now() > until) throw new Error(`${this.name}: waited ${limitMs} ms for ${what}`);
      await sleep(everyMs);
    }
  }

  // The centre of the first element matching a selector whose text is `text` (or any text).
  async centreOf(selector, text) {
    const box = await this.eval(`(() => {
      const els = [...document.querySelectorAll(${JSON.stringify(selector)})];
      const el = els.find((e) => ${text === undefined ? 'true' : `e.textContent.trim() === ${JSON.stringify(text)}`});
      if (!el) return null;
      const r = el.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2, disabled: !!el.disabled };
    })()`);
    return box;
  }

  async mouse(type, x, y, button = 'none', clickCount = 0) {
    await this.send('Input.dispatchMouseEvent', {
      type,
      x,
      y,
      button,
      buttons: type === 'mousePressed' ? 1 : 0,
      clickCount,
    });
  }

  async clickAt(x, y, button = 'left') {
    await this.mouse('mouseMoved', x, y);
    await this.mouse('mousePressed', x, y, button, 1);
    await this.mouse('mouseReleased', x, y, button, 1);
  }

  // Clicks the enabled button with this label, as a user would.
  async clickButton(label, { limitMs = 15_000 } = {}) {
    const until = Date.now() + limitMs;
    for (;;) {
      const box = await this.centreOf('button', label);
      if (box && !box.disabled) return this.clickAt(box.x, box.y);
      if (Date.now() > until) throw new Error(`${this.name}: no enabled button "${label}"`);
      await sleep(100);
    }
  }

  // One key as the keyboard gives it: key names as the browser knows them ("Enter", "a", "é"),
  // held for holdMs as a typist holds it.
  async key(key, holdMs = 0) {
    const special = {
      Enter: { code: 'Enter', keyCode: 13, text: '\r' },
      Backspace: { code: 'Backspace', keyCode: 8 },
      Tab: { code: 'Tab', keyCode: 9 },
      Shift: { code: 'ShiftLeft', keyCode: 16 },
    };
    const s = special[key];
    const down = s
      ? { key, code: s.code, windowsVirtualKeyCode: s.keyCode, text: s.text }
      : { key, text: key, unmodifiedText: key };
    await this.send('Input.dispatchKeyEvent', { type: s && !s.text ? 'rawKeyDown' : 'keyDown', ...down });
    if (holdMs) await new Promise((r) => setTimeout(r, holdMs));
    await this.send('Input.dispatchKeyEvent', {
      type: 'keyUp',
      key,
      code: down.code,
      windowsVirtualKeyCode: down.windowsVirtualKeyCode,
    });
  }

  consoleHas(pattern) {
    return this.console.some((c) => (pattern instanceof RegExp ? pattern.test(c.text) : c.text === pattern));
  }

  close() {
    this.ws.close();
  }
}
