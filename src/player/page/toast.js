// The toast: one short notice at a time, hidden again 4.2 s after it was shown. An error notice is
// also reported to the host. Called by every view, dialog and the picture.
const TOAST_MS = 4200;

function createToast(node, report) {
  let timer = null;
  return function showToast(text, isError) {
    if (isError) report("error", text);
    node.textContent = text;
    node.classList.toggle("error", Boolean(isError));
    node.hidden = false;
    clearTimeout(timer);
    timer = setTimeout(() => {
      node.hidden = true;
    }, TOAST_MS);
  };
}
