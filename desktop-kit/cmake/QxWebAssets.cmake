# Build-time machinery that turns a built web UI into an embedded asset table.
#
#   qx_web_ui_dist(<dist-var> <stamp-var>)
#     Defines (once) the target qx_web_ui_dist: a production Vite build of
#     apps/desktop/ui into <build>/web-ui/dist (needs only the installed node_modules).
#     Sets <dist-var> to that folder and <stamp-var> to a file touched after each build.
#
#   qx_embed_web_assets(TARGET <lib> FUNCTION <ns::fn> HEADER <name.hpp> DIST <folder>
#                       [DEPENDS <files or targets>...])
#     Defines the static library <lib> holding the brotli-compressed table of every file
#     below <folder>, with the CSP hashes of its scripts, reachable as
#     `qx::kit::AssetTable ns::fn()` declared in <name.hpp>.

# The UI's folder, known wherever the function is called (a variable set in this file
# would live only in the scope of the folder that included it).
set_property(GLOBAL PROPERTY QX_WEB_UI_DIR ${PROJECT_SOURCE_DIR}/apps/desktop/ui)

function(qx_web_ui_dist dist_var stamp_var)
  get_property(QX_WEB_UI_DIR GLOBAL PROPERTY QX_WEB_UI_DIR)
  set(out ${PROJECT_BINARY_DIR}/web-ui)
  set(${dist_var} ${out}/dist PARENT_SCOPE)
  set(${stamp_var} ${out}/dist.stamp PARENT_SCOPE)
  if(TARGET qx_web_ui_dist)
    return()
  endif()
  find_program(QX_NPM npm REQUIRED)
  if(NOT EXISTS ${QX_WEB_UI_DIR}/node_modules)
    message(FATAL_ERROR "apps/desktop/ui/node_modules is missing: run scripts/setup")
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${QX_WEB_UI_DIR}/src/*.ts ${QX_WEB_UI_DIR}/src/*.tsx ${QX_WEB_UI_DIR}/src/*.css
    ${QX_WEB_UI_DIR}/src/*.json)
  list(FILTER sources EXCLUDE REGEX "\\.test\\.tsx?$")
  set(inputs ${sources} ${QX_WEB_UI_DIR}/index.html ${QX_WEB_UI_DIR}/overlay.html
    ${QX_WEB_UI_DIR}/tray.html ${QX_WEB_UI_DIR}/vite.config.ts ${QX_WEB_UI_DIR}/package-lock.json)
  add_custom_command(
    OUTPUT ${out}/dist.stamp
    COMMAND ${QX_NPM} run --silent build -- --outDir ${out}/dist --emptyOutDir --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${out}/dist.stamp
    WORKING_DIRECTORY ${QX_WEB_UI_DIR}
    DEPENDS ${inputs}
    COMMENT "Building the web UI (Vite)"
    VERBATIM)
  add_custom_target(qx_web_ui_dist DEPENDS ${out}/dist.stamp)
endfunction()

function(qx_embed_web_assets)
  cmake_parse_arguments(ARG "" "TARGET;FUNCTION;HEADER;DIST" "DEPENDS" ${ARGN})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}-gen)
  set(header ${gen}/include/${ARG_HEADER})
  set(source ${gen}/${ARG_TARGET}.cpp)
  set(deps ${ARG_DEPENDS})
  list(FILTER deps EXCLUDE REGEX "^qx_web_ui_dist$")
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND qx_asset_pack --dist ${ARG_DIST} --name ${ARG_FUNCTION} --header ${header} --source ${source}
    DEPENDS qx_asset_pack ${deps}
    COMMENT "Packing web assets of ${ARG_DIST}"
    VERBATIM)
  add_library(${ARG_TARGET} STATIC ${source} ${header})
  target_include_directories(${ARG_TARGET} PUBLIC ${gen}/include)
  target_link_libraries(${ARG_TARGET} PUBLIC qx_desktop_kit_core)
  if("qx_web_ui_dist" IN_LIST ARG_DEPENDS)
    add_dependencies(${ARG_TARGET} qx_web_ui_dist)
  endif()
endfunction()
