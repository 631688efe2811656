// The host bridge: the page's calls of the window's methods (window.vistrelHost, put there by the
// native window or the web view before the page runs). Called by the views and dialogs.
function callHost(method, ...args) {
  const host = window.vistrelHost;
  if (!host || typeof host[method] !== "function") return Promise.reject(new Error("窗口接口尚未就绪"));
  try {
    return Promise.resolve(host[method](...args));
  } catch (failure) {
    return Promise.reject(failure);
  }
}

// An answer with ok other than true is a failure named Error, carrying its own message or `fallback`.
function requireOk(answer, fallback) {
  if (!answer || answer.ok !== true) throw new Error((answer && answer.error) || fallback);
  return answer;
}

// For the toolbar's buttons, whose outcome the page does not show.
const callHostAndForget = (method) => () => callHost(method).catch(() => {});
