# The page's HTML template, script, style sheet and icon, built into the
# program as string literals: the server needs no files beside it.

set(_page_dir ${CMAKE_CURRENT_LIST_DIR})
set(_page_assets
  ${_page_dir}/page.html
  ${_page_dir}/page.js
  ${_page_dir}/page.css
  ${_page_dir}/icon.svg)
set(_page_generated ${CMAKE_CURRENT_BINARY_DIR}/page_assets.cc)
# A list would be split into separate arguments on its way through the shell.
string(REPLACE ";" "," _page_asset_arg "${_page_assets}")
add_custom_command(
  OUTPUT ${_page_generated}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${_page_generated} -DASSETS=${_page_asset_arg}
          -P ${_page_dir}/embed.cmake
  DEPENDS ${_page_assets} ${_page_dir}/embed.cmake
  COMMENT "Embedding the page's assets"
  VERBATIM)
target_sources(tq-serve PRIVATE ${_page_generated})
