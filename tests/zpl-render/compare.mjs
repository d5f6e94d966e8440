// Renders a ZPL stream with zpl-renderer-js and compares its dark pixels with a PNG of the same
// page drawn by kelvo-inspect: node compare.mjs STREAM.zpl INSPECT.png
import fs from "node:fs";
import zlib from "node:zlib";
import { ready } from "zpl-renderer-js";

// 8-bit PNGs (grey, RGB, palette, grey+alpha, RGBA) to one dark/light flag a pixel.
function darkPixels(buffer) {
  let pos = 8, width = 0, height = 0, type = 0, depth = 0, palette = null;
  const idat = [];
  while (pos < buffer.length) {
    const length = buffer.readUInt32BE(pos);
    const kind = buffer.toString("latin1", pos + 4, pos + 8);
    const data = buffer.subarray(pos + 8, pos + 8 + length);
    if (kind === "IHDR") {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      depth = data[8];
      type = data[9];
    } else if (kind === "PLTE") palette = data;
    else if (kind === "IDAT") idat.push(data);
    pos += 12 + length;
  }
  if (depth !== 8) throw new Error(`bit depth ${depth} not handled`);
  const bpp = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 }[type];
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * bpp;
  const rows = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= bpp ? rows[y * stride + i - bpp] : 0;
      const b = y > 0 ? rows[(y - 1) * stride + i] : 0;
      const c = i >= bpp && y > 0 ? rows[(y - 1) * stride + i - bpp] : 0;
      let v = line[i];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      rows[y * stride + i] = v & 255;
    }
  }
  const dark = new Uint8Array(width * height);
  for (let i = 0; i < width * height; i++) {
    const px = rows.subarray(i * bpp, i * bpp + bpp);
    let lum;
    if (type === 3) lum = (palette[px[0] * 3] * 3 + palette[px[0] * 3 + 1] * 6 + palette[px[0] * 3 + 2]) / 10;
    else if (type === 0 || type === 4) lum = type === 4 && px[1] === 0 ? 255 : px[0];
    else lum = type === 6 && px[3] === 0 ? 255 : (px[0] * 3 + px[1] * 6 + px[2]) / 10;
    dark[i] = lum < 128 ? 1 : 0;
  }
  return { width, height, dark };
}

const [streamPath, inspectPath] = process.argv.slice(2);
const zpl = fs.readFileSync(streamPath, "latin1");
const ours = darkPixels(fs.readFileSync(inspectPath));
const { api } = await ready;
// One millimetre is 8 dots at 203 dpi: the label is exactly the inspector's page.
const rendered = darkPixels(Buffer.from(await api.zplToBase64Async(zpl, ours.width / 8, ours.height / 8, 8), "base64"));
let differ = 0, dots = 0;
for (let y = 0; y < ours.height; y++)
  for (let x = 0; x < ours.width; x++) {
    const a = ours.dark[y * ours.width + x];
    const b = x < rendered.width && y < rendered.height ? rendered.dark[y * rendered.width + x] : 0;
    dots += a;
    if (a !== b) differ++;
  }
console.log(`${streamPath}: ${ours.width}x${ours.height}, ${dots} dots, renderer ${rendered.width}x${rendered.height}, ${differ} pixels differ`);
process.exit(differ === 0 && dots > 0 ? 0 : 1);
