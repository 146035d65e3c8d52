# The payload the launcher carries: the launcher's icon, the demo application
# committed as a git bundle, a model blob, and the runtimes its launcher.json
# pins by file:// addresses in the build folder. scripts/payload/make_payload
# does the work.

set(ORBEL_BUN "${PROJECT_SOURCE_DIR}/build/tools/bun" CACHE FILEPATH
    "The bun binary the demo application is pinned to (scripts/setup fetches it)")
set(ORBEL_PAYLOAD_SCRIPT "${PROJECT_SOURCE_DIR}/scripts/payload/make_payload")
set(ORBEL_PAYLOAD_DIR "${PROJECT_BINARY_DIR}/payload")

file(GLOB_RECURSE orbel_demo_files CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/demo/package.json ${PROJECT_SOURCE_DIR}/demo/bun.lock
  ${PROJECT_SOURCE_DIR}/demo/packages/* ${PROJECT_SOURCE_DIR}/demo/vendor/*)
list(FILTER orbel_demo_files EXCLUDE REGEX "/node_modules/")

add_custom_command(
  OUTPUT ${ORBEL_PAYLOAD_DIR}/bun-linux-x64.zip
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ORBEL_PAYLOAD_DIR}
  COMMAND ${ORBEL_PAYLOAD_SCRIPT} zip --member bun --input ${ORBEL_BUN}
          --output ${ORBEL_PAYLOAD_DIR}/bun-linux-x64.zip
  DEPENDS ${ORBEL_BUN} ${ORBEL_PAYLOAD_SCRIPT}
  COMMENT "Packing bun for the carried payload")
add_custom_command(
  OUTPUT ${ORBEL_PAYLOAD_DIR}/pelora-engine-linux-x64.zip
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ORBEL_PAYLOAD_DIR}
  COMMAND ${ORBEL_PAYLOAD_SCRIPT} zip --member pelora-engine --input $<TARGET_FILE:demo-engine>
          --output ${ORBEL_PAYLOAD_DIR}/pelora-engine-linux-x64.zip
  DEPENDS demo-engine ${ORBEL_PAYLOAD_SCRIPT}
  COMMENT "Packing the demo engine for the carried payload")

# The launcher's icon: the view's mark, drawn by orbel-render at each size the
# desktops ask for, in one ICO file that every payload carries as resource 1.
set(ORBEL_ICON_SIZES 16 24 32 48 64 128 256)
set(ORBEL_ICON ${ORBEL_PAYLOAD_DIR}/icon/launcher.ico)
set(orbel_icon_draws)
set(orbel_icon_images)
foreach(size ${ORBEL_ICON_SIZES})
  list(APPEND orbel_icon_draws COMMAND orbel-render --mark ${size} ${ORBEL_PAYLOAD_DIR}/icon/mark-${size}.png)
  list(APPEND orbel_icon_images ${ORBEL_PAYLOAD_DIR}/icon/mark-${size}.png)
endforeach()
add_custom_command(
  OUTPUT ${ORBEL_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ORBEL_PAYLOAD_DIR}/icon
  ${orbel_icon_draws}
  COMMAND ${ORBEL_PAYLOAD_SCRIPT} icon --output ${ORBEL_ICON} ${orbel_icon_images}
  DEPENDS orbel-render ${ORBEL_PAYLOAD_SCRIPT}
  COMMENT "Drawing the launcher's icon")

# orbel_payload(NAME [ARGS...]): the target orbel_payload_NAME, an object
# library holding the resource table and the pins of one payload, made with
# the tree step's extra ARGS (for example --crash-before-ready).
function(orbel_payload name)
  set(dir ${ORBEL_PAYLOAD_DIR}/${name})
  set(zips ${ORBEL_PAYLOAD_DIR}/bun-linux-x64.zip ${ORBEL_PAYLOAD_DIR}/pelora-engine-linux-x64.zip)
  add_custom_command(
    OUTPUT ${dir}/payload.json ${dir}/Orbel.bundle ${dir}/model.vmdl
    COMMAND ${ORBEL_PAYLOAD_SCRIPT} tree --demo ${PROJECT_SOURCE_DIR}/demo --bun ${ORBEL_BUN}
            --bun-zip ${ORBEL_PAYLOAD_DIR}/bun-linux-x64.zip
            --engine-zip ${ORBEL_PAYLOAD_DIR}/pelora-engine-linux-x64.zip --out ${dir} ${ARGN}
    DEPENDS ${zips} ${orbel_demo_files} ${ORBEL_PAYLOAD_SCRIPT}
    COMMENT "Committing the demo application for payload ${name}")
  add_custom_command(
    OUTPUT ${dir}/payload_rcdata.S ${dir}/carried_payload.c
    COMMAND ${ORBEL_PAYLOAD_SCRIPT} sources --payload ${dir}/payload.json --icon ${ORBEL_ICON}
            --asm ${dir}/payload_rcdata.S --c ${dir}/carried_payload.c
    DEPENDS ${dir}/payload.json ${ORBEL_ICON} ${ORBEL_PAYLOAD_SCRIPT}
    COMMENT "Writing the resource table of payload ${name}")
  set_source_files_properties(${dir}/payload_rcdata.S PROPERTIES
    OBJECT_DEPENDS "${dir}/Orbel.bundle;${dir}/model.vmdl;${ORBEL_ICON}")
  add_library(orbel_payload_${name} OBJECT ${dir}/payload_rcdata.S ${dir}/carried_payload.c)
  target_include_directories(orbel_payload_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()
