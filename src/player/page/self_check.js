// The self-check dialog: runs the host's environment check, with what the page itself knows of
// the engine, and lists its findings. Owns the dialog; started by its button (main.js).
const OVERALL_TITLES = new Map([
  ["ok", "全部检查通过"],
  ["warning", "检查完成，有需要留意的项目"],
  ["error", "发现会影响投屏的问题"],
]);

function checkRow(item) {
  const status = String(item.status);
  const row = element("div", "check-item");
  row.append(element("span", `check-icon check-${status}`, status === "warning" ? "▲" : "●"));
  const body = element("div", "check-body");
  body.append(element("div", "check-title", String(item.label ?? "")));
  body.append(element("div", "check-detail", String(item.detail ?? "")));
  row.append(body);
  return row;
}

function installSelfCheck() {
  const button = $("self-check");
  const overlay = $("self-check-overlay");
  const heading = $("self-check-title");
  const results = $("self-check-results");

  async function run() {
    button.disabled = true;
    overlay.hidden = false;
    heading.textContent = "正在检查投屏环境…";
    results.replaceChildren();
    try {
      const capabilities = { videoDecoder: typeof VideoDecoder !== "undefined", secureContext: window.isSecureContext };
      const result = await callHost("run_self_check", capabilities);
      const rows = (Array.isArray(result.items) ? result.items : []).map(checkRow);
      heading.textContent = OVERALL_TITLES.get(result.overall) || "投屏环境检查";
      results.replaceChildren(...rows);
    } catch (failure) {
      heading.textContent = "环境检查失败";
      results.replaceChildren(element("div", "check-failure", textForm(failure)));
    } finally {
      button.disabled = false;
    }
  }

  button.addEventListener("click", run);
  $("close-self-check").addEventListener("click", () => {
    overlay.hidden = true;
  });
}
