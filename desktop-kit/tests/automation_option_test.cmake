# WebDriver control of the pages is compiled in only where a build asks for it: the
# option is off by default and in the release preset, on in the presets the tests run
# under. Each case configures the kit alone in a folder of its own and reads, from the
# compile commands, whether the kit's application is built with automation allowed.
#
#   cmake -DSOURCE=<project> -DWORK=<scratch folder> -P automation_option_test.cmake
cmake_minimum_required(VERSION 3.25)

# Configures with `args`; sets `out` to ON when the kit's application.cpp is compiled
# with automation allowed, OFF otherwise.
function(kit_automation out dir)
  file(REMOVE_RECURSE ${dir})
  execute_process(
    COMMAND ${CMAKE_COMMAND} ${ARGN} -B ${dir} -DQX_ONLY=desktop-kit -DQX_BUILD_TESTS=OFF
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
    WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring with ${ARGN} failed:\n${log}")
  endif()
  file(READ ${dir}/compile_commands.json commands)
  string(JSON count LENGTH "${commands}")
  math(EXPR last "${count} - 1")
  set(found "")
  foreach(i RANGE ${last})
    string(JSON file GET "${commands}" ${i} file)
    if(file MATCHES "desktop-kit/src/gtk/application\\.cpp$")
      string(JSON command GET "${commands}" ${i} command)
      if(command MATCHES "-DQX_KIT_ALLOW_AUTOMATION=1")
        set(found ON)
      else()
        set(found OFF)
      endif()
    endif()
  endforeach()
  if(found STREQUAL "")
    message(FATAL_ERROR "the kit's application.cpp is not among the compile commands of ${ARGN}")
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

set(failed "")
foreach(case "default;OFF;-G;Ninja;-S;${SOURCE}" "release;OFF;--preset;release" "ci;ON;--preset;ci"
             "dev;ON;--preset;dev" "asan;ON;--preset;asan" "tsan;ON;--preset;tsan")
  list(POP_FRONT case name want)
  kit_automation(got ${WORK}/${name} ${case})
  message(STATUS "${name}: automation ${got}")
  if(NOT got STREQUAL want)
    list(APPEND failed "${name}: automation ${got}, wanted ${want}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
if(failed)
  list(JOIN failed "\n" text)
  message(FATAL_ERROR "${text}")
endif()
