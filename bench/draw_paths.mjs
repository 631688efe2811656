// Drawing paths for decoded video in headless Chromium, side by side: the page's 2D canvas
// (drawImage), a WebGL2 texture uploaded from the VideoFrame, and a <video> fed by a
// MediaStreamTrackGenerator. Each path gets the same 1080p frames (decoded once from a clip) for
// 5 s, one new frame offered per animation frame, the canvas or video shown at the window's size
// as the page shows it; the figures are the frames shown per second (animation frames that drew,
// or the video's presented frames) and the main thread's time per draw.
//
//   node draw_paths.mjs --clip FILE [--seconds 5]
//
// Prints one line per path. Not a test; bounded by its own deadline.
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const E2E = path.resolve(HERE, "../tests/e2e");
const { chromium } = createRequire(path.join(E2E, "package.json"))("playwright-core");
const { BROWSER_ARGS } = await import(path.join(E2E, "support/player_harness.mjs"));
const { senderPackets } = await import(path.join(E2E, "support/h264.mjs"));

const args = process.argv.slice(2);
const clipPath = args[args.indexOf("--clip") + 1];
const seconds = args.includes("--seconds") ? Number(args[args.indexOf("--seconds") + 1]) : 5;
const FRAMES = 60;

// Runs in the page: decodes the frames, then drives one path and measures it.
async function measure({ chunks, codec, pathName, seconds }) {
  const frames = [];
  const decoder = new VideoDecoder({ output: (frame) => frames.push(frame), error: () => {} });
  decoder.configure({ codec, optimizeForLatency: true, hardwareAcceleration: "no-preference" });
  for (const chunk of chunks) {
    decoder.decode(new EncodedVideoChunk({ type: chunk.key ? "key" : "delta", timestamp: chunk.ts, data: new Uint8Array(chunk.data) }));
  }
  await decoder.flush();
  const width = frames[0].displayWidth;
  const height = frames[0].displayHeight;
  const shownWidth = 1180;
  const shownHeight = Math.round((1180 * height) / width);
  const style = `position:absolute;left:0;top:48px;width:${shownWidth}px;height:${shownHeight}px`;
  document.body.style.cssText = "margin:0;background:#080b12";

  let draw;
  let presented = null;
  if (pathName === "2d") {
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    canvas.style.cssText = style;
    document.body.append(canvas);
    const context = canvas.getContext("2d", { alpha: false });
    draw = (frame) => context.drawImage(frame, 0, 0, width, height);
  } else if (pathName === "webgl2") {
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    canvas.style.cssText = style;
    document.body.append(canvas);
    const gl = canvas.getContext("webgl2", { alpha: false, antialias: false, depth: false, desynchronized: true });
    if (!gl) return { error: "no webgl2" };
    const shader = (type, source) => {
      const s = gl.createShader(type);
      gl.shaderSource(s, source);
      gl.compileShader(s);
      return s;
    };
    const program = gl.createProgram();
    gl.attachShader(program, shader(gl.VERTEX_SHADER, `#version 300 es
      in vec2 p; out vec2 uv;
      void main() { uv = vec2((p.x + 1.0) / 2.0, (1.0 - p.y) / 2.0); gl_Position = vec4(p, 0.0, 1.0); }`));
    gl.attachShader(program, shader(gl.FRAGMENT_SHADER, `#version 300 es
      precision mediump float; in vec2 uv; uniform sampler2D t; out vec4 color;
      void main() { color = texture(t, uv); }`));
    gl.linkProgram(program);
    gl.useProgram(program);
    const buffer = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    const at = gl.getAttribLocation(program, "p");
    gl.enableVertexAttribArray(at);
    gl.vertexAttribPointer(at, 2, gl.FLOAT, false, 0, 0);
    const texture = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, texture);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.viewport(0, 0, width, height);
    draw = (frame) => {
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, frame);
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    };
  } else {
    if (typeof MediaStreamTrackGenerator === "undefined") return { error: "no MediaStreamTrackGenerator" };
    const generator = new MediaStreamTrackGenerator({ kind: "video" });
    const writer = generator.writable.getWriter();
    const video = document.createElement("video");
    video.muted = true;
    video.style.cssText = style;
    video.srcObject = new MediaStream([generator]);
    document.body.append(video);
    video.play().catch(() => {});
    presented = { count: 0 };
    const onFrame = () => {
      presented.count += 1;
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
    draw = (frame) => {
      writer.write(frame.clone());
    };
  }

  const drawTimes = [];
  let refreshes = 0;
  let index = 0;
  let timestamp = 0;
  await new Promise((resolve) => {
    const started = performance.now();
    const tick = () => {
      if (performance.now() - started > seconds * 1000) {
        resolve();
        return;
      }
      refreshes += 1;
      const frame = frames[index % frames.length];
      index += 1;
      const before = performance.now();
      if (pathName === "generator") {
        timestamp += 33333;
        draw(new VideoFrame(frame, { timestamp }));
      } else {
        draw(frame);
      }
      drawTimes.push(performance.now() - before);
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  drawTimes.sort((a, b) => a - b);
  for (const frame of frames) frame.close();
  return {
    shownPerSecond: (presented ? presented.count : refreshes) / seconds,
    refreshesPerSecond: refreshes / seconds,
    drawP50: drawTimes[Math.floor(drawTimes.length / 2)],
  };
}

const { config, frames } = senderPackets(fs.readFileSync(clipPath), 30);
const chunks = frames.slice(0, FRAMES).map((frame, i) => ({
  key: frame.key, ts: i * 33333, data: [...(frame.key ? Buffer.concat([config, frame.data]) : frame.data)],
}));
const codec = `avc1.${config.subarray(5, 8).toString("hex").toUpperCase()}`;
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", headless: true, args: BROWSER_ARGS });
const deadline = setTimeout(() => process.exit(1), 180000);
try {
  console.log(`drawing paths in headless Chromium ${browser.version()}, ${FRAMES} decoded frames, ${seconds} s each`);
  for (const pathName of ["2d", "webgl2", "generator", "2d"]) {
    const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
    const page = await context.newPage();
    // A loopback address is a secure context (WebCodecs); the request never leaves the browser.
    await page.route("http://127.0.0.1:9/", (route) => route.fulfill({ body: "<!doctype html><body></body>", contentType: "text/html" }));
    await page.goto("http://127.0.0.1:9/");
    const result = await page.evaluate(measure, { chunks, codec, pathName, seconds });
    await context.close();
    if (result.error) console.log(`  ${pathName}: ${result.error}`);
    else console.log(`  ${pathName}: ${result.shownPerSecond.toFixed(1)} frames/s shown, ${result.refreshesPerSecond.toFixed(1)} refreshes/s, draw call p50 ${result.drawP50.toFixed(2)} ms`);
  }
} finally {
  clearTimeout(deadline);
  await browser.close();
}
