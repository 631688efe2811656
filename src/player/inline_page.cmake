# Joins the page into one document: PAGE_DIR/index.html with player.css inlined in place of its
# link, and the scripts its <script src> tags name joined in their order into one strict-mode
# script, in place of the first tag. The tags keep index.html usable on its own while editing. The
# <script type="worker"> tags name the picture worker's scripts: joined the same way into a
# script the browser does not run (type text/plain), from which the page starts the worker.
file(READ ${PAGE_DIR}/index.html html)
file(READ ${PAGE_DIR}/player.css css)

function(inline_tag tag replacement)
  string(FIND "${html}" "${tag}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "index.html lacks ${tag}")
  endif()
  string(REPLACE "${tag}" "${replacement}" joined "${html}")
  set(html "${joined}" PARENT_SCOPE)
endfunction()

# The scripts one kind of tag names, in order: their joined text, and the html without the tags.
function(join_scripts tag_pattern out_js)
  string(REGEX MATCHALL "${tag_pattern}" tags "${html}")
  if(NOT tags)
    message(FATAL_ERROR "index.html names no script for ${tag_pattern}")
  endif()
  set(js "")
  foreach(tag IN LISTS tags)
    string(REGEX REPLACE ".*src=\"([a-z_]+\\.js)\".*" "\\1" name "${tag}")
    file(READ ${PAGE_DIR}/${name} text)
    string(FIND "${text}" "</script" closing)
    if(NOT closing EQUAL -1)
      message(FATAL_ERROR "${name} must not contain </script")
    endif()
    string(APPEND js "// ---- ${name} ----\n${text}\n")
  endforeach()
  list(GET tags 0 first)
  string(REPLACE "${first}" "@JOINED_SCRIPT@" marked "${html}")
  foreach(tag IN LISTS tags)
    string(REPLACE "${tag}\n" "" marked "${marked}")
  endforeach()
  set(html "${marked}" PARENT_SCOPE)
  set(${out_js} "${js}" PARENT_SCOPE)
endfunction()

inline_tag([[<link rel="stylesheet" href="player.css">]] "<style>\n${css}</style>")
join_scripts("  <script type=\"worker\" src=\"[a-z_]+\\.js\"></script>" worker_js)
string(REPLACE "@JOINED_SCRIPT@"
       "<script type=\"text/plain\" id=\"picture-worker-source\">\n\"use strict\";\n(() => {\n${worker_js}})();\n</script>"
       html "${html}")
join_scripts("  <script src=\"[a-z_]+\\.js\"></script>" page_js)
string(REPLACE "@JOINED_SCRIPT@" "<script>\n\"use strict\";\n(() => {\n${page_js}})();\n</script>" html "${html}")
file(WRITE ${OUT}.new "${html}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
