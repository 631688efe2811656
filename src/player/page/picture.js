// The picture on the main thread: the stream decoder and the sink the engine allows, joined, and
// the canvas's place in the window. Called by main.js (frame messages from the hub connection),
// the status view (restart, end) and the statistics (counts).
function layoutCanvas(node, width, height) {
  if (!width || !height) return;
  // The whole frame, as large as the window allows, with bars where the ratios differ.
  const windowWidth = window.innerWidth;
  const windowHeight = window.innerHeight;
  const videoRatio = width / height;
  if (windowWidth / windowHeight > videoRatio) {
    node.style.height = `${windowHeight}px`;
    node.style.width = `${windowHeight * videoRatio}px`;
  } else {
    node.style.width = `${windowWidth}px`;
    node.style.height = `${windowWidth / videoRatio}px`;
  }
}

// Places the canvas for `width` x `height`, and again whenever the window changes size.
function canvasPlacer(node) {
  let size = { width: 0, height: 0 };
  window.addEventListener("resize", () => layoutCanvas(node, size.width, size.height));
  return (width, height) => {
    size = { width, height };
    layoutCanvas(node, width, height);
  };
}

function createMainThreadPicture(canvas, { report, toast }) {
  const state = createStreamState(report);
  const sink = typeof MediaStreamTrackGenerator === "function"
    ? createTrackSink(canvas, { state, toast })
    : createCanvasSink(canvas, { state, onSize: canvasPlacer(canvas) });
  const decoder = createStreamDecoder({ sink, state, report, toast });
  return {
    frame: decoder.frame,
    restart(width, height) {
      decoder.restart();
      sink.resize(width, height);
    },
    end() {
      decoder.stop();
      sink.end();
    },
    takeCounts: () => state.takeCounts(decoder.queue()),
    lastFrameAt: decoder.lastFrameAt,
    decoderState: decoder.state,
    start: decoder.warmUpEngine,
  };
}

// The worker's picture where this engine's workers can decode and draw, else the main thread's;
// `thread` says which, and what the worker lacked.
async function createPicture(canvas, options) {
  let offered = pictureWorkerFromDocument();
  if (offered.worker) offered = await workerThatOffersAll(offered.worker);
  if (offered.worker) return createWorkerPicture(canvas, offered.worker, options);
  const picture = createMainThreadPicture(canvas, options);
  picture.thread = `page (lacking ${offered.missing.join(", ")})`;
  return picture;
}
