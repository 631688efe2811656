// The statistics: the toolbar's label, the panel, and the page's 2-second report of its frame
// counts, which the host's bitrate control follows. Owns the server's latest figures and the
// page's own of the last cycle; called by the status view (statuses), main.js (stream statistics
// messages) and its own cycle, which takes the picture's counts.
const STATS_PERIOD_MS = 2000;
// An AirPlay stream with no frame message for this long is shown by the AirPlay server itself.
const PAGE_STREAM_GAP_MS = 3000;

function formatBitrate(value) {
  if (typeof value !== "number" || !Number.isFinite(value) || value === 0) return DASH;
  if (value >= 1000000) return `${(value / 1000000).toFixed(2)} Mbps`;
  return `${Math.round(value / 1000)} Kbps`;
}

function createStatistics({ picture, report }) {
  const label = $("stats");
  const panel = $("stats-panel");
  const cells = {
    protocol: $("stat-protocol"),
    resolution: $("stat-resolution"),
    fps: $("stat-fps"),
    bitrate: $("stat-bitrate"),
    drops: $("stat-drops"),
    unshown: $("stat-unshown"),
    latency: $("stat-latency"),
    decoder: $("stat-decoder"),
  };
  let lastStatus = null;
  let serverStats = {};
  let localStats = { fps: 0, dropped: 0, received: 0, queue: 0, unshown: 0 };

  function render() {
    const status = lastStatus || {};
    const width = numberOr(serverStats.width, 0) || numberOr(status.width, 0);
    const height = numberOr(serverStats.height, 0) || numberOr(status.height, 0);
    const protocol = serverStats.protocol || status.protocol || DASH;
    const latency = numberOr(serverStats.latencyMs, -1);
    // Frames the page does not decode have only the server's own figures.
    const shownByServer = protocol === "AirPlay" && !(performance.now() - picture.lastFrameAt() < PAGE_STREAM_GAP_MS);
    const fps = shownByServer ? numberOr(serverStats.fps, 0) : localStats.fps;
    const bitrate = formatBitrate(serverStats.bitrate);

    setText(cells.protocol, protocol);
    setText(cells.resolution, width && height ? `${width} × ${height}` : DASH);
    setText(cells.fps, `${fps.toFixed(1)} fps`);
    setText(cells.bitrate, bitrate);
    setText(cells.drops, shownByServer ? DASH : `${localStats.dropped} / ${localStats.queue}`);
    setText(cells.unshown, shownByServer ? DASH : String(localStats.unshown));
    setText(cells.latency, latency < 0 ? DASH : `${latency.toFixed(1)} ms`);
    setText(cells.decoder, serverStats.decoder || status.decoder || DASH);
    if (status.state === "streaming") {
      setText(label, `${protocol} · ${width}×${height} · ${fps.toFixed(1)} fps · ${bitrate}`);
    }
  }

  function onCounts(counts) {
    if (counts.received === 0) return;
    report("player-stats", counts);
    const { dropped, received, queue, unshown } = counts;
    localStats = { fps: counts.rendered / 2, dropped, received, queue, unshown };
    render();
  }

  // A status sets the label alone; the panel waits for the next figures.
  function onStatus(status) {
    lastStatus = status;
    if (status.state === "streaming") {
      Object.assign(serverStats, status);
      label.textContent = `${numberOr(status.width, 0)}×${numberOr(status.height, 0)} · ${numberOr(status.fps, 0)} fps`;
    } else {
      serverStats = {};
      panel.hidden = true;
    }
  }

  $("stats-toggle").addEventListener("click", () => {
    panel.hidden = !panel.hidden;
  });
  return {
    onStatus,
    onServerStats(message) {
      Object.assign(serverStats, message);
      render();
    },
    start() {
      setInterval(() => Promise.resolve(picture.takeCounts()).then(onCounts), STATS_PERIOD_MS);
    },
  };
}
