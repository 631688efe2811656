// Document helpers of the main thread's views. Every text that comes from the hub, a sender or the
// host goes in with textContent, never as markup.
const $ = (id) => document.getElementById(id);

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Text already shown is left alone: rewriting it would lay the page out again over the video.
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}
