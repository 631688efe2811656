// The generator-track sink, for engines with MediaStreamTrackGenerator on the page: frames go to a
// <video>, which presents them off the main thread (a 1080p canvas draw can take longer than a
// frame's time on a machine without a GPU). Owns the video element, which takes the canvas's place,
// and its track. Called by the stream decoder (draw) and the status view through picture.js.
// One write in flight at a time; a frame decoded meanwhile waits, and a newer one closes it.
function createTrackSink(canvas, { state, toast }) {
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
        toast(`视频帧处理失败：${messageOf(failure)}`, true);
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
      for (let i = 0; i < shown; i += 1) state.shown(metadata.width, metadata.height);
    }
    video.requestVideoFrameCallback(onPresented);
  }

  // What is on the video stays until a newer frame replaces it: hide it until then.
  function end() {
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
    draw(frame) {
      attach();
      video.classList.remove("blank");
      if (!writing) write(frame);
      else {
        if (waitingFrame) {
          waitingFrame.close();
          state.unshown(1);
        }
        waitingFrame = frame;
      }
    },
    end,
    resize: end,
    // Presented off the main thread: nothing to warm up on the page.
    warmUp: (frame) => frame.close(),
  };
}
