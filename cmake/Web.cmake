# The embedded interface: a build tool compresses every file of web/dist with
# Brotli into generated C++ (path, content type, policy, bytes) that becomes
# part of norvelta_app, together with the window icon. A tree without
# web/dist still builds: the table then holds a one-page placeholder.

add_executable(embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)
target_include_directories(embed_assets PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI)

set(NORVELTA_WEB_DIST ${CMAKE_SOURCE_DIR}/web/dist CACHE PATH "Built interface to embed")
# CONFIGURE_DEPENDS: a rebuilt interface (new hashed names) re-runs the glob
# at build time, so the table always matches what web/dist holds.
file(GLOB_RECURSE web_dist_files CONFIGURE_DEPENDS ${NORVELTA_WEB_DIST}/*)
if(NOT web_dist_files)
  message(WARNING "${NORVELTA_WEB_DIST} is empty or missing: embedding a placeholder page (run `make web`)")
endif()

set(web_assets_cpp ${CMAKE_BINARY_DIR}/generated/norvelta/web_assets.cpp)
add_custom_command(
  OUTPUT ${web_assets_cpp}
  COMMAND embed_assets web ${NORVELTA_WEB_DIST} ${web_assets_cpp}
  DEPENDS embed_assets ${web_dist_files} ${CMAKE_BINARY_DIR}/generated/norvelta/build_config.h
  COMMENT "Embedding the interface from ${NORVELTA_WEB_DIST}"
  VERBATIM)

set(app_icon_png ${CMAKE_SOURCE_DIR}/icons/128x128.png)
set(app_icon_cpp ${CMAKE_BINARY_DIR}/generated/norvelta/app_icon.cpp)
add_custom_command(
  OUTPUT ${app_icon_cpp}
  COMMAND embed_assets icon ${app_icon_png} ${app_icon_cpp}
  DEPENDS embed_assets ${app_icon_png}
  COMMENT "Embedding the window icon"
  VERBATIM)

target_sources(norvelta_app PRIVATE ${web_assets_cpp} ${app_icon_cpp})

# Benchmark helpers that are not *_bench.cpp programs: the bare WebKitGTK
# window that the start-up benchmark measures the application against.
if(NORVELTA_BUILD_BENCH)
  add_executable(probe_window ${CMAKE_SOURCE_DIR}/bench/probe_window.cpp)
  target_include_directories(probe_window PRIVATE ${CMAKE_SOURCE_DIR}/bench)
  target_link_libraries(probe_window PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT)
endif()
