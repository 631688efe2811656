// The status view: the waiting screen's headline and detail, the welcome layer or the toolbar, and
// what a new stream size means for the picture. Owns nothing but those elements; called by main.js
// for every status message of the hub.
const isPortrait = (size) => size.height > size.width;

function createStatusView({ picture, statistics, settings, toast }) {
  const welcome = $("welcome");
  const title = $("title");
  const detail = $("detail");
  const toolbar = $("toolbar");
  let lastStatus = null;
  // Size of the stream being shown, to tell a turned screen from the start of a session.
  let shownSize = null;

  return function applyStatus(status) {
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
    statistics.onStatus(status);

    if (streaming) {
      if (sizeChanged) {
        picture.restart(width, height);
        if (shownSize && isPortrait(shownSize) !== isPortrait({ width, height })) {
          toast(`屏幕方向已改变：${width}×${height}`);
        }
      }
      if (width > 0 && height > 0) shownSize = { width, height };
    } else {
      shownSize = null;
      picture.end();
    }
    if (status.quality) settings.setQualityControls(status.quality);
  };
}
