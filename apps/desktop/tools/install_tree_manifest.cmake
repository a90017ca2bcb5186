# Run by `cmake --install` after the application's own folder has been filled (QX_APP_TREE,
# relative to the prefix): writes the folder's manifest from the files this install put
# there (CMAKE_INSTALL_MANIFEST_FILES), which marks the folder as one an update may
# replace whole. bin/qx-desktop, the launcher outside it, is installed next.
set(_qx_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(_qx_tree "${_qx_root}/${QX_APP_TREE}")
# The install's list names the files by their place under the prefix, without DESTDIR.
set(_qx_listed_tree "${CMAKE_INSTALL_PREFIX}/${QX_APP_TREE}")
set(_qx_files "")
foreach(_qx_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  string(FIND "${_qx_file}" "${_qx_listed_tree}/" _qx_at)
  if(_qx_at EQUAL 0)
    file(RELATIVE_PATH _qx_rel "${_qx_listed_tree}" "${_qx_file}")
    list(APPEND _qx_files "${_qx_rel}")
  endif()
endforeach()
list(REMOVE_ITEM _qx_files "qx-manifest")
list(REMOVE_DUPLICATES _qx_files)
list(SORT _qx_files)
list(FIND _qx_files "qx-desktop" _qx_exe)
if(_qx_exe EQUAL -1)
  message(FATAL_ERROR "the install put no qx-desktop into ${_qx_tree}")
endif()
string(REPLACE ";" "\n" _qx_lines "${_qx_files}")
message(STATUS "Writing: ${_qx_tree}/qx-manifest")
file(WRITE "${_qx_tree}/qx-manifest" "# qx-desktop installed files\n${_qx_lines}\n")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_qx_listed_tree}/qx-manifest")

