// The picture worker's own start: the stream decoder and the canvas sink in a dedicated worker, on
// the OffscreenCanvas the page hands over, so that the page's statistics, dialogs and prompts
// cannot hold up a frame. Owns them both; its only caller is worker_picture.js on the page, through
// messages: "start" (the canvas), "frame" (a frame message, handed over, not copied), "restart",
// "end" and "counts". It answers first with what this engine's workers offer, so that the page
// keeps the picture itself where a piece is missing.
const post = (message) => self.postMessage(message);
let decoder = null;
let sink = null;
let state = null;

const report = (event, detail) => post({ kind: "report", event, detail, decoder: decoder?.state() });
const toast = (text, isError) => post({ kind: "toast", text, isError: Boolean(isError) });

function start(canvas) {
  state = createStreamState(report);
  sink = createCanvasSink(canvas, { state, onSize: (width, height) => post({ kind: "size", width, height }) });
  decoder = createStreamDecoder({ sink, state, report, toast });
  post({ kind: "started", decoder: decoder.state() });
  decoder.warmUpEngine();
}

self.addEventListener("message", ({ data }) => {
  if (data.kind === "frame") decoder.frame(data.data);
  else if (data.kind === "restart") {
    decoder.restart();
    sink.resize(data.width, data.height);
  } else if (data.kind === "end") {
    decoder.stop();
    sink.end();
  } else if (data.kind === "counts") {
    post({ kind: "counts", counts: state.takeCounts(decoder.queue()), decoder: decoder.state() });
  } else if (data.kind === "start") start(data.canvas);
});

const pieces = { VideoDecoder: typeof VideoDecoder, OffscreenCanvas: typeof OffscreenCanvas,
  requestAnimationFrame: typeof requestAnimationFrame };
post({ kind: "offers", missing: Object.keys(pieces).filter((name) => pieces[name] !== "function") });
