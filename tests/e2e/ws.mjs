// A small WebSocket client (RFC 6455, ws:// only) on node:net, for the DevTools connections and
// the raw signaling client; the Node of a plain Debian machine has none built in.
import { randomBytes, createHash } from 'node:crypto';
import { connect as tcpConnect } from 'node:net';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

export class WebSocketClient {
  // Resolves once the handshake is done; rejects on refusal or after limitMs.
  static open(url, { limitMs = 10_000 } = {}) {
    const u = new URL(url);
    if (u.protocol !== 'ws:') return Promise.reject(new Error('only ws:// URLs'));
    return new Promise((resolve, reject) => {
      const socket = tcpConnect({ host: u.hostname, port: Number(u.port || 80) });
      const key = randomBytes(16).toString('base64');
      const timer = setTimeout(() => {
        socket.destroy();
        reject(new Error(`WebSocket ${url}: no handshake within ${limitMs} ms`));
      }, limitMs);
      let head = Buffer.alloc(0);
      const onData = (chunk) => {
        head = Buffer.concat([head, chunk]);
        const end = head.indexOf('\r\n\r\n');
        if (end < 0) return;
        socket.off('data', onData);
        clearTimeout(timer);
        const lines = head.subarray(0, end).toString('latin1').split('\r\n');
        const accept = createHash('sha1').update(key + GUID).digest('base64');
        const ok =
          / 101 /.test(lines[0]) &&
          lines.some((l) => l.toLowerCase() === 'sec-websocket-accept: ' + accept.toLowerCase());
        if (!ok) {
          socket.destroy();
          reject(new Error(`WebSocket ${url}: refused: ${lines[0]}`));
          return;
        }
        resolve(new WebSocketClient(socket, head.subarray(end + 4)));
      };
      socket.on('data', onData);
      socket.on('error', (e) => {
        clearTimeout(timer);
        reject(e);
      });
      socket.on('connect', () => {
        socket.write(
          `GET ${u.pathname}${u.search} HTTP/1.1\r\nHost: ${u.host}\r\nUpgrade: websocket\r\n` +
            `Connection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
        );
      });
    });
  }

  constructor(socket, rest) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.fragments = [];
    this.closed = false;
    this.onmessage = null; // (data: string|Buffer, isText)
    this.onclose = null;
    socket.setNoDelay(true);
    socket.on('data', (chunk) => this.#feed(chunk));
    socket.on('close', () => this.#closed());
    socket.on('error', () => this.#closed());
    if (rest.length) this.#feed(rest);
  }

  #closed() {
    if (this.closed) return;
    this.closed = true;
    if (this.onclose) this.onclose();
  }

  #feed(chunk) {
    this.buffer = this.buffer.length ? Buffer.concat([this.buffer, chunk]) : chunk;
    for (;;) {
      const b = this.buffer;
      if (b.length < 2) return;
      const fin = (b[0] & 0x80) !== 0;
      const opcode = b[0] & 0x0f;
      const masked = (b[1] & 0x80) !== 0;
      let len = b[1] & 0x7f;
      let off = 2;
      if (len === 126) {
        if (b.length < 4) return;
        len = b.readUInt16BE(2);
        off = 4;
      } else if (len === 127) {
        if (b.length < 10) return;
        len = Number(b.readBigUInt64BE(2));
        off = 10;
      }
      const maskOff = off;
      if (masked) off += 4;
      if (b.length < off + len) return;
      let payload = Buffer.from(b.subarray(off, off + len));
      if (masked) for (let i = 0; i < len; i++) payload[i] ^= b[maskOff + (i % 4)];
      this.buffer = b.subarray(off + len);
      this.#frame(fin, opcode, payload);
    }
  }

  #frame(fin, opcode, payload) {
    if (opcode === 0x8) {
      if (!this.closed) this.#write(0x8, payload.subarray(0, 2));
      this.socket.end();
      this.#closed();
      return;
    }
    if (opcode === 0x9) {
      this.#write(0xa, payload);
      return;
    }
    if (opcode === 0xa) return;
    if (opcode === 0x1 || opcode === 0x2) this.fragments = [{ opcode, payload }];
    else if (opcode === 0x0) this.fragments.push({ opcode, payload });
    if (!fin || this.fragments.length === 0) return;
    const first = this.fragments[0].opcode;
    const data = Buffer.concat(this.fragments.map((f) => f.payload));
    this.fragments = [];
    if (this.onmessage) this.onmessage(first === 0x1 ? data.toString('utf8') : data, first === 0x1);
  }

  #write(opcode, payload) {
    if (this.socket.destroyed) return;
    const len = payload.length;
    let head;
    if (len < 126) {
      head = Buffer.alloc(2);
      head[1] = 0x80 | len;
    } else if (len < 65536) {
      head = Buffer.alloc(4);
      head[1] = 0x80 | 126;
      head.writeUInt16BE(len, 2);
    } else {
      head = Buffer.alloc(10);
      head[1] = 0x80 | 127;
      head.writeBigUInt64BE(BigInt(len), 2);
    }
    head[0] = 0x80 | opcode;
    const mask = randomBytes(4);
    const body = Buffer.from(payload);
    for (let i = 0; i < len; i++) body[i] ^= mask[i % 4];
    this.socket.write(Buffer.concat([head, mask, body]));
  }

  sendText(text) {
    this.#write(0x1, Buffer.from(text, 'utf8'));
  }

  sendBinary(bytes) {
    this.#write(0x2, Buffer.from(bytes));
  }

  close() {
    if (this.closed) return;
    this.#write(0x8, Buffer.from([0x03, 0xe8]));
    this.socket.end();
    setTimeout(() => this.socket.destroy(), 1000).unref();
  }
}
