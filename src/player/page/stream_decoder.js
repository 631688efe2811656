// The stream decoder: the hub's frame messages in, decoded frames out to the picture sink. Owns
// the VideoDecoder, its configuration from the stream's parameter sets (hardware first; software
// with the same frames after a refusal), the wait for a key frame and the sender's key-frame
// requests, and the engine's warm-up at load. Called by picture.js on the main thread or by the
// picture worker, which give it the sink, the stream's state, report and toast.
const FRAME_PREFIX_BYTES = 9;
const PACKET_CONFIG = 1;
const PACKET_KEY_FRAME = 2;
const MAX_QUEUED_FRAMES = 3;
const WARMUP_QUEUED_FRAMES = 60;
// While delta frames wait for a key frame, the sender is asked again after this long.
const KEY_FRAME_RETRY_MS = 1000;
// Chunks kept while a hardware configuration is unproven, so a refusal can replay them in software.
const TRIAL_CHUNK_LIMIT = 120;
// A probe decoder decodes this once at load, only to warm up the engine, and is closed again. A
// black 1920x1080 key frame, H.264 Main: ffmpeg -f lavfi -i color=black:s=1920x1080 -frames:v 1
// -c:v libx264 -profile:v main, its SEI left out.
const WARMUP_KEY_FRAME = "AAAAAWdNQCjsoDwBE/LgIgAAAwACAAADAHgeMGMsAAAAAWjvj8gAAAFliIQAJ//54FJvm0Q3yjn+9dTomo0bEOHufmUxDwQZQAAAAwAAAwAAAwAAAwAAAwB/jGeEHRr9MkrqAAADAAADAAA6AAADABtAAAATkAAAEoAAAA7gAAAQgAAAFkAAACOAAAAvgAAAXgAAAwCIAAADARAAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAABbx";
const WARMUP_PROBE_MS = 1000;
// The probe's picture is drawn on the stream's canvas, under the welcome screen, at this many
// display refreshes.
const WARMUP_REFRESHES = 30;

// "avc1." + profile, constraint flags and level of the first sequence parameter set.
function codecFromAnnexB(bytes) {
  for (let i = 0; i + 7 < bytes.length; i += 1) {
    let start = -1;
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 0 && bytes[i + 3] === 1) start = i + 4;
    else if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1) start = i + 3;
    if (start < 0 || (bytes[start] & 0x1f) !== 7 || start + 3 >= bytes.length) continue;
    const hex = [1, 2, 3].map((k) => bytes[start + k].toString(16).padStart(2, "0")).join("");
    return `avc1.${hex.toUpperCase()}`;
  }
  return null;
}

function createStreamDecoder({ sink, state, report, toast }) {
  let decoder = null;
  // The configuration on trial: hardware was asked for and no frame has come out yet.
  let trial = null;
  const hardwareRefused = new Set();
  let gotKeyFrame = false;
  // When the sender was last asked for a key frame in the current wait; null when not waiting.
  let keyFrameAskedAt = null;
  let lastFrameAt = -Infinity;

  //  offset 0: packet type (u8)  1..8: pts in microseconds (u64, big-endian)  9..: Annex-B payload
  function onFrameMessage(data) {
    if (!(data instanceof ArrayBuffer) || data.byteLength <= FRAME_PREFIX_BYTES || !decoder) return;
    lastFrameAt = performance.now();
    const view = new DataView(data);
    const type = view.getUint8(0);
    const timestamp = Number(view.getBigUint64(1));
    const payload = new Uint8Array(data, FRAME_PREFIX_BYTES);

    if (type === PACKET_CONFIG) {
      const codec = codecFromAnnexB(payload);
      if (codec) configureDecoder(codec);
      else toast("无法识别平板的视频编码参数", true);
      return;
    }
    const isKey = type === PACKET_KEY_FRAME;
    if (decoder.state !== "configured" && isKey) configureDecoder(codecFromAnnexB(payload));
    if (decoder.state !== "configured") return;

    state.counts().received += 1;
    if (!gotKeyFrame && !isKey) {
      dropFrame();
      return;
    }
    if (isKey) {
      gotKeyFrame = true;
      keyFrameAskedAt = null;
    }
    if (!isKey && decoder.decodeQueueSize > (state.warm() ? MAX_QUEUED_FRAMES : WARMUP_QUEUED_FRAMES)) {
      loseFrame();
      return;
    }
    try {
      decodeChunk(new EncodedVideoChunk({ type: isKey ? "key" : "delta", timestamp, data: payload }));
    } catch (failure) {
      loseFrame();
      toast(`视频帧处理失败：${messageOf(failure)}`, true);
    }
  }

  // A frame that never reached the decoder: the delta frames after it refer to it and would decode
  // into a corrupted picture, so they wait for the next key frame.
  function loseFrame() {
    gotKeyFrame = false;
    dropFrame();
  }

  // Every drop makes sure the sender has been asked for the key frame that ends the wait, rather
  // than leaving the picture frozen until its next one.
  function dropFrame() {
    state.dropped();
    const now = performance.now();
    if (keyFrameAskedAt !== null && now - keyFrameAskedAt < KEY_FRAME_RETRY_MS) return;
    keyFrameAskedAt = now;
    report("key-frame-request", "");
  }

  function decodeChunk(chunk) {
    decoder.decode(chunk);
    if (!trial) return;
    trial.chunks.push(chunk);
    if (trial.chunks.length > TRIAL_CHUNK_LIMIT) trial = null;
  }

  function applyConfiguration(codec, acceleration) {
    decoder.configure({ codec, optimizeForLatency: true, hardwareAcceleration: acceleration });
    state.configured();
    trial = acceleration === "prefer-hardware" ? { codec, chunks: [] } : null;
  }

  function configureDecoder(codec) {
    if (!decoder || !codec) return;
    if (decoder.state === "configured") decoder.reset();
    trial = null;
    try {
      applyConfiguration(codec, hardwareRefused.has(codec) ? "no-preference" : "prefer-hardware");
    } catch (failure) {
      toast(`视频解码器配置失败：${messageOf(failure)}`, true);
      return;
    }
    gotKeyFrame = false;
    report("decoder-configured", codec);
  }

  function createDecoder() {
    if (typeof VideoDecoder === "undefined") {
      toast("当前系统无法启用视频解码，请更新 Microsoft Edge WebView2 Runtime", true);
      return null;
    }
    const created = new VideoDecoder({
      output: (frame) => onDecodedFrame(created, frame),
      error: (failure) => onDecoderError(created, failure),
    });
    return created;
  }

  // Decoder output goes straight to the sink, which shows the frames at the display's refreshes.
  // A frame it has to close unshown was decoded fine: it counts as unshown, not as dropped, since
  // the host cuts the bitrate on drops and a lower bitrate would not make painting any faster.
  function onDecodedFrame(source, frame) {
    if (source !== decoder) {
      frame.close();
      return;
    }
    trial = null;
    if (source.decodeQueueSize <= MAX_QUEUED_FRAMES) state.caughtUp();
    sink.draw(frame);
  }

  function onDecoderError(failed, failure) {
    if (failed !== decoder) return;
    const refusedTrial = trial;
    trial = null;
    try {
      failed.close();
    } catch (_) {
      // a failed decoder is usually closed already
    }
    decoder = createDecoder();
    if (refusedTrial) {
      fallBackToSoftware(refusedTrial);
      return;
    }
    gotKeyFrame = false;
    toast(`视频解码正在恢复：${messageOf(failure)}`, true);
  }

  // Hardware was refused before any frame came out: configure the fresh decoder without the
  // hardware preference and hand it the frames the refused one swallowed, so no key frame is lost.
  function fallBackToSoftware(refusedTrial) {
    hardwareRefused.add(refusedTrial.codec);
    try {
      applyConfiguration(refusedTrial.codec, "no-preference");
    } catch (failure) {
      gotKeyFrame = false;
      toast(`视频解码器配置失败：${messageOf(failure)}`, true);
      return;
    }
    report("decoder-configured", refusedTrial.codec);
    for (const chunk of refusedTrial.chunks) {
      try {
        decoder.decode(chunk);
      } catch (_) {
        state.counts().dropped += 1;
      }
    }
  }

  function resetDecoder() {
    trial = null;
    if (!decoder || decoder.state !== "configured") return;
    try {
      decoder.reset();
    } catch (_) {
      // the next key frame configures it again
    }
  }

  // An engine's first decoder configuration loads its media framework: in WebKitGTK on a machine
  // without a GPU it held the page for 170 ms, at the start of the first cast. Its first draws and
  // paints of a canvas at 1080p are slow too: the first 1080p cast after the program started drew
  // 26-40 ms a frame through its first 1-2 s and lost a run of frames. A probe decoder decodes a
  // key frame at load, and the sink draws it for a while, so that these costs come while nothing
  // is shown.
  function warmUpEngine() {
    if (typeof VideoDecoder === "undefined") return;
    try {
      let pictureTaken = false;
      const warmUpSink = (frame) => {
        if (pictureTaken) frame.close();
        else sink.warmUp(frame, WARMUP_REFRESHES);
        pictureTaken = true;
      };
      const probe = new VideoDecoder({ output: warmUpSink, error: () => {} });
      const keyFrame = Uint8Array.from(atob(WARMUP_KEY_FRAME), (c) => c.charCodeAt(0));
      probe.configure({ codec: codecFromAnnexB(keyFrame), optimizeForLatency: true, hardwareAcceleration: "prefer-hardware" });
      probe.decode(new EncodedVideoChunk({ type: "key", timestamp: 0, data: keyFrame }));
      setTimeout(() => {
        if (probe.state !== "closed") probe.close();
      }, WARMUP_PROBE_MS);
    } catch (_) {
      // the stream's own configuration shows any failure
    }
  }

  decoder = createDecoder();
  return {
    frame: onFrameMessage,
    // A new size: the frames of the old one are of no use, and the next key frame configures.
    restart() {
      gotKeyFrame = false;
      state.newStream();
      resetDecoder();
    },
    // No stream is shown; the decoder keeps its configuration.
    stop() {
      gotKeyFrame = false;
      state.newStream();
    },
    queue: () => (decoder ? decoder.decodeQueueSize : 0),
    lastFrameAt: () => lastFrameAt,
    state: () => (decoder ? decoder.state : "missing"),
    warmUpEngine,
  };
}
