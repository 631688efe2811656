// Real H.264 for the page's decoder: x264 encodes a test pattern at test time (no media in git),
// and the Annex-B stream is cut into what a sender sends: configuration, key frames, delta frames.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const NAL_SPS = 7;
const NAL_PPS = 8;
const NAL_IDR = 5;
const NAL_SLICE = 1;

export function encodeTestPattern({ width = 320, height = 240, fps = 30, frames = 60, keyint = 30 } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vistrel-h264-"));
  const out = path.join(dir, "pattern.h264");
  execFileSync("ffmpeg", [
    "-hide_banner", "-loglevel", "error", "-nostdin",
    "-f", "lavfi", "-i", `testsrc2=size=${width}x${height}:rate=${fps}`,
    "-frames:v", String(frames), "-pix_fmt", "yuv420p",
    "-c:v", "libx264", "-profile:v", "baseline", "-preset", "veryfast",
    "-x264-params", `keyint=${keyint}:min-keyint=${keyint}:scenecut=0:bframes=0:threads=1`,
    "-f", "h264", "-y", out,
  ]);
  const bytes = fs.readFileSync(out);
  fs.rmSync(dir, { recursive: true, force: true });
  return bytes;
}

// NAL units with their start codes, in stream order.
export function nalUnits(stream) {
  const starts = [];
  for (let i = 0; i + 3 <= stream.length; i += 1) {
    if (stream[i] === 0 && stream[i + 1] === 0 && stream[i + 2] === 1) {
      const begin = i > 0 && stream[i - 1] === 0 ? i - 1 : i;
      starts.push({ begin, header: i + 3 });
      i += 2;
    }
  }
  return starts.map((start, k) => ({
    type: stream[start.header] & 0x1f,
    bytes: stream.subarray(start.begin, k + 1 < starts.length ? starts[k + 1].begin : stream.length),
  }));
}

// { config: SPS+PPS, frames: [{ key, data, ptsUs }] }; one access unit per frame, as a sender sends it.
export function senderPackets(stream, fps = 30) {
  const units = nalUnits(stream);
  const config = Buffer.concat(units.filter((u) => u.type === NAL_SPS || u.type === NAL_PPS).map((u) => u.bytes));
  const frames = [];
  let pending = [];
  for (const unit of units) {
    if (unit.type !== NAL_IDR && unit.type !== NAL_SLICE) {
      if (unit.type !== NAL_SPS && unit.type !== NAL_PPS) pending.push(unit.bytes);
      continue;
    }
    const firstSliceOfFrame = (unit.bytes[unit.bytes.indexOf(1) + 2] & 0x80) !== 0;
    if (firstSliceOfFrame || frames.length === 0) {
      frames.push({ key: unit.type === NAL_IDR, parts: [] });
    }
    frames[frames.length - 1].parts.push(...pending, unit.bytes);
    pending = [];
  }
  return {
    config,
    frames: frames.map((frame, index) => ({
      key: frame.key,
      data: Buffer.concat(frame.parts),
      ptsUs: Math.round((index * 1e6) / fps),
    })),
  };
}

// The codec string a reader of the SPS expects: profile, constraint flags, level.
export function expectedCodec(config) {
  const sps = nalUnits(config).find((u) => u.type === NAL_SPS).bytes;
  const header = sps.indexOf(1) + 1;
  return `avc1.${sps.subarray(header + 1, header + 4).toString("hex").toUpperCase()}`;
}
