# Shared helpers for the project's targets. Libraries and tests pick up the
# sources of their folder, so adding a file never means editing a list.

set(ORBEL_WARNINGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Wunused -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
if(ORBEL_WERROR)
  list(APPEND ORBEL_WARNINGS -Werror)
endif()

function(orbel_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${ORBEL_WARNINGS}>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra $<$<BOOL:${ORBEL_WERROR}>:-Werror>>)
endfunction()

# orbel_library(NAME DIR [DEPS ...]): a static library of every source in DIR
# (not recursing into subfolders named linux/ or tests/).
function(orbel_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;PUBLIC_INCLUDES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c ${dir}/*.S)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    orbel_warnings(${name})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    target_include_directories(${name} PUBLIC ${ARG_PUBLIC_INCLUDES})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    target_include_directories(${name} INTERFACE ${ARG_PUBLIC_INCLUDES})
  endif()
endfunction()

# orbel_test(NAME DIR LABEL [DEPS ...]): one GoogleTest executable of every
# source in DIR, registered with CTest under LABEL.
function(orbel_test name dir label)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${srcs})
  orbel_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} orbel_test_support GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    ORBEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ORBEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # The labels are set once the tests are listed: a list of labels given in
  # PROPERTIES above would be split into further property names.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file}
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${label};${ARG_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()
