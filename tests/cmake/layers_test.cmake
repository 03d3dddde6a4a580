cmake_minimum_required(VERSION 3.25)
# Keeps the folders of src/ layered as CMakeLists.txt declares them. Each
# folder is one library, made by a norvelta_module() call that names the
# libraries it builds on; that list is the folder's allowed includes:
#   - every `#include "folder/..."` in src/<module>/ names the module itself,
#     a module of its list, or the generated build settings (norvelta/, not
#     for base);
#   - every module of the list is included somewhere (no link edge that the
#     code does not need);
#   - a module lists only modules declared above it, so the graph has no
#     cycle; the lowest layers are fixed: base builds on nothing of ours,
#     platform on base, skills on platform and base.
# The program (src/main.cpp) includes the application only.
#   cmake -DROOT=<source folder> -DWORK=<scratch folder> -P tests/cmake/layers_test.cmake
# WORK receives a small tree with known faults that the check must find.

# Appends "<module>|<dependency>;..." of the norvelta_module() calls of
# `cmake_file`, in declaration order, to `out_modules` (the names) and
# `out_edges`.
function(read_modules cmake_file out_modules out_edges)
  file(READ "${cmake_file}" text)
  string(REGEX MATCHALL "norvelta_module\\([^)]*\\)" calls "${text}")
  set(modules "")
  set(edges "")
  foreach(call IN LISTS calls)
    string(REGEX REPLACE "^norvelta_module\\(|\\)$" "" args "${call}")
    string(REGEX REPLACE "[ \t\r\n]+" ";" args "${args}")
    list(FILTER args EXCLUDE REGEX "^$")
    list(POP_FRONT args name)
    list(APPEND modules ${name})
    foreach(arg IN LISTS args)
      if(arg MATCHES "^norvelta_(.+)$")
        list(APPEND edges "${name}|${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endforeach()
  set(${out_modules} "${modules}" PARENT_SCOPE)
  set(${out_edges} "${edges}" PARENT_SCOPE)
endfunction()

# Sets `out` to the dependencies that `edges` gives `module`, sorted.
function(dependencies_of edges module out)
  set(found "")
  foreach(edge IN LISTS edges)
    if(edge MATCHES "^${module}\\|(.+)$")
      list(APPEND found ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(SORT found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Sets `out` to every fault of the tree under `root`, one text each.
function(check_layers root out)
  set(faults "")
  read_modules("${root}/CMakeLists.txt" modules edges)
  if(NOT modules)
    list(APPEND faults "CMakeLists.txt declares no norvelta_module()")
  endif()

  # The graph itself: declared before use, and the fixed lowest layers.
  set(declared "")
  foreach(module IN LISTS modules)
    dependencies_of("${edges}" ${module} deps)
    foreach(dep IN LISTS deps)
      if(NOT dep IN_LIST declared)
        list(APPEND faults "module ${module} lists norvelta_${dep}, which is not declared above it")
      endif()
    endforeach()
    list(APPEND declared ${module})
  endforeach()
  foreach(row "base|" "platform|base" "skills|base;platform")
    string(REPLACE "|" ";" fields "${row}")
    list(POP_FRONT fields module)
    if(module IN_LIST modules)
      dependencies_of("${edges}" ${module} deps)
      if(NOT deps STREQUAL fields)
        list(APPEND faults "module ${module} must build on [${fields}] only, lists [${deps}]")
      endif()
    endif()
  endforeach()

  # Every include of every source file.
  file(GLOB_RECURSE sources RELATIVE "${root}/src" "${root}/src/*.h" "${root}/src/*.hpp" "${root}/src/*.cpp"
       "${root}/src/*.cc" "${root}/src/*.c")
  list(SORT sources)
  set(used "")
  set(reported "")
  foreach(source IN LISTS sources)
    if(source MATCHES "^([^/]+)/")
      set(from ${CMAKE_MATCH_1})
      if(NOT from IN_LIST modules)
        list(APPEND faults "src/${from} is not a module of CMakeLists.txt (no norvelta_module(${from}))")
        continue()
      endif()
      dependencies_of("${edges}" ${from} allowed)
      if(NOT from STREQUAL "base")
        list(APPEND allowed norvelta)
      endif()
    else()
      set(from "the program")
      set(allowed app)
    endif()
    file(STRINGS "${root}/src/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS includes)
      if(line MATCHES "include[ \t]*\"([^\"]*)\"")
        set(target "${CMAKE_MATCH_1}")
      elseif(line MATCHES "include[ \t]*<([^>]*)>")
        # System headers; only a folder of ours written with brackets counts.
        set(target "${CMAKE_MATCH_1}")
        if(NOT target MATCHES "^([^/]+)/" OR NOT CMAKE_MATCH_1 IN_LIST modules)
          continue()
        endif()
      else()
        continue()
      endif()
      if(NOT target MATCHES "^([a-z_0-9]+)/")
        list(APPEND faults "src/${source}: #include \"${target}\" names no folder")
        continue()
      endif()
      set(to ${CMAKE_MATCH_1})
      if(to STREQUAL from)
        continue()
      endif()
      if(NOT to IN_LIST allowed)
        # One report per forbidden edge, naming the first file that has it.
        if(NOT "${from}|${to}" IN_LIST reported)
          list(APPEND reported "${from}|${to}")
          list(APPEND faults "src/${source}: #include \"${target}\": ${from} may not include ${to}")
        endif()
        continue()
      endif()
      list(APPEND used "${from}|${to}")
    endforeach()
  endforeach()

  # Every listed dependency is needed by some include.
  foreach(edge IN LISTS edges)
    if(NOT edge IN_LIST used)
      string(REPLACE "|" ";" pair "${edge}")
      list(GET pair 0 module)
      list(GET pair 1 dep)
      list(APPEND faults "module ${module} lists norvelta_${dep} but includes nothing of src/${dep}")
    endif()
  endforeach()
  set(${out} "${faults}" PARENT_SCOPE)
endfunction()

set(failures 0)

# The real tree.
check_layers("${ROOT}" faults)
foreach(fault IN LISTS faults)
  message(SEND_ERROR "${fault}")
  math(EXPR failures "${failures} + 1")
endforeach()

# A small tree with one fault of each kind: the check must report exactly
# these.
set(tree "${WORK}/layers_fixture")
file(REMOVE_RECURSE "${tree}")
file(WRITE "${tree}/CMakeLists.txt" "
norvelta_module(base Threads::Threads)
norvelta_module(platform norvelta_base PkgConfig::GIO)
norvelta_module(skills norvelta_base norvelta_platform norvelta_server)
norvelta_module(server norvelta_base
  norvelta_skills)
norvelta_module(app norvelta_base norvelta_server norvelta_skills)
")
file(WRITE "${tree}/src/main.cpp" "#include \"app/run.h\"\n#include \"base/log.h\"\n")
file(WRITE "${tree}/src/base/log.h" "#include <string>\n#include \"base/text.h\"\n#include \"norvelta/build_config.h\"\n")
file(WRITE "${tree}/src/platform/trash.h" "#include \"base/result.h\"\n  #  include <skills/roots.h>\n")
file(WRITE "${tree}/src/skills/roots.cpp" "#include \"platform/trash.h\"\n#include \"base/log.h\"\n#include \"server/api.h\"\n")
file(WRITE "${tree}/src/server/api.cpp" "#include \"norvelta/build_config.h\"\n#include \"base/log.h\"\n#include \"skills/roots.h\"\n#include \"desktop_update/state.h\"\n#include \"loose.h\"\n")
file(WRITE "${tree}/src/app/run.cpp" "#include \"server/api.h\"\n#include \"base/log.h\"\n// #include \"sync/x.h\" is a comment\n")
file(WRITE "${tree}/src/extra/x.cpp" "#include \"base/log.h\"\n")
check_layers("${tree}" got)
set(expected
  "module skills lists norvelta_server, which is not declared above it"
  "module skills must build on [base;platform] only, lists [base;platform;server]"
  "src/extra is not a module of CMakeLists.txt (no norvelta_module(extra))"
  "src/base/log.h: #include \"norvelta/build_config.h\": base may not include norvelta"
  "src/main.cpp: #include \"base/log.h\": the program may not include base"
  "src/platform/trash.h: #include \"skills/roots.h\": platform may not include skills"
  "src/server/api.cpp: #include \"desktop_update/state.h\": server may not include desktop_update"
  "src/server/api.cpp: #include \"loose.h\" names no folder"
  "module app lists norvelta_skills but includes nothing of src/skills")
list(SORT got)
list(SORT expected)
if(NOT got STREQUAL expected)
  string(REPLACE ";" "\n  " got_lines "${got}")
  string(REPLACE ";" "\n  " expected_lines "${expected}")
  message(SEND_ERROR "the check of the fixture tree found\n  ${got_lines}\ninstead of\n  ${expected_lines}")
  math(EXPR failures "${failures} + 1")
endif()
file(REMOVE_RECURSE "${tree}")

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layering fault(s)")
endif()
