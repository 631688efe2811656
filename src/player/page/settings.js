// The settings on the welcome screen and the toolbar: quality (both selects), the receiver's
// name, the tray preferences. Owns those controls; asks the host for the settings once it says it
// is ready, and saves each change through it. Called by main.js and the status view (quality).
function createSettings({ toast }) {
  const qualitySelects = [...document.querySelectorAll(".quality-select")];
  const nameInput = $("receiver-name");
  const minimizeToTray = $("minimize-to-tray");
  const startWithWindows = $("start-with-windows");
  const notificationSound = $("notification-sound");
  let requested = false;

  // Calls a settings method and reports its outcome with toasts.
  async function settingsAction(method, args, failureText, onSuccess) {
    let answer;
    try {
      answer = await callHost(method, ...args);
    } catch (failure) {
      toast(`${failureText}：${textForm(failure)}`, true);
      return;
    }
    if (answer && answer.ok === true) onSuccess(answer);
    else toast((answer && answer.error) || failureText, true);
  }

  function setQualityControls(value) {
    for (const select of qualitySelects) select.value = value;
  }

  function install(settings) {
    const profiles = Array.isArray(settings.profiles) ? settings.profiles : [];
    for (const select of qualitySelects) {
      select.replaceChildren(...profiles.map((profile) => {
        const option = element("option", "", String(profile.label ?? ""));
        option.value = String(profile.key ?? "");
        return option;
      }));
      select.value = settings.quality;
    }
    nameInput.value = settings.receiverName || "";
    minimizeToTray.checked = settings.minimizeToTray === true;
    startWithWindows.checked = settings.startWithWindows === true;
    notificationSound.checked = settings.notificationSound === true;
  }

  function load() {
    if (requested) return;
    requested = true;
    callHost("get_settings").then(install).catch(() => {
      // the controls stay empty
    });
  }

  function changeQuality(event) {
    const key = event.target.value;
    setQualityControls(key);
    settingsAction("set_quality", [key], "画质设置失败", (answer) => {
      toast(answer.active ? "画质已调整；分辨率将在下次连接时完全生效" : "画质设置已保存");
    });
  }

  function saveName() {
    settingsAction("set_receiver_name", [nameInput.value.trim()], "名称保存失败", (answer) => {
      const name = String(answer.receiverName ?? "");
      nameInput.value = name;
      toast(`投屏名称已更新为“${name}”`);
    });
  }

  function savePreferences() {
    const choices = [minimizeToTray.checked, startWithWindows.checked, notificationSound.checked];
    settingsAction("set_tray_preferences", choices, "设置保存失败", () => toast("后台设置已保存"));
  }

  for (const select of qualitySelects) select.addEventListener("change", changeQuality);
  $("save-name").addEventListener("click", saveName);
  nameInput.addEventListener("keydown", (event) => {
    // Enter that confirms an input-method candidate is not a save.
    if (event.key === "Enter" && !event.isComposing) saveName();
  });
  $("save-preferences").addEventListener("click", savePreferences);
  window.addEventListener("vistrel-host-ready", load);
  return { setQualityControls };
}
