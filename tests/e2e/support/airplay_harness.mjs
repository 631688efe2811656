// The scripted iPad (tests/airplay/airplay_client.py) and the page steps the AirPlay program
// tests share: clips with the benchmark's frame counter, the approval click, the statistics panel.
//   VISTREL_AIRPLAY_CLIENT VISTREL_PLAYFAIR_LIBRARY
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import path from "node:path";
import { REPO, waitFor, waitForText } from "./player_harness.mjs";

// The receiver's address in the tests' namespace (wlan0).
export const ADDRESS = "192.168.1.20";
// With -p 47000 the server serves RTSP on the second port of its range.
export const RTSP_PORT = "47001";
export const FPS = 30;

export class Device {
  // args after HOST PORT: name, model, device id, then the client's options
  constructor(name, deviceId, options = []) {
    this.name = name;
    this.output = "";
    const args = [process.env.VISTREL_AIRPLAY_CLIENT, ADDRESS, RTSP_PORT, name, "iPad13,18", deviceId, "50",
      "--playfair", process.env.VISTREL_PLAYFAIR_LIBRARY, ...options];
    this.child = spawn("python3", args, { stdio: ["ignore", "pipe", "pipe"] });
    for (const stream of [this.child.stdout, this.child.stderr]) {
      stream.setEncoding("utf8");
      stream.on("data", (text) => {
        this.output += text;
      });
    }
    this.exited = new Promise((resolve) => this.child.once("exit", (code) => resolve(code)));
  }

  line(pattern) {
    return this.output.split("\n").find((line) => pattern.test(line));
  }

  waitForLine(pattern, timeoutMs = 20000) {
    return waitFor(() => this.line(pattern), `client line ${pattern} in:\n${this.output}`, timeoutMs);
  }

  // Frames written so far, by the client's own count.
  frames() {
    const counts = [...this.output.matchAll(/^frames (\d+)$/gm)];
    return counts.length ? Number(counts.at(-1)[1]) : 0;
  }

  stop() {
    if (this.child.exitCode === null) this.child.kill("SIGKILL");
    return this.exited;
  }
}

// An Annex-B clip of SIZE ("640x360") whose frames carry their number (bench/playback.mjs).
export function makeClip(size, seconds, out) {
  execFileSync("node", [path.join(REPO, "bench/playback.mjs"), "clip", "--size", size, "--fps", String(FPS),
    "--seconds", String(seconds), "--bitrate", "2M", "--out", out], { stdio: "inherit" });
}

export async function allowOnPage(page, protocol, name) {
  await page.locator("#approval-overlay").waitFor({ state: "visible", timeout: 20000 });
  const detail = await page.textContent("#approval-detail");
  assert.match(detail, new RegExp(`设备：${name}.*连接方式：${protocol}`), detail);
  await page.getByRole("button", { name: "允许投屏" }).click();
}

// The statistics the page shows once figures for this size have come.
export async function shownStats(page, width, height) {
  await waitForText(page, "#stat-resolution", `${width} × ${height}`, 20000);
  return {
    protocol: await page.textContent("#stat-protocol"),
    fps: Number.parseFloat(await page.textContent("#stat-fps")),
    decoder: await page.textContent("#stat-decoder"),
    drops: await page.textContent("#stat-drops"),
  };
}
