// The sound of an AirPlay device: the hub's sound messages (type 4: rate, channels, 16-bit PCM;
// type 5: the sender's volume in dB) played by Web Audio through the worklet of audio_worklet.js,
// each chunk at the time its sender's timestamp gives. Owns the AudioContext (made when an AirPlay
// session starts, so that its first sound finds it ready; resumed on any click or key, which
// includes the allow click), the volume's gain, the panel's sound cell and the "now playing" view
// shown while sound comes with no picture (music alone). Called by main.js for sound messages and
// statuses.
//
// One clock: the sender stamps picture and sound with its own clock, and the picture is shown as
// it arrives. So each sound chunk is placed at the context time of its timestamp on a map made at
// the stream's first chunk (that chunk's arrival plus JITTER_S), i.e. as late after its arrival
// as the picture of the same instant, give or take the jitter buffer. A chunk that would come too
// late for its place, or one far ahead of it (a new stream, a sender that paused), makes the map
// again: one short gap instead of drifting out of step.
const SOUND_MESSAGE = 4;
const VOLUME_MESSAGE = 5;
const JITTER_S = 0.06;
const LATE_MARGIN_S = 0.005;
const AHEAD_LIMIT_S = 0.5;
// Frames a chunk's start may differ from where the one before ended and still be heard as its
// continuation (the microsecond timestamps round).
const CONTINUITY_FRAMES = 8;
const MUTED_DB = -144;
const CHECK_AFTER_MS = 1500;
const CANNOT_PLAY = "无法播放声音";
// AirPlay's sound is 44.1 kHz; a stream of another rate is resampled.
const EXPECTED_RATE = 44100;
// Sound this long with no picture frame meanwhile is music alone; sound gone as long ends the view.
const ALONE_AFTER_MS = 1000;

const gainOfDb = (db) => (!Number.isFinite(db) || db <= MUTED_DB ? 0 : Math.min(1, 10 ** (db / 20)));

function soundFormatText(rate, channels) {
  const layout = channels === 1 ? "单声道" : channels === 2 ? "立体声" : `${channels} 声道`;
  return `PCM ${(rate / 1000).toFixed(1)} kHz ${layout}`;
}

// Linear interpolation to the context's rate, where the engine would not open one at the sender's.
function resampled(samples, channels, from, to) {
  if (from === to) return samples;
  const frames = samples.length / channels;
  const outFrames = Math.round((frames * to) / from);
  const out = new Float32Array(outFrames * channels);
  for (let i = 0; i < outFrames; i += 1) {
    const position = (i * from) / to;
    const left = Math.min(frames - 1, Math.floor(position));
    const right = Math.min(frames - 1, left + 1);
    const weight = position - left;
    for (let c = 0; c < channels; c += 1) {
      out[i * channels + c] = samples[left * channels + c] * (1 - weight) + samples[right * channels + c] * weight;
    }
  }
  return out;
}

function createAudioPlayer({ toast, report, lastPictureAt }) {
  const cell = $("stat-audio");
  const nowPlaying = $("now-playing");
  let device = "";
  let soundAt = -Infinity;
  let soundSince = Infinity; // the start of the current run of sound
  let context = null;
  let starting = null; // the context's set-up, once begun
  let node = null;
  let gain = null;
  let volumeDb = 0;
  let anchor = null; // { pts (µs), time (context seconds) }
  let nextFrame = null; // where the last chunk ended, in context frames
  let format = "";
  let unplayable = false;
  let resyncs = 0;
  let gaps = 0;

  function say(text) {
    if (cell) setText(cell, text);
  }

  function markUnplayable(why) {
    if (unplayable) return;
    unplayable = true;
    say(CANNOT_PLAY);
    toast(CANNOT_PLAY, false);
    report("sound", `unplayable: ${why}`);
  }

  function markPlayable() {
    if (!unplayable && cell && cell.textContent === format) return;
    unplayable = false;
    say(format || DASH);
  }

  // Chromium (WebView2) lists an "audiooutput" device exactly when the PC has one, and without it
  // plays into a fake output whose clock runs; WebKit lists none either way, so it is asked only
  // where the engine can choose an output (setSinkId).
  async function hasOutputDevice() {
    const chooses = typeof AudioContext === "function" && "setSinkId" in AudioContext.prototype;
    if (!chooses || !navigator.mediaDevices?.enumerateDevices) return true;
    try {
      return (await navigator.mediaDevices.enumerateDevices()).some((d) => d.kind === "audiooutput");
    } catch (_) {
      return true;
    }
  }

  // A context that does not run, whose clock stands, or that has no device to play on, plays nothing.
  function checkRunning() {
    if (!context) return;
    const from = context.currentTime;
    setTimeout(async () => {
      if (!context) return;
      const advanced = context.currentTime - from;
      if (context.state !== "running" || advanced < (CHECK_AFTER_MS / 1000) * 0.5) {
        markUnplayable(`state=${context.state} advanced=${advanced.toFixed(3)}s`);
      } else if (!(await hasOutputDevice())) {
        markUnplayable("no output device");
      } else {
        markPlayable();
      }
    }, CHECK_AFTER_MS);
  }

  async function makeContext(rate) {
    const Context = window.AudioContext || window.webkitAudioContext;
    if (!Context) throw new Error("no Web Audio");
    let made;
    try {
      made = new Context({ sampleRate: rate, latencyHint: "interactive" });
    } catch (_) {
      made = new Context({ latencyHint: "interactive" });
    }
    if (!made.audioWorklet) throw new Error("no AudioWorklet");
    const source = `(${soundWorkletMain.toString()})();`;
    const url = URL.createObjectURL(new Blob([source], { type: "text/javascript" }));
    try {
      await made.audioWorklet.addModule(url);
    } finally {
      URL.revokeObjectURL(url);
    }
    node = new AudioWorkletNode(made, "vistrel-sound", { numberOfInputs: 0, outputChannelCount: [2] });
    node.port.onmessage = (event) => {
      gaps += numberOr(event.data && event.data.silentQuanta, 0);
    };
    gain = made.createGain();
    gain.gain.value = gainOfDb(volumeDb);
    node.connect(gain).connect(made.destination);
    context = made;
    context.addEventListener("statechange", checkRunning);
    if (context.state !== "running") context.resume().catch(() => {});
    report("sound", `context rate=${context.sampleRate} state=${context.state}`);
    checkRunning();
  }

  function ensureContext(rate) {
    if (!starting) {
      starting = makeContext(rate).catch((failure) => {
        context = null;
        markUnplayable(messageOf(failure));
      });
    }
    return context;
  }

  function showNowPlaying() {
    const now = performance.now();
    const alone = now - soundAt < ALONE_AFTER_MS && now - soundSince >= ALONE_AFTER_MS
      && !(now - lastPictureAt() < ALONE_AFTER_MS);
    if (alone) {
      setText($("now-playing-device"), device || "iPad");
      setText($("now-playing-format"), format);
    }
    if (nowPlaying.hidden === alone) nowPlaying.hidden = !alone;
  }
  setInterval(showNowPlaying, ALONE_AFTER_MS / 2);

  function resume() {
    if (context && context.state !== "running") context.resume().then(checkRunning, () => {});
  }
  for (const type of ["click", "keydown", "pointerdown"]) document.addEventListener(type, resume, true);

  function setVolume(db) {
    volumeDb = db;
    if (gain && context) gain.gain.setTargetAtTime(gainOfDb(db), context.currentTime, 0.01);
  }

  // The context frame a chunk stamped `pts` starts at; makes the map again where it must.
  function startFrameOf(pts) {
    const now = context.currentTime;
    let due = anchor ? anchor.time + (pts - anchor.pts) / 1e6 : -Infinity;
    if (due < now + LATE_MARGIN_S || due > now + JITTER_S + AHEAD_LIMIT_S) {
      if (anchor) resyncs += 1;
      anchor = { pts, time: now + JITTER_S };
      nextFrame = null;
      due = anchor.time;
    }
    const frame = Math.round(due * context.sampleRate);
    if (nextFrame !== null && Math.abs(frame - nextFrame) <= CONTINUITY_FRAMES) return nextFrame;
    return frame;
  }

  function playSound(view, pts) {
    const rate = view.getUint32(9);
    const channels = view.getUint8(13);
    if (!rate || !channels) return;
    const text = soundFormatText(rate, channels);
    if (text !== format) {
      format = text;
      if (!unplayable) say(format);
    }
    const now = performance.now();
    if (now - soundAt >= ALONE_AFTER_MS) soundSince = now;
    soundAt = now;
    if (!ensureContext(rate) || !node) return;
    const frames = Math.floor((view.byteLength - 14) / (2 * channels));
    let samples = new Float32Array(frames * channels);
    for (let i = 0; i < samples.length; i += 1) samples[i] = view.getInt16(14 + 2 * i, true) / 32768;
    samples = resampled(samples, channels, rate, context.sampleRate);
    const start = startFrameOf(pts);
    nextFrame = start + samples.length / channels;
    node.port.postMessage({ start, channels, samples }, [samples.buffer]);
  }

  return {
    // A binary hub message of the sound's types; false for any other (the picture's).
    frame(data) {
      if (!(data instanceof ArrayBuffer) || data.byteLength < 9) return false;
      const view = new DataView(data);
      const type = view.getUint8(0);
      if (type !== SOUND_MESSAGE && type !== VOLUME_MESSAGE) return false;
      const pts = Number(view.getBigUint64(1));
      if (type === VOLUME_MESSAGE && data.byteLength >= 13) setVolume(view.getFloat32(9));
      else if (type === SOUND_MESSAGE && data.byteLength > 14) playSound(view, pts);
      return true;
    },
    // A stream's end: what is buffered plays out (at most the jitter buffer), the next stream
    // makes its own map.
    onStatus(status) {
      if (status.state === "streaming") {
        device = String(status.deviceName || "");
        if (status.protocol === "AirPlay") ensureContext(EXPECTED_RATE);
        return;
      }
      soundAt = -Infinity;
      showNowPlaying();
      anchor = null;
      nextFrame = null;
      format = "";
      volumeDb = 0;
      if (gain && context) gain.gain.setTargetAtTime(1, context.currentTime + JITTER_S, 0.01);
      if (!unplayable) say(DASH);
    },
    counts: () => ({ resyncs, gaps, state: context ? context.state : "none" }),
  };
}
