# Build helpers shared by every area.

include(CMakeParseArguments)
include(GoogleTest)

# A shared library made only of whole static archives still needs one source of its own.
set(QUARNIX_EMPTY_SOURCE ${CMAKE_BINARY_DIR}/generated/quarnix_empty.cpp)
if(NOT EXISTS ${QUARNIX_EMPTY_SOURCE})
  file(WRITE ${QUARNIX_EMPTY_SOURCE} "// intentionally empty\n")
endif()

# True when `area` is selected by QUARNIX_AREAS (or QUARNIX_AREAS is empty).
function(quarnix_area_selected area out)
  if(QUARNIX_AREAS STREQUAL "")
    set(${out} TRUE PARENT_SCOPE)
  else()
    list(FIND QUARNIX_AREAS ${area} idx)
    if(idx GREATER -1)
      set(${out} TRUE PARENT_SCOPE)
    else()
      set(${out} FALSE PARENT_SCOPE)
    endif()
  endif()
endfunction()

macro(quarnix_add_area area)
  quarnix_area_selected(${area} _selected)
  if(_selected AND EXISTS ${PROJECT_SOURCE_DIR}/${area}/CMakeLists.txt)
    add_subdirectory(${area})
    if(EXISTS ${PROJECT_SOURCE_DIR}/tests/${area}/CMakeLists.txt)
      add_subdirectory(tests/${area})
    endif()
  endif()
endmacro()

# quarnix_component(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library quarnix_<name>_static of position-independent code, which tests link so
# that internal routines are reachable, with the project root on its include path.
function(quarnix_component name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(quarnix_${name}_static STATIC ${A_SOURCES})
  target_include_directories(quarnix_${name}_static PUBLIC ${PROJECT_SOURCE_DIR})
  if(A_PUBLIC_LIBS)
    target_link_libraries(quarnix_${name}_static PUBLIC ${A_PUBLIC_LIBS})
  endif()
  if(A_PRIVATE_LIBS)
    target_link_libraries(quarnix_${name}_static PRIVATE ${A_PRIVATE_LIBS})
  endif()
endfunction()

# A shared library must resolve every symbol itself (sanitizer runtimes are the exception), and
# binds calls between its own functions directly instead of through its PLT: nothing is meant
# to interpose on them, and the CPU's step loop crosses source files on every tick.
function(quarnix_no_undefined target)
  if(QUARNIX_SANITIZE STREQUAL "")
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
  target_link_options(${target} PRIVATE "LINKER:-Bsymbolic-functions")
endfunction()

# quarnix_deliverable(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A deliverable libquarnix_<name>.so built from the component of the same name.
function(quarnix_deliverable name)
  quarnix_component(${name} ${ARGN})
  add_library(quarnix_${name} SHARED ${QUARNIX_EMPTY_SOURCE})
  target_link_libraries(quarnix_${name}
    PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,quarnix_${name}_static>")
  target_include_directories(quarnix_${name} INTERFACE ${PROJECT_SOURCE_DIR})
  quarnix_no_undefined(quarnix_${name})
endfunction()

# quarnix_test(<area> <name> SOURCES ... [LIBS ...] [TIMEOUT s] [RESOURCE_LOCK r] [NO_DISCOVER])
# A GoogleTest program tests/<area>/<name> whose cases run as CTest tests labelled <area>.
# NO_DISCOVER registers the program as one test (for programs that are not GoogleTest).
# RESOURCE_LOCK keeps its tests from running at the same time as other tests holding `r`.
function(quarnix_test area name)
  cmake_parse_arguments(A "NO_DISCOVER" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;ARGS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/${area})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    QUARNIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUARNIX_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QUARNIX_TESTDATA_DIR="${QUARNIX_TESTDATA_DIR}"
    QUARNIX_BENCH_DIR="${QUARNIX_BENCH_DIR}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(A_NO_DISCOVER)
    target_link_libraries(${name} PRIVATE ${A_LIBS})
    add_test(NAME ${area}.${name} COMMAND ${name} ${A_ARGS})
    set_tests_properties(${area}.${name} PROPERTIES LABELS ${area} TIMEOUT ${A_TIMEOUT})
    if(A_RESOURCE_LOCK)
      set_tests_properties(${area}.${name} PROPERTIES RESOURCE_LOCK ${A_RESOURCE_LOCK})
    endif()
  else()
    target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    set(lock "")
    if(A_RESOURCE_LOCK)
      set(lock RESOURCE_LOCK ${A_RESOURCE_LOCK})
    endif()
    gtest_discover_tests(${name}
      TEST_PREFIX "${area}."
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${area} TIMEOUT ${A_TIMEOUT} ${lock})
  endif()
endfunction()

# quarnix_test_rom(<test> <source.asm> <definition> [LISTING <listing definition>]
#                  [INCLUDES <file.inc>...])
# Assembles a test's small flat ROM image with nasm into the current binary folder and passes
# its path to the test program as the compile definition <definition>; with LISTING also nasm's
# listing of it, whose path goes in <listing definition> (tests take label addresses from it).
# Sources include files by their path from the source root; INCLUDES names them, so that a
# change of one assembles the image again.
function(quarnix_test_rom test source definition)
  cmake_parse_arguments(A "" "LISTING" "INCLUDES" ${ARGN})
  get_filename_component(stem ${source} NAME_WE)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${stem}.bin)
  set(outputs ${output})
  set(listing_args "")
  if(A_LISTING)
    set(listing ${CMAKE_CURRENT_BINARY_DIR}/${stem}.lst)
    list(APPEND outputs ${listing})
    set(listing_args -l ${listing})
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND nasm -f bin -i ${PROJECT_SOURCE_DIR}/ ${listing_args} -o ${output}
            ${CMAKE_CURRENT_SOURCE_DIR}/${source}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${source} ${A_INCLUDES}
    VERBATIM)
  add_custom_target(${test}_${stem} DEPENDS ${outputs})
  add_dependencies(${test} ${test}_${stem})
  target_compile_definitions(${test} PRIVATE ${definition}="${output}")
  if(A_LISTING)
    target_compile_definitions(${test} PRIVATE ${A_LISTING}="${listing}")
  endif()
endfunction()

# The hub library libquarnix_frontend_common: every emulator component that exists
# (CPU core, devices, machine, probe and the front-end parts), linked whole.
function(quarnix_add_frontend_common)
  set(parts "")
  foreach(c core devices machine probe frontend_render frontend_runtime frontend_remote)
    if(TARGET quarnix_${c}_static)
      list(APPEND parts quarnix_${c}_static)
    endif()
  endforeach()
  if(NOT parts)
    return()
  endif()
  add_library(quarnix_frontend_common SHARED ${QUARNIX_EMPTY_SOURCE})
  foreach(p IN LISTS parts)
    target_link_libraries(quarnix_frontend_common PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${p}>")
  endforeach()
  target_include_directories(quarnix_frontend_common INTERFACE ${PROJECT_SOURCE_DIR})
  quarnix_no_undefined(quarnix_frontend_common)
endfunction()
