// The page's start: joins the modules (the hub connection, the picture, the sound, the views and
// dialogs) and routes the hub's messages to them. Runs once, last of the page's scripts. The controls are ready
// at once (the host says it is ready at any time); the hub connection opens once the picture is
// ready for frames (the worker's answer takes a few milliseconds).
async function startPage() {
  let picture = null;
  let views = null;
  let audio = null;
  const hub = createHubConnection({
    onMessage(message) {
      if (message.kind === "status") {
        views.applyStatus(message);
        audio.onStatus(message);
      }
      else if (message.kind === "stream-stats") views.statistics.onServerStats(message);
      else if (message.kind === "approval-request") views.approval.show(message);
      else if (message.kind === "approval-cleared") views.approval.clear();
      else if (message.kind === "approval-queue") views.approval.renderWaiting(message.waiting);
    },
    onFrame: (data) => audio.frame(data) || picture.frame(data),
    onOpen() {
      const hasDecoder = typeof VideoDecoder !== "undefined";
      hub.report("websocket-open", `VideoDecoder=${hasDecoder}; secure=${window.isSecureContext}; decoder=${picture.decoderState()}`);
      hub.report("picture-thread", picture.thread);
    },
  });
  const toast = createToast($("toast"), hub.report);
  const lastPictureAt = () => (picture ? picture.lastFrameAt() : -Infinity);
  audio = createAudioPlayer({ toast, report: hub.report, lastPictureAt });
  const settings = createSettings({ toast });
  const approval = createApprovalView({ toast });
  installSelfCheck();
  installNetworkDialog({ toast });
  $("disconnect-cast").addEventListener("click", callHostAndForget("disconnect_current"));
  $("toggle-fullscreen").addEventListener("click", callHostAndForget("toggle_fullscreen"));
  $("minimize-window").addEventListener("click", callHostAndForget("close_app"));

  picture = await createPicture($("video"), { report: hub.report, toast });
  const statistics = createStatistics({ picture, report: hub.report });
  views = { statistics, approval, applyStatus: createStatusView({ picture, statistics, settings, toast }) };
  statistics.start();
  hub.start();
  picture.start();
}

startPage();
