// The approval prompt: who asks to cast, a countdown, and the user's answer to the host. Owns the
// prompt's overlay and its token; called by main.js for the hub's approval messages. The host,
// not the page, decides the time-out: the prompt stays until the hub says the approval has ended.
const DEFAULT_APPROVAL_SECONDS = 30;
const APPROVAL_SEPARATOR = "\u3000\u00b7\u3000";

function createApprovalView({ toast }) {
  const overlay = $("approval-overlay");
  const detail = $("approval-detail");
  const countdown = $("approval-countdown");
  const waitingLine = $("approval-waiting");
  const allowButton = $("allow-connection");
  const denyButton = $("deny-connection");
  let token = "";
  let timer = null;
  let remaining = 0;

  function renderCountdown() {
    countdown.textContent = `请在 ${remaining} 秒内选择，超时将自动拒绝。`;
  }

  // How many other devices wait for their turn behind the one shown.
  function renderWaiting(count) {
    const waiting = Math.max(0, Math.floor(numberOr(count, 0)));
    waitingLine.textContent = waiting > 0 ? `另有 ${waiting} 个设备在排队等待确认。` : "";
    waitingLine.hidden = waiting === 0;
  }

  function stopCountdown() {
    clearInterval(timer);
    timer = null;
  }

  function show(message) {
    token = message.token ? String(message.token) : "";
    const parts = [`设备：${message.deviceName || "未知设备"}`, `连接方式：${message.protocol || "未知"}`];
    if (message.model) parts.push(`型号：${message.model}`);
    if (message.address) parts.push(`地址：${message.address}`);
    // One span per part, so that a line breaks between parts; the text is the parts joined.
    detail.replaceChildren();
    for (const [index, part] of parts.entries()) {
      if (index > 0) detail.append(APPROVAL_SEPARATOR);
      detail.append(element("span", "detail-part", part));
    }
    remaining = Math.max(0, Math.floor(numberOr(message.timeoutSeconds, 0))) || DEFAULT_APPROVAL_SECONDS;
    renderCountdown();
    renderWaiting(message.waiting);
    allowButton.disabled = false;
    denyButton.disabled = false;
    overlay.hidden = false;
    stopCountdown();
    timer = setInterval(() => {
      remaining = Math.max(0, remaining - 1);
      renderCountdown();
      if (remaining === 0) stopCountdown();
    }, 1000);
  }

  function clear() {
    token = "";
    overlay.hidden = true;
    stopCountdown();
  }

  // The prompt stays, buttons disabled, until the hub says the approval has ended.
  async function answer(allowed) {
    if (!token) return;
    allowButton.disabled = true;
    denyButton.disabled = true;
    try {
      const reply = await callHost("respond_connection", token, allowed);
      if (!reply || reply.ok !== true) toast("该连接请求已经失效", true);
    } catch (failure) {
      toast(`无法提交连接确认：${textForm(failure)}`, true);
    }
  }

  allowButton.addEventListener("click", () => answer(true));
  denyButton.addEventListener("click", () => answer(false));
  return { show, clear, renderWaiting };
}
