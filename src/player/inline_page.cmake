# Joins the page into one document: PAGE_DIR/index.html with player.css and player.js inlined in
# place of the tags that load them (which keep index.html usable on its own while editing).
file(READ ${PAGE_DIR}/index.html html)
file(READ ${PAGE_DIR}/player.css css)
file(READ ${PAGE_DIR}/player.js js)

function(inline_tag tag replacement)
  string(FIND "${html}" "${tag}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "index.html lacks ${tag}")
  endif()
  string(REPLACE "${tag}" "${replacement}" joined "${html}")
  set(html "${joined}" PARENT_SCOPE)
endfunction()

string(FIND "${js}" "</script" closing)
if(NOT closing EQUAL -1)
  message(FATAL_ERROR "player.js must not contain </script")
endif()
inline_tag([[<link rel="stylesheet" href="player.css">]] "<style>\n${css}</style>")
inline_tag([[<script src="player.js"></script>]] "<script>\n${js}</script>")
file(WRITE ${OUT}.new "${html}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
