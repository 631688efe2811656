// The canvas sink: shows decoded frames on a 2D canvas, one per display refresh, oldest first.
// Owns the canvas's pixels (an element on the main thread, or an OffscreenCanvas in the picture
// worker) and the frames that wait for a refresh. Called by the stream decoder (draw, warmUp) and
// by the status view through picture.js (resize, end); says a new size through onSize, since the
// canvas's place in the window is the main thread's.
//
// The display refreshes faster than senders send, so a backlog left by a short stall is shown in
// full and drains within a few refreshes. A frame that finds nothing waiting is drawn as it comes:
// the next refresh then only paints it (a 1080p draw takes several milliseconds without a GPU). A
// stream's first frame repaints the whole window, which can take longer than a refresh without a
// GPU: it holds the canvas for two, or the frame after it would be drawn over it before it is seen.
//
// A frame that has waited longer than STALE_FRAME_MS (a frame's time at 30 frames/s, and a little)
// gives way to a newer one, and at most MAX_PENDING_FRAMES wait, so delay cannot build up on a
// machine that cannot keep up: at 70 ms, a loaded machine showed frames 70 to 120 ms later than
// with the newest frame alone.
//
// The canvas has the frame's size in the picture worker too: a 2560x1600 frame scaled down to the
// window's pixels as the worker drew it cost the web process 90-100 % of a core against 62 %, and
// showed frames no sooner (native window, p50 31-33 ms against 23-26 ms).
const STALE_FRAME_MS = 40;
const MAX_PENDING_FRAMES = 4;
const FIRST_FRAME_HOLD_REFRESHES = 2;
const WARMUP_PENDING_FRAMES = 60;

function createCanvasSink(canvas, { state, onSize }) {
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
    state.unshown(count);
  }

  function drawOldestFrame() {
    drawBooked = false;
    if (!state.showingBacklog()) {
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

  function setSize(width, height) {
    if (canvas.width === width && canvas.height === height) return false;
    canvas.width = width;
    canvas.height = height;
    return true;
  }

  function drawFrame(frame) {
    try {
      if (setSize(frame.displayWidth, frame.displayHeight)) onSize(canvas.width, canvas.height);
      context.drawImage(frame, 0, 0, canvas.width, canvas.height);
    } finally {
      frame.close();
    }
    // The frames that wait behind a stream's first paint are its start: all of them are shown.
    if (pending.length === 0 && state.warm() && !firstOfStream) state.backlogDone();
    state.shown(canvas.width, canvas.height);
  }

  // Draws the engine's warm-up picture at each refresh while no stream is shown, then empties the
  // canvas as it was at load.
  function warmUp(frame, refreshes) {
    warmUpFrame = frame;
    const drawAgain = (left) => {
      if (warmUpFrame !== frame) return;
      if (left === 0) {
        endWarmUp();
        setSize(0, 0);
        return;
      }
      setSize(frame.displayWidth, frame.displayHeight);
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
  function end() {
    for (const { frame } of pending.splice(0)) frame.close();
    context.clearRect(0, 0, canvas.width, canvas.height);
    firstOfStream = true;
  }

  return {
    draw(frame) {
      endWarmUp();
      if (pending.length === 0 && !drawBooked && !state.showingBacklog()) {
        drawFrame(frame);
        holdCanvas(afterDrawnAsItCame);
        return;
      }
      pending.push({ frame, at: performance.now() });
      const limit = state.showingBacklog() ? WARMUP_PENDING_FRAMES : MAX_PENDING_FRAMES;
      if (pending.length > limit) closeUnshown(pending.length - limit);
      bookDraw();
    },
    end,
    resize(width, height) {
      endWarmUp();
      end();
      setSize(width, height);
      onSize(width, height);
    },
    warmUp,
  };
}
