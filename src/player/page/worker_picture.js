// The picture where the engine's workers can decode and draw: the page's side of the picture
// worker (picture_worker.js). Owns the worker and the canvas's place in the window; the canvas's
// pixels are the worker's once handed over. Called like the main-thread picture (picture.js) by
// main.js, the status view and the statistics. Frame messages go to the worker as they come,
// handed over without a copy; its reports, toasts and new sizes come back here.
const WORKER_SOURCE_ID = "picture-worker-source";

// A started picture worker, or the pieces the page lacks for one.
function pictureWorkerFromDocument() {
  const source = document.getElementById(WORKER_SOURCE_ID);
  const missing = [];
  if (!source) missing.push("worker source");
  if (typeof Worker !== "function") missing.push("Worker");
  if (typeof HTMLCanvasElement.prototype.transferControlToOffscreen !== "function") missing.push("transferControlToOffscreen");
  if (missing.length > 0) return { missing };
  try {
    return { worker: new Worker(URL.createObjectURL(new Blob([source.textContent], { type: "text/javascript" }))) };
  } catch (failure) {
    return { missing: [`Worker: ${messageOf(failure)}`] };
  }
}

// Resolves with the worker once it has said it can decode and draw, else with what its engine's
// workers lack (and ends it).
function workerThatOffersAll(worker) {
  return new Promise((resolve) => {
    const settle = (missing) => {
      worker.removeEventListener("message", onOffers);
      worker.removeEventListener("error", onError);
      if (missing.length > 0) worker.terminate();
      resolve(missing.length > 0 ? { missing } : { worker });
    };
    const onOffers = ({ data }) => {
      if (data.kind === "offers") settle(data.missing.map((name) => `worker's ${name}`));
    };
    const onError = (event) => {
      event.preventDefault();
      settle([`worker: ${event.message}`]);
    };
    worker.addEventListener("message", onOffers);
    worker.addEventListener("error", onError);
  });
}

function createWorkerPicture(canvas, worker, { report, toast }) {
  const place = canvasPlacer(canvas);
  const waitingCounts = [];
  let decoderState = "unconfigured";
  let lastFrameAt = -Infinity;

  worker.addEventListener("message", ({ data }) => {
    if (data.decoder) decoderState = data.decoder;
    if (data.kind === "report") report(data.event, data.detail);
    else if (data.kind === "toast") toast(data.text, data.isError);
    else if (data.kind === "size") {
      canvas.dataset.width = data.width;
      canvas.dataset.height = data.height;
      place(data.width, data.height);
    } else if (data.kind === "counts") waitingCounts.shift()?.(data.counts);
  });
  const offscreen = canvas.transferControlToOffscreen();
  worker.postMessage({ kind: "start", canvas: offscreen }, [offscreen]);

  return {
    thread: "worker",
    frame(data) {
      if (!(data instanceof ArrayBuffer) || data.byteLength <= FRAME_PREFIX_BYTES) return;
      lastFrameAt = performance.now();
      worker.postMessage({ kind: "frame", data }, [data]);
    },
    restart(width, height) {
      place(width, height);
      worker.postMessage({ kind: "restart", width, height });
    },
    end: () => worker.postMessage({ kind: "end" }),
    takeCounts: () => new Promise((resolve) => {
      waitingCounts.push(resolve);
      worker.postMessage({ kind: "counts" });
    }),
    lastFrameAt: () => lastFrameAt,
    decoderState: () => decoderState,
    // The worker warms the engine up itself once it has its canvas.
    start() {},
  };
}
