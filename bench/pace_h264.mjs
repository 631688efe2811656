// Feeds a player the clip over loopback TCP as the sender simulator paces it for the receiver:
// frame n written at the start + n / fps, key frames with the parameter sets in front, and an
// access-unit delimiter after each frame, so that a player's parser can hand the frame on at once
// rather than waiting for the next one to begin. Prints "streaming" as the first frame goes.
//
//   node pace_h264.mjs --clip FILE --port PORT --fps 30 --seconds 20
//
// Bounded: gives up if nothing listens within 20 s; ends after the clip or the seconds.
import fs from "node:fs";
import net from "node:net";
import { senderPackets } from "../tests/e2e/support/h264.mjs";

const ACCESS_UNIT_DELIMITER = Buffer.from([0, 0, 0, 1, 0x09, 0xf0]);
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at < 0 ? fallback : args[at + 1];
};
const fps = Number(option("--fps", "30"));
const port = Number(option("--port"));
const seconds = Number(option("--seconds", "20"));
const stream = senderPackets(fs.readFileSync(option("--clip")), fps);
const frames = stream.frames.slice(0, Math.round(seconds * fps));

function connect(deadline) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.setNoDelay(true);
    socket.once("connect", () => resolve(socket));
    socket.once("error", () => {
      socket.destroy();
      if (Date.now() > deadline) reject(new Error(`nothing listens on port ${port}`));
      else setTimeout(() => connect(deadline).then(resolve, reject), 50);
    });
  });
}

const socket = await connect(Date.now() + 20000);
socket.on("error", () => process.exit(0));  // the player went away
const start = performance.now();
console.log("streaming");
for (const [number, frame] of frames.entries()) {
  const wait = start + (number * 1000) / fps - performance.now();
  if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
  socket.write(Buffer.concat([frame.key ? stream.config : Buffer.alloc(0), frame.data, ACCESS_UNIT_DELIMITER]));
}
socket.end();
