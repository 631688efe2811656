// A stream's start and its frame counts, shared by the stream decoder and its picture sink (on the
// main thread or in the picture worker). Until its first picture a decoder is slow (the engine
// builds its pipeline): for WARMUP_MS after its configuration, or until it has caught up, frames
// wait for it rather than being dropped, and the frames it then puts out all get shown.
const WARMUP_MS = 1000;

function createStreamState(report) {
  let caughtUp = false;
  let warmupEndsAt = 0;
  let backlogShown = true;
  let firstFrameDrawn = false;
  // The 2-second cycle's counts: frames that reached a configured decoder; those never decoded
  // (waiting for a key frame, queue full, refused), and of those the ones lost before the decoder
  // was warm; those shown (drawn at a display refresh); those decoded but never shown.
  let counts = { received: 0, dropped: 0, warmupDropped: 0, rendered: 0, unshown: 0 };

  const warm = () => caughtUp || performance.now() >= warmupEndsAt;
  return {
    counts: () => counts,
    // The cycle's counts, in the order of the statistics report, counted afresh from here.
    takeCounts(queue) {
      const { received, dropped, rendered, warmupDropped, unshown } = counts;
      counts = { received: 0, dropped: 0, warmupDropped: 0, rendered: 0, unshown: 0 };
      return { received, dropped, rendered, queue, warmupDropped, unshown };
    },
    configured() {
      caughtUp = false;
      warmupEndsAt = performance.now() + WARMUP_MS;
      backlogShown = false;
    },
    caughtUp() {
      caughtUp = true;
    },
    warm,
    // Bounded, so that a machine that cannot drain the warm-up's frames does not keep their delay.
    showingBacklog: () => !backlogShown && performance.now() < warmupEndsAt + WARMUP_MS,
    backlogDone() {
      backlogShown = true;
    },
    // Drops before the decoder is warm are the page's own start, not the network's: the host's
    // bitrate control leaves them out.
    dropped() {
      counts.dropped += 1;
      if (!warm()) counts.warmupDropped += 1;
    },
    unshown(count) {
      counts.unshown += count;
    },
    // A frame reached the screen; the first of each stream is reported.
    shown(width, height) {
      counts.rendered += 1;
      if (firstFrameDrawn) return;
      firstFrameDrawn = true;
      report("first-frame-rendered", `${width}x${height}`);
    },
    newStream() {
      firstFrameDrawn = false;
    },
  };
}
