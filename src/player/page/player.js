"use strict";

// The player page: talks to the hub over the loopback WebSocket, decodes the Android stream with
// WebCodecs, and calls the host through window.vistrelHost.
// Every text that comes from the hub, a sender or the host goes in with textContent, never as markup.
(() => {
  const HUB_URL = "ws://127.0.0.1:45882";
  // The first segment of the page's address is the secret the program made at its start; the hub
  // asks for it as well, so that no other program on this PC can join as a page.
  const PAGE_KEY = location.pathname.split("/")[1] || "";
  const RECONNECT_DELAY_MS = 1000;
  const STATS_PERIOD_MS = 2000;
  const TOAST_MS = 4200;
  const REVEAL_MS = 30000;
  const FRAME_PREFIX_BYTES = 9;
  const PACKET_CONFIG = 1;
  const PACKET_KEY_FRAME = 2;
  const MAX_QUEUED_FRAMES = 3;
  // Until its first picture a decoder is slow (the engine builds its pipeline): for this long after
  // its configuration, or until it has caught up, frames wait for it rather than being dropped (up
  // to WARMUP_QUEUED_FRAMES), and the frames it then puts out all get shown.
  const WARMUP_MS = 1000;
  const WARMUP_QUEUED_FRAMES = 60;
  // Decoded frames wait for a display refresh and are shown oldest first, so two frames that come
  // out within one refresh are both shown. A frame that has waited longer than STALE_FRAME_MS (a
  // frame's time at 30 frames/s, and a little) gives way to a newer one, and at most
  // MAX_PENDING_FRAMES wait, so delay cannot build up on a machine that cannot keep up: at 70 ms,
  // a loaded machine showed frames 70 to 120 ms later than with the newest frame alone.
  const STALE_FRAME_MS = 40;
  const MAX_PENDING_FRAMES = 4;
  const FIRST_FRAME_HOLD_REFRESHES = 2;
  // While delta frames wait for a key frame, the sender is asked again after this long.
  const KEY_FRAME_RETRY_MS = 1000;
  // A probe decoder decodes this once at load, only to warm up the engine, and is closed again. A
  // black 1920x1080 key frame, H.264 Main: ffmpeg -f lavfi -i color=black:s=1920x1080 -frames:v 1
  // -c:v libx264 -profile:v main, its SEI left out.
  const WARMUP_KEY_FRAME = "AAAAAWdNQCjsoDwBE/LgIgAAAwACAAADAHgeMGMsAAAAAWjvj8gAAAFliIQAJ//54FJvm0Q3yjn+9dTomo0bEOHufmUxDwQZQAAAAwAAAwAAAwAAAwAAAwB/jGeEHRr9MkrqAAADAAADAAA6AAADABtAAAATkAAAEoAAAA7gAAAQgAAAFkAAACOAAAAvgAAAXgAAAwCIAAADARAAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAAAMAABbx";
  const WARMUP_PROBE_MS = 1000;
  // The probe's picture is drawn on the stream's canvas, under the welcome screen, at this many
  // display refreshes.
  const WARMUP_REFRESHES = 30;
  // Chunks kept while a hardware configuration is unproven, so a refusal can replay them in software.
  const TRIAL_CHUNK_LIMIT = 120;
  const DEFAULT_APPROVAL_SECONDS = 30;
  // An AirPlay stream with no frame message for this long is shown by the AirPlay server itself.
  const PAGE_STREAM_GAP_MS = 3000;
  const APPROVAL_SEPARATOR = "\u3000\u00b7\u3000";
  const MASK = "\u2022".repeat(8);
  const DASH = "—";

  const $ = (id) => document.getElementById(id);
  const canvas = $("video");
  const welcome = $("welcome");
  const title = $("title");
  const detail = $("detail");
  const toolbar = $("toolbar");
  const statsLabel = $("stats");
  const statsToggle = $("stats-toggle");
  const statsPanel = $("stats-panel");
  const statCells = {
    protocol: $("stat-protocol"),
    resolution: $("stat-resolution"),
    fps: $("stat-fps"),
    bitrate: $("stat-bitrate"),
    drops: $("stat-drops"),
    unshown: $("stat-unshown"),
    latency: $("stat-latency"),
    decoder: $("stat-decoder"),
  };
  const toast = $("toast");
  const approvalOverlay = $("approval-overlay");
  const approvalDetail = $("approval-detail");
  const approvalCountdown = $("approval-countdown");
  const approvalWaiting = $("approval-waiting");
  const allowButton = $("allow-connection");
  const denyButton = $("deny-connection");
  const qualitySelects = [...document.querySelectorAll(".quality-select")];
  const networkButtons = [...document.querySelectorAll(".network-status-button")];
  const nameInput = $("receiver-name");
  const saveNameButton = $("save-name");
  const minimizeToTray = $("minimize-to-tray");
  const startWithWindows = $("start-with-windows");
  const notificationSound = $("notification-sound");
  const savePreferencesButton = $("save-preferences");
  const selfCheckButton = $("self-check");
  const selfCheckOverlay = $("self-check-overlay");
  const selfCheckTitle = $("self-check-title");
  const selfCheckResults = $("self-check-results");
  const networkOverlay = $("network-overlay");
  const networkSummary = $("network-summary");
  const networkFields = {
    type: $("network-type"),
    name: $("network-name"),
    interface: $("network-interface"),
    ip: $("network-ip"),
  };
  const wifiSecretRows = [...document.querySelectorAll(".wifi-secret-row")];
  const hotspotSummary = $("hotspot-summary");
  const hotspotFields = {
    state: $("hotspot-state"),
    ssid: $("hotspot-ssid"),
    clients: $("hotspot-clients"),
  };
  const toggleHotspotButton = $("toggle-hotspot");

  let ws = null;
  let decoder = null;
  // The configuration on trial: hardware was asked for and no frame has come out yet.
  let trial = null;
  const hardwareRefused = new Set();
  let gotKeyFrame = false;
  // The decoder has put out a frame since its configuration with its queue caught up.
  let caughtUp = false;
  // performance.now() at which the decoder's warm-up ends, caught up or not.
  let warmupEndsAt = 0;
  // The frames decoded while warming up have all been shown.
  let backlogShown = true;
  // When the sender was last asked for a key frame in the current wait; null when not waiting.
  let keyFrameAskedAt = null;
  // The 2-second cycle's counts: frames that reached a configured decoder; those never decoded
  // (waiting for a key frame, queue full, refused), and of those the ones lost before the
  // decoder was warm; those shown (drawn at a display refresh); those decoded but never shown.
  let received = 0;
  let dropped = 0;
  let warmupDropped = 0;
  let rendered = 0;
  let unshown = 0;
  let lastStatus = null;
  let serverStats = {};
  let localStats = { fps: 0, dropped: 0, received: 0, queue: 0, unshown: 0 };
  let lastFrameMessageAt = -Infinity;
  let firstFrameDrawn = false;
  // Size of the stream being shown, to tell a turned screen from the start of a session.
  let shownSize = null;
  let toastTimer = null;
  let approvalToken = "";
  let approvalTimer = null;
  let approvalRemaining = 0;
  let settingsRequested = false;
  let hotspotRenderedActive = false;

  // ---- shared helpers ----

  // A failure as the page shows it: "Name: message" for errors, the value itself otherwise.
  const textForm = (failure) => String(failure);
  const messageOf = (failure) => (failure && failure.message !== undefined ? String(failure.message) : String(failure));
  const orDash = (value) => (value === undefined || value === null || value === "" ? DASH : String(value));
  const numberOr = (value, fallback) => (typeof value === "number" && Number.isFinite(value) ? value : fallback);

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function callHost(method, ...args) {
    const host = window.vistrelHost;
    if (!host || typeof host[method] !== "function") return Promise.reject(new Error("窗口接口尚未就绪"));
    try {
      return Promise.resolve(host[method](...args));
    } catch (failure) {
      return Promise.reject(failure);
    }
  }

  // An answer with ok other than true is a failure named Error, carrying its own message or `fallback`.
  function requireOk(answer, fallback) {
    if (!answer || answer.ok !== true) throw new Error((answer && answer.error) || fallback);
    return answer;
  }

  // Calls a settings method and reports its outcome with toasts.
  async function settingsAction(method, args, failureText, onSuccess) {
    let answer;
    try {
      answer = await callHost(method, ...args);
    } catch (failure) {
      showToast(`${failureText}：${textForm(failure)}`, true);
      return;
    }
    if (answer && answer.ok === true) onSuccess(answer);
    else showToast((answer && answer.error) || failureText, true);
  }

  function report(event, eventDetail) {
    if (!ws || ws.readyState !== WebSocket.OPEN) return;
    try {
      ws.send(JSON.stringify({ event, detail: eventDetail ?? "" }));
    } catch (_) {
      // nothing is queued: a report that cannot go now is lost
    }
  }

  function showToast(text, isError) {
    if (isError) report("error", text);
    toast.textContent = text;
    toast.classList.toggle("error", Boolean(isError));
    toast.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      toast.hidden = true;
    }, TOAST_MS);
  }

  // ---- hub connection ----

  function openDetail() {
    const hasDecoder = typeof VideoDecoder !== "undefined";
    return `VideoDecoder=${hasDecoder}; secure=${window.isSecureContext}; decoder=${decoder ? decoder.state : "missing"}`;
  }

  function connect() {
    let socket;
    try {
      socket = new WebSocket(`${HUB_URL}/${PAGE_KEY}`);
    } catch (_) {
      setTimeout(connect, RECONNECT_DELAY_MS);
      return;
    }
    socket.binaryType = "arraybuffer";
    socket.addEventListener("open", () => report("websocket-open", openDetail()));
    socket.addEventListener("error", () => socket.close());
    socket.addEventListener("close", () => {
      if (ws === socket) ws = null;
      setTimeout(connect, RECONNECT_DELAY_MS);
    });
    socket.addEventListener("message", (message) => {
      if (typeof message.data === "string") onTextMessage(message.data);
      else onFrameMessage(message.data);
    });
    ws = socket;
  }

  function onTextMessage(text) {
    try {
      const message = JSON.parse(text);
      if (!message || typeof message !== "object") return;
      if (message.kind === "status") applyStatus(message);
      else if (message.kind === "stream-stats") {
        Object.assign(serverStats, message);
        renderStats();
      } else if (message.kind === "approval-request") showApproval(message);
      else if (message.kind === "approval-cleared") clearApproval();
      else if (message.kind === "approval-queue") renderWaiting(message.waiting);
    } catch (_) {
      // a message the page cannot read or act on changes nothing
    }
  }

  // ---- video ----

  //  offset 0: packet type (u8)  1..8: pts in microseconds (u64, big-endian)  9..: Annex-B payload
  function onFrameMessage(data) {
    if (!(data instanceof ArrayBuffer) || data.byteLength <= FRAME_PREFIX_BYTES || !decoder) return;
    lastFrameMessageAt = performance.now();
    const view = new DataView(data);
    const type = view.getUint8(0);
    const timestamp = Number(view.getBigUint64(1));
    const payload = new Uint8Array(data, FRAME_PREFIX_BYTES);

    if (type === PACKET_CONFIG) {
      const codec = codecFromAnnexB(payload);
      if (codec) configureDecoder(codec);
      else showToast("无法识别平板的视频编码参数", true);
      return;
    }
    const isKey = type === PACKET_KEY_FRAME;
    if (decoder.state !== "configured" && isKey) configureDecoder(codecFromAnnexB(payload));
    if (decoder.state !== "configured") return;

    received += 1;
    if (!gotKeyFrame && !isKey) {
      dropFrame();
      return;
    }
    if (isKey) {
      gotKeyFrame = true;
      keyFrameAskedAt = null;
    }
    if (!isKey && decoder.decodeQueueSize > (decoderWarm() ? MAX_QUEUED_FRAMES : WARMUP_QUEUED_FRAMES)) {
      loseFrame();
      return;
    }
    try {
      decodeChunk(new EncodedVideoChunk({ type: isKey ? "key" : "delta", timestamp, data: payload }));
    } catch (failure) {
      loseFrame();
      showToast(`视频帧处理失败：${messageOf(failure)}`, true);
    }
  }

  // A frame that never reached the decoder: the delta frames after it refer to it and would decode
  // into a corrupted picture, so they wait for the next key frame.
  function loseFrame() {
    gotKeyFrame = false;
    dropFrame();
  }

  // Drops before the decoder is warm are the page's own start, not the network's: the host's
  // bitrate control leaves them out. Every drop makes sure the sender has been asked for the key
  // frame that ends the wait, rather than leaving the picture frozen until its next one.
  function dropFrame() {
    dropped += 1;
    if (!decoderWarm()) warmupDropped += 1;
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

  function applyConfiguration(codec, acceleration) {
    decoder.configure({ codec, optimizeForLatency: true, hardwareAcceleration: acceleration });
    caughtUp = false;
    warmupEndsAt = performance.now() + WARMUP_MS;
    backlogShown = false;
    trial = acceleration === "prefer-hardware" ? { codec, chunks: [] } : null;
  }

  function configureDecoder(codec) {
    if (!decoder || !codec) return;
    if (decoder.state === "configured") decoder.reset();
    trial = null;
    try {
      applyConfiguration(codec, hardwareRefused.has(codec) ? "no-preference" : "prefer-hardware");
    } catch (failure) {
      showToast(`视频解码器配置失败：${messageOf(failure)}`, true);
      return;
    }
    gotKeyFrame = false;
    report("decoder-configured", codec);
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

  function createDecoder() {
    if (typeof VideoDecoder === "undefined") {
      showToast("当前系统无法启用视频解码，请更新 Microsoft Edge WebView2 Runtime", true);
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
    if (source.decodeQueueSize <= MAX_QUEUED_FRAMES) caughtUp = true;
    sink.take(frame);
  }

  const decoderWarm = () => caughtUp || performance.now() >= warmupEndsAt;
  // Bounded, so that a machine that cannot drain the warm-up's frames does not keep their delay.
  const showingWarmupBacklog = () => !backlogShown && performance.now() < warmupEndsAt + WARMUP_MS;

  // Counts a frame that reached the screen, and reports the first of each stream.
  function onFrameShown(width, height) {
    rendered += 1;
    if (firstFrameDrawn) return;
    firstFrameDrawn = true;
    report("first-frame-rendered", `${width}x${height}`);
  }

  // The 2D canvas: one decoded frame drawn per display refresh, oldest first. The display refreshes
  // faster than senders send, so a backlog left by a short stall is shown in full and drains
  // within a few refreshes. A frame that finds nothing waiting is drawn as it comes: the next
  // refresh then only paints it (a 1080p draw takes several milliseconds without a GPU). A stream's
  // first frame repaints the whole window, which can take longer than a refresh without a GPU: it
  // holds the canvas for two, or the frame after it would be drawn over it before it is seen.
  function canvasSink() {
    const context = canvas.getContext("2d", { alpha: false });
    const pending = [];
    let drawBooked = false;
    let firstOfStream = true;
    let warmUpFrame = null;

    // Runs `then` at the refresh that may draw again after a frame drawn now.
    function holdCanvas(then) {
      const refreshes = firstOfStream ? FIRST_FRAME_HOLD_REFRESHES : 1;
      firstOfStream = false;
      drawBooked = true;
      const wait = (left) => requestAnimationFrame(left > 1 ? () => wait(left - 1) : then);
      wait(refreshes);
    }

    function bookDraw() {
      if (drawBooked || pending.length === 0) return;
      drawBooked = true;
      requestAnimationFrame(drawOldestFrame);
    }

    function closeUnshown(count) {
      for (const { frame } of pending.splice(0, count)) frame.close();
      unshown += count;
    }

    function drawOldestFrame() {
      drawBooked = false;
      if (!showingWarmupBacklog()) {
        const now = performance.now();
        let stale = 0;
        while (stale < pending.length - 1 && now - pending[stale].at > STALE_FRAME_MS) stale += 1;
        closeUnshown(stale);
      }
      const frame = pending.shift()?.frame;
      if (!frame) return;
      drawFrame(frame);
      // Till the refresh that may draw again a frame that comes waits, not to be drawn over this
      // one before it is on the screen.
      holdCanvas(drawOldestFrame);
    }

    // The refresh after a frame drawn as it came paints that frame: a waiting one goes to the next.
    function afterDrawnAsItCame() {
      drawBooked = false;
      bookDraw();
    }

    function drawFrame(frame) {
      try {
        if (canvas.width !== frame.displayWidth || canvas.height !== frame.displayHeight) {
          canvas.width = frame.displayWidth;
          canvas.height = frame.displayHeight;
          layout();
        }
        context.drawImage(frame, 0, 0, canvas.width, canvas.height);
      } finally {
        frame.close();
      }
      // The frames that wait behind a stream's first paint are its start: all of them are shown.
      if (pending.length === 0 && decoderWarm() && !firstOfStream) backlogShown = true;
      onFrameShown(canvas.width, canvas.height);
    }

    // Shows the whole frame, as large as the window allows, with bars where the ratios differ.
    function layout() {
      if (!canvas.width || !canvas.height) return;
      const windowWidth = window.innerWidth;
      const windowHeight = window.innerHeight;
      const videoRatio = canvas.width / canvas.height;
      if (windowWidth / windowHeight > videoRatio) {
        canvas.style.height = `${windowHeight}px`;
        canvas.style.width = `${windowHeight * videoRatio}px`;
      } else {
        canvas.style.width = `${windowWidth}px`;
        canvas.style.height = `${windowWidth / videoRatio}px`;
      }
    }

    // Draws the engine's warm-up picture at each refresh while no stream is shown, then empties the
    // canvas as it was at load.
    function warmUp(frame, refreshes) {
      warmUpFrame = frame;
      const drawAgain = (left) => {
        if (warmUpFrame !== frame) return;
        if (left === 0) {
          endWarmUp();
          canvas.width = 0;
          canvas.height = 0;
          return;
        }
        if (canvas.width !== frame.displayWidth || canvas.height !== frame.displayHeight) {
          canvas.width = frame.displayWidth;
          canvas.height = frame.displayHeight;
        }
        context.drawImage(frame, 0, 0);
        requestAnimationFrame(() => drawAgain(left - 1));
      };
      drawAgain(refreshes);
    }

    function endWarmUp() {
      warmUpFrame?.close();
      warmUpFrame = null;
    }

    // Frames of a stream that is no longer shown are never drawn. The waiting screen's statuses
    // leave the warm-up to go on.
    function clear() {
      for (const { frame } of pending.splice(0)) frame.close();
      context.clearRect(0, 0, canvas.width, canvas.height);
      firstOfStream = true;
    }

    window.addEventListener("resize", layout);
    return {
      take(frame) {
        endWarmUp();
        if (pending.length === 0 && !drawBooked && !showingWarmupBacklog()) {
          drawFrame(frame);
          holdCanvas(afterDrawnAsItCame);
          return;
        }
        pending.push({ frame, at: performance.now() });
        const limit = showingWarmupBacklog() ? WARMUP_QUEUED_FRAMES : MAX_PENDING_FRAMES;
        if (pending.length > limit) closeUnshown(pending.length - limit);
        bookDraw();
      },
      clear,
      resize(width, height) {
        endWarmUp();
        clear();
        canvas.width = width;
        canvas.height = height;
        layout();
      },
      warmUp,
    };
  }

  // Engines with a generator track: frames go to a <video>, which presents them off the main thread
  // (a 1080p canvas draw can take longer than a frame's time on a machine without a GPU). One write
  // in flight at a time; a frame decoded meanwhile waits, and a newer one closes it.
  function trackSink() {
    const video = document.createElement("video");
    video.id = "video-track";
    video.muted = true;
    video.autoplay = true;
    video.playsInline = true;
    video.disablePictureInPicture = true;
    video.classList.add("blank");
    canvas.replaceWith(video);
    const generator = new MediaStreamTrackGenerator({ kind: "video" });
    const writer = generator.writable.getWriter();
    let writing = false;
    let waitingFrame = null;
    let presentedFrames = 0;

    function write(frame) {
      writing = true;
      writer.write(frame).then(
        () => afterWrite(frame),
        (failure) => {
          afterWrite(frame);
          showToast(`视频帧处理失败：${messageOf(failure)}`, true);
        },
      );
    }

    function afterWrite(frame) {
      frame.close();  // the track holds its own reference
      writing = false;
      if (!waitingFrame) return;
      const next = waitingFrame;
      waitingFrame = null;
      write(next);
    }

    function onPresented(_now, metadata) {
      const shown = metadata.presentedFrames - presentedFrames;
      presentedFrames = metadata.presentedFrames;
      if (!video.classList.contains("blank")) {
        for (let i = 0; i < shown; i += 1) onFrameShown(metadata.width, metadata.height);
      }
      video.requestVideoFrameCallback(onPresented);
    }

    // What is on the video stays until a newer frame replaces it: hide it until then.
    function clear() {
      if (waitingFrame) waitingFrame.close();
      waitingFrame = null;
      video.classList.add("blank");
    }

    // Attached once the page has loaded, since a media element without data holds up the load
    // event; not at the first frame, since the first stream's first frames then went by unshown
    // while the video's player was made.
    const attach = () => {
      if (!video.srcObject) video.srcObject = new MediaStream([generator]);
    };
    if (document.readyState === "complete") attach();
    else window.addEventListener("load", attach, { once: true });

    video.requestVideoFrameCallback(onPresented);
    return {
      take(frame) {
        attach();
        video.classList.remove("blank");
        if (!writing) write(frame);
        else {
          if (waitingFrame) {
            waitingFrame.close();
            unshown += 1;
          }
          waitingFrame = frame;
        }
      },
      clear,
      resize: clear,
      // Presented off the main thread: nothing to warm up on the page.
      warmUp: (frame) => frame.close(),
    };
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
    showToast(`视频解码正在恢复：${messageOf(failure)}`, true);
  }

  // Hardware was refused before any frame came out: configure the fresh decoder without the
  // hardware preference and hand it the frames the refused one swallowed, so no key frame is lost.
  function fallBackToSoftware(refusedTrial) {
    hardwareRefused.add(refusedTrial.codec);
    try {
      applyConfiguration(refusedTrial.codec, "no-preference");
    } catch (failure) {
      gotKeyFrame = false;
      showToast(`视频解码器配置失败：${messageOf(failure)}`, true);
      return;
    }
    report("decoder-configured", refusedTrial.codec);
    for (const chunk of refusedTrial.chunks) {
      try {
        decoder.decode(chunk);
      } catch (_) {
        dropped += 1;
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

  const isPortrait = (size) => size.height > size.width;

  function applyStatus(status) {
    const width = numberOr(status.width, 0);
    const height = numberOr(status.height, 0);
    const streaming = status.state === "streaming";
    const sizeChanged =
      lastStatus !== null &&
      streaming &&
      width > 0 &&
      height > 0 &&
      (width !== numberOr(lastStatus.width, 0) || height !== numberOr(lastStatus.height, 0));
    lastStatus = status;
    title.textContent = status.title || "Tavrin";
    detail.textContent = status.detail || "";
    welcome.hidden = streaming;
    toolbar.hidden = !streaming;
    document.body.classList.toggle("streaming", streaming);

    if (streaming) {
      Object.assign(serverStats, status);
      if (sizeChanged) {
        gotKeyFrame = false;
        firstFrameDrawn = false;
        resetDecoder();
        sink.resize(width, height);
        if (shownSize && isPortrait(shownSize) !== isPortrait({ width, height })) {
          showToast(`屏幕方向已改变：${width}×${height}`);
        }
      }
      if (width > 0 && height > 0) shownSize = { width, height };
      statsLabel.textContent = `${width}×${height} · ${numberOr(status.fps, 0)} fps`;
    } else {
      serverStats = {};
      statsPanel.hidden = true;
      gotKeyFrame = false;
      firstFrameDrawn = false;
      shownSize = null;
      sink.clear();
    }
    if (status.quality) setQualityControls(status.quality);
  }

  // Text the panel already shows is left alone: rewriting it would lay the page out again over
  // the video, at every cycle, for nothing.
  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  function formatBitrate(value) {
    if (typeof value !== "number" || !Number.isFinite(value) || value === 0) return DASH;
    if (value >= 1000000) return `${(value / 1000000).toFixed(2)} Mbps`;
    return `${Math.round(value / 1000)} Kbps`;
  }

  function renderStats() {
    const status = lastStatus || {};
    const width = numberOr(serverStats.width, 0) || numberOr(status.width, 0);
    const height = numberOr(serverStats.height, 0) || numberOr(status.height, 0);
    const protocol = serverStats.protocol || status.protocol || DASH;
    const latency = numberOr(serverStats.latencyMs, -1);
    // Frames the page does not decode have only the server's own figures.
    const shownByServer = protocol === "AirPlay" && !(performance.now() - lastFrameMessageAt < PAGE_STREAM_GAP_MS);
    const fps = shownByServer ? numberOr(serverStats.fps, 0) : localStats.fps;
    const bitrate = formatBitrate(serverStats.bitrate);

    setText(statCells.protocol, protocol);
    setText(statCells.resolution, width && height ? `${width} × ${height}` : DASH);
    setText(statCells.fps, `${fps.toFixed(1)} fps`);
    setText(statCells.bitrate, bitrate);
    setText(statCells.drops, shownByServer ? DASH : `${localStats.dropped} / ${localStats.queue}`);
    setText(statCells.unshown, shownByServer ? DASH : String(localStats.unshown));
    setText(statCells.latency, latency < 0 ? DASH : `${latency.toFixed(1)} ms`);
    setText(statCells.decoder, serverStats.decoder || status.decoder || DASH);
    if (status.state === "streaming") {
      setText(statsLabel, `${protocol} · ${width}×${height} · ${fps.toFixed(1)} fps · ${bitrate}`);
    }
  }

  function statsCycle() {
    if (received > 0) {
      const queue = decoder ? decoder.decodeQueueSize : 0;
      report("player-stats", { received, dropped, rendered, queue, warmupDropped, unshown });
      localStats = { fps: rendered / 2, dropped, received, queue, unshown };
      renderStats();
    }
    received = 0;
    dropped = 0;
    warmupDropped = 0;
    rendered = 0;
    unshown = 0;
  }

  // ---- approval prompt ----

  function renderCountdown() {
    approvalCountdown.textContent = `请在 ${approvalRemaining} 秒内选择，超时将自动拒绝。`;
  }

  // How many other devices wait for their turn behind the one shown.
  function renderWaiting(count) {
    const waiting = Math.max(0, Math.floor(numberOr(count, 0)));
    approvalWaiting.textContent = waiting > 0 ? `另有 ${waiting} 个设备在排队等待确认。` : "";
    approvalWaiting.hidden = waiting === 0;
  }

  function stopCountdown() {
    clearInterval(approvalTimer);
    approvalTimer = null;
  }

  function showApproval(message) {
    approvalToken = message.token ? String(message.token) : "";
    const parts = [`设备：${message.deviceName || "未知设备"}`, `连接方式：${message.protocol || "未知"}`];
    if (message.model) parts.push(`型号：${message.model}`);
    if (message.address) parts.push(`地址：${message.address}`);
    // One span per part, so that a line breaks between parts; the text is the parts joined.
    approvalDetail.replaceChildren();
    for (const [index, part] of parts.entries()) {
      if (index > 0) approvalDetail.append(APPROVAL_SEPARATOR);
      approvalDetail.append(element("span", "detail-part", part));
    }
    approvalRemaining = Math.max(0, Math.floor(numberOr(message.timeoutSeconds, 0))) || DEFAULT_APPROVAL_SECONDS;
    renderCountdown();
    renderWaiting(message.waiting);
    allowButton.disabled = false;
    denyButton.disabled = false;
    approvalOverlay.hidden = false;
    stopCountdown();
    approvalTimer = setInterval(() => {
      approvalRemaining = Math.max(0, approvalRemaining - 1);
      renderCountdown();
      if (approvalRemaining === 0) stopCountdown();
    }, 1000);
  }

  function clearApproval() {
    approvalToken = "";
    approvalOverlay.hidden = true;
    stopCountdown();
  }

  // The prompt stays, buttons disabled, until the hub says the approval has ended.
  async function answerApproval(allowed) {
    if (!approvalToken) return;
    allowButton.disabled = true;
    denyButton.disabled = true;
    try {
      const answer = await callHost("respond_connection", approvalToken, allowed);
      if (!answer || answer.ok !== true) showToast("该连接请求已经失效", true);
    } catch (failure) {
      showToast(`无法提交连接确认：${textForm(failure)}`, true);
    }
  }

  // ---- settings ----

  function setQualityControls(value) {
    for (const select of qualitySelects) select.value = value;
  }

  function installSettings(settings) {
    const profiles = Array.isArray(settings.profiles) ? settings.profiles : [];
    for (const select of qualitySelects) {
      select.replaceChildren(...profiles.map((profile) => {
        const option = element("option", "", String(profile.label ?? ""));
        option.value = String(profile.key ?? "");
        return option;
      }));
      select.value = settings.quality;
    }
    nameInput.value = settings.receiverName || "";
    minimizeToTray.checked = settings.minimizeToTray === true;
    startWithWindows.checked = settings.startWithWindows === true;
    notificationSound.checked = settings.notificationSound === true;
  }

  function loadSettings() {
    if (settingsRequested) return;
    settingsRequested = true;
    callHost("get_settings").then(installSettings).catch(() => {
      // the controls stay empty
    });
  }

  function changeQuality(event) {
    const key = event.target.value;
    setQualityControls(key);
    settingsAction("set_quality", [key], "画质设置失败", (answer) => {
      showToast(answer.active ? "画质已调整；分辨率将在下次连接时完全生效" : "画质设置已保存");
    });
  }

  function saveName() {
    settingsAction("set_receiver_name", [nameInput.value.trim()], "名称保存失败", (answer) => {
      const name = String(answer.receiverName ?? "");
      nameInput.value = name;
      showToast(`投屏名称已更新为“${name}”`);
    });
  }

  function savePreferences() {
    const choices = [minimizeToTray.checked, startWithWindows.checked, notificationSound.checked];
    settingsAction("set_tray_preferences", choices, "设置保存失败", () => showToast("后台设置已保存"));
  }

  // ---- self-check ----

  const OVERALL_TITLES = new Map([
    ["ok", "全部检查通过"],
    ["warning", "检查完成，有需要留意的项目"],
    ["error", "发现会影响投屏的问题"],
  ]);

  function checkRow(item) {
    const status = String(item.status);
    const row = element("div", "check-item");
    row.append(element("span", `check-icon check-${status}`, status === "warning" ? "▲" : "●"));
    const body = element("div", "check-body");
    body.append(element("div", "check-title", String(item.label ?? "")));
    body.append(element("div", "check-detail", String(item.detail ?? "")));
    row.append(body);
    return row;
  }

  async function runSelfCheck() {
    selfCheckButton.disabled = true;
    selfCheckOverlay.hidden = false;
    selfCheckTitle.textContent = "正在检查投屏环境…";
    selfCheckResults.replaceChildren();
    try {
      const capabilities = { videoDecoder: typeof VideoDecoder !== "undefined", secureContext: window.isSecureContext };
      const result = await callHost("run_self_check", capabilities);
      const rows = (Array.isArray(result.items) ? result.items : []).map(checkRow);
      selfCheckTitle.textContent = OVERALL_TITLES.get(result.overall) || "投屏环境检查";
      selfCheckResults.replaceChildren(...rows);
    } catch (failure) {
      selfCheckTitle.textContent = "环境检查失败";
      selfCheckResults.replaceChildren(element("div", "check-failure", textForm(failure)));
    } finally {
      selfCheckButton.disabled = false;
    }
  }

  // ---- network dialog ----

  const CONNECTION_TYPES = new Map([
    ["wifi", "无线 Wi-Fi"],
    ["ethernet", "有线网络"],
    ["cellular", "移动网络"],
    ["none", "未连接"],
  ]);

  // A masking bumps `generation`, so an answer to a reveal made before it is dropped.
  function secretSlot(valueId, buttonId, method, fallback, onShown) {
    return { value: $(valueId), button: $(buttonId), method, fallback, onShown, timer: null, generation: 0 };
  }
  const wifiSecret = secretSlot("wifi-password", "reveal-wifi-password", "reveal_wifi_password", "无法读取 Wi-Fi 密码");
  const hotspotSecret = secretSlot("hotspot-password", "reveal-hotspot-password", "reveal_hotspot_password",
    "无法读取热点密码", (answer) => {
      hotspotFields.ssid.textContent = orDash(answer.ssid);
    });

  function maskPasswords() {
    for (const slot of [wifiSecret, hotspotSecret]) {
      slot.value.textContent = MASK;
      clearTimeout(slot.timer);
      slot.timer = null;
      slot.generation += 1;
    }
  }

  async function revealPassword(slot) {
    const generation = slot.generation;
    slot.value.textContent = "正在读取…";
    try {
      const answer = requireOk(await callHost(slot.method), slot.fallback);
      if (generation !== slot.generation) return;
      slot.value.textContent = String(answer.password ?? "");
      clearTimeout(slot.timer);
      slot.timer = setTimeout(() => {
        slot.value.textContent = MASK;
        slot.timer = null;
      }, REVEAL_MS);
      if (slot.onShown) slot.onShown(answer);
    } catch (failure) {
      if (generation === slot.generation) slot.value.textContent = `读取失败：${textForm(failure)}`;
    }
  }

  function hotspotStateText(state, available) {
    if (state === "On") return "已开启";
    if (state === "Off") return "已关闭";
    return available ? "状态切换中" : "不可用";
  }

  function hotspotSummaryText(status, available) {
    if (!available) return "当前网络或无线网卡不支持 Windows 移动热点。";
    if (status.connectionType === "ethernet") return "当前为有线网络，可开启热点供平板或手机直接连接。";
    return "本机支持移动热点；开启后可让移动设备连接。";
  }

  function renderNetwork(status) {
    const typeLabel = CONNECTION_TYPES.get(status.connectionType) || "未知";
    const available = status.hotspotAvailable === true;
    const state = status.hotspotState;
    networkFields.type.textContent = typeLabel;
    networkFields.name.textContent = orDash(status.networkName);
    networkFields.interface.textContent = orDash(status.interfaceName);
    networkFields.ip.textContent = orDash(status.ipAddress);
    networkSummary.textContent =
      status.connected === true
        ? `当前通过${typeLabel}连接；移动设备应与本机处于同一局域网。`
        : "当前没有可用网络，请连接网线或 Wi-Fi。";
    for (const row of wifiSecretRows) row.hidden = status.connectionType !== "wifi";

    hotspotFields.state.textContent = hotspotStateText(state, available);
    hotspotFields.ssid.textContent = orDash(status.hotspotSsid);
    hotspotFields.clients.textContent = available
      ? `${status.hotspotClients ?? 0} / ${status.hotspotMaxClients ?? 0}`
      : DASH;
    hotspotSummary.textContent = hotspotSummaryText(status, available);
    hotspotRenderedActive = state === "On" || state === "InTransition";
    toggleHotspotButton.disabled = !available || state === "InTransition";
    toggleHotspotButton.textContent = hotspotRenderedActive ? "关闭移动热点" : "开启移动热点";
    hotspotSecret.button.disabled = !available;
  }

  async function refreshNetwork() {
    networkSummary.textContent = "正在读取 Windows 网络状态…";
    try {
      renderNetwork(requireOk(await callHost("get_network_status"), "网络状态读取失败"));
    } catch (failure) {
      networkSummary.textContent = `读取失败：${textForm(failure)}`;
    }
  }

  function openNetworkDialog() {
    maskPasswords();
    networkOverlay.hidden = false;
    refreshNetwork();
  }

  function closeNetworkDialog() {
    maskPasswords();
    networkOverlay.hidden = true;
  }

  // The button becomes usable again only through a successful render.
  async function switchHotspot() {
    const switchOn = !hotspotRenderedActive;
    toggleHotspotButton.disabled = true;
    toggleHotspotButton.textContent = switchOn ? "正在开启…" : "正在关闭…";
    maskPasswords();
    try {
      const answer = requireOk(await callHost("set_mobile_hotspot", switchOn), "移动热点操作失败");
      renderNetwork(answer.network);
      showToast(switchOn ? "移动热点已开启" : "移动热点已关闭");
    } catch (failure) {
      showToast(`移动热点操作失败：${textForm(failure)}`, true);
      await refreshNetwork();
    }
  }

  // ---- start ----

  function installHandlers() {
    statsToggle.addEventListener("click", () => {
      statsPanel.hidden = !statsPanel.hidden;
    });
    allowButton.addEventListener("click", () => answerApproval(true));
    denyButton.addEventListener("click", () => answerApproval(false));
    const fireAndForget = (method) => () => callHost(method).catch(() => {});
    $("disconnect-cast").addEventListener("click", fireAndForget("disconnect_current"));
    $("toggle-fullscreen").addEventListener("click", fireAndForget("toggle_fullscreen"));
    $("minimize-window").addEventListener("click", fireAndForget("close_app"));

    for (const select of qualitySelects) select.addEventListener("change", changeQuality);
    saveNameButton.addEventListener("click", saveName);
    nameInput.addEventListener("keydown", (event) => {
      // Enter that confirms an input-method candidate is not a save.
      if (event.key === "Enter" && !event.isComposing) saveName();
    });
    savePreferencesButton.addEventListener("click", savePreferences);

    selfCheckButton.addEventListener("click", runSelfCheck);
    $("close-self-check").addEventListener("click", () => {
      selfCheckOverlay.hidden = true;
    });

    for (const button of networkButtons) button.addEventListener("click", openNetworkDialog);
    $("close-network").addEventListener("click", closeNetworkDialog);
    $("refresh-network").addEventListener("click", () => {
      maskPasswords();
      refreshNetwork();
    });
    wifiSecret.button.addEventListener("click", () => revealPassword(wifiSecret));
    hotspotSecret.button.addEventListener("click", () => revealPassword(hotspotSecret));
    toggleHotspotButton.addEventListener("click", switchHotspot);

    window.addEventListener("vistrel-host-ready", loadSettings);
  }

  const sink = typeof MediaStreamTrackGenerator === "function" ? trackSink() : canvasSink();
  decoder = createDecoder();
  installHandlers();
  setInterval(statsCycle, STATS_PERIOD_MS);
  connect();
  warmUpEngine();
})();
