// Additions to the recording bridge of harness.mjs for the commands that send more than JSON: the
// raw body of a multipart upload and the message channels of a download. Installed on a page
// that openInterface has loaded (again after every reload); the stand-in bridge keeps recording
// and answering as before.
import { deflateSync } from 'node:zlib';

export async function extendBridge(page) {
  await page.evaluate(() => {
    const bridge = window.__ZEPTU__;
    const invoke = bridge.invoke.bind(bridge);
    window.__rawBodies = [];
    window.__channels = [];
    bridge.invoke = (command, args, options) => {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const bytes = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        let binary = '';
        for (const byte of bytes) binary += String.fromCharCode(byte);
        window.__rawBodies.push({
          command,
          kind: Object.prototype.toString.call(args),
          base64: btoa(binary),
          options: options === undefined ? undefined : JSON.parse(JSON.stringify(options)),
        });
      } else if (args && typeof args === 'object') {
        for (const value of Object.values(args)) {
          if (value instanceof bridge.Channel) window.__channels.push(value);
        }
      }
      return invoke(command, args, options);
    };
  });
  return {
    /** The raw bodies sent so far: { command, kind, body (a Buffer), options }. */
    rawBodies: async () =>
      (await page.evaluate(() => window.__rawBodies)).map(({ base64, ...rest }) => ({ ...rest, body: Buffer.from(base64, 'base64') })),
    /** Sends a message on the newest channel that a command received, as the shell would. */
    emit: (message) =>
      page.evaluate((value) => {
        const channel = window.__channels.at(-1);
        if (!channel) throw new Error('no channel was sent');
        channel.onmessage?.(value);
      }, message),
    channelCount: () => page.evaluate(() => window.__channels.length),
  };
}

/** Splits a multipart body at its boundary, keeping each part's bytes exactly. */
export function multipartParts(body, boundary) {
  const text = body.toString('latin1');
  const delimiter = `--${boundary}`;
  if (!text.startsWith(`${delimiter}\r\n`) || !text.endsWith(`${delimiter}--\r\n`)) {
    throw new Error('the body is not framed by its boundary');
  }
  return text
    .slice(0, -`${delimiter}--\r\n`.length)
    .split(`${delimiter}\r\n`)
    .slice(1)
    .map((piece) => {
      const end = piece.indexOf('\r\n\r\n');
      return {
        headers: Buffer.from(piece.slice(0, end), 'latin1').toString('utf8'),
        body: Buffer.from(piece.slice(end + 4, -2), 'latin1'),
      };
    });
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) crc = CRC_TABLE[(crc ^ byte) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

const GLYPHS = {
  0: ['111', '101', '101', '101', '111'],
  1: ['010', '110', '010', '010', '111'],
  2: ['111', '001', '111', '100', '111'],
  4: ['101', '101', '111', '001', '001'],
  7: ['111', '001', '010', '010', '010'],
  8: ['111', '101', '111', '101', '111'],
};

/** A captcha-like picture of the digits as a PNG data URL, as the service sends it. */
export function digitsPng(digits, scale = 6) {
  const width = (digits.length * 4 + 1) * scale;
  const height = 7 * scale;
  const rows = [];
  for (let y = 0; y < height; y += 1) {
    const row = Buffer.alloc(width + 1);
    for (let x = 0; x < width; x += 1) {
      const cell = Math.floor(x / scale);
      const glyph = GLYPHS[digits[Math.floor((cell - 1) / 4)]];
      const column = (cell - 1) % 4;
      const line = Math.floor(y / scale) - 1;
      const ink = glyph && column >= 0 && column < 3 && line >= 0 && line < 5 && glyph[line][column] === '1';
      row[x + 1] = ink ? 40 : 225 + ((x * 7 + y * 3) % 25);
    }
    rows.push(row);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 0; // greyscale
  const png = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
  return `data:image/png;base64,${png.toString('base64')}`;
}
