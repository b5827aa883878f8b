# Shared build helpers: warning flags, libraries, tests and folder discovery.

set(ZV_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-unused-parameter)
if(ZV_SANITIZE)
  # GCC 12 reports false maybe-uninitialized warnings inside the standard
  # library (<regex>, <functional>) once the sanitizers instrument it; the
  # plain build keeps the check.
  list(APPEND ZV_WARNINGS -Wno-maybe-uninitialized)
endif()

# zv_add_subdirectories(): add every direct subfolder that has a CMakeLists.txt,
# in name order; folders listed in FIRST go before the rest.
# ZV_ONLY (a ;-list of folder names) limits the build to those areas while one
# area is being worked on; proto and common are always built.
set(ZV_ONLY "" CACHE STRING "Build only these folders (empty: all)")
function(zv_add_subdirectories)
  cmake_parse_arguments(ARG "" "" "FIRST" ${ARGN})
  foreach(dir IN LISTS ARG_FIRST)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child IN LISTS children)
    get_filename_component(dir ${child} DIRECTORY)
    set(wanted TRUE)
    if(ZV_ONLY AND NOT dir IN_LIST ZV_ONLY AND NOT dir STREQUAL "proto" AND NOT dir STREQUAL "common")
      set(wanted FALSE)
    endif()
    if(wanted AND NOT dir IN_LIST ARG_FIRST)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# zv_library(name SOURCES ... DEPS ...): a static library of our own code.
function(zv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZV_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# zv_executable(name SOURCES ... DEPS ...): a program of our own code.
function(zv_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZV_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# zv_test(name SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s]): a GoogleTest
# program whose cases are registered with CTest one by one.
function(zv_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZV_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# zv_area(name DEPS ...): the library zv_<name> of every .cpp and .c file in the
# current folder (and its subfolders), so that adding a source needs no edit here.
function(zv_area name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  zv_library(zv_${name} SOURCES ${srcs} DEPS ${ARG_DEPS})
endfunction()

# zv_area_tests(DEPS ... [LABELS ...]): one test program for every *Test.cpp in
# the current folder, named after the folder and the file.
function(zv_area_tests)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;LABELS" ${ARGN})
  get_filename_component(area ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(base ${src} NAME_WE)
    set(timeout_arg)
    if(ARG_TIMEOUT)
      set(timeout_arg TIMEOUT ${ARG_TIMEOUT})
    endif()
    zv_test(${area}_${base} SOURCES ${src} DEPS ${ARG_DEPS} LABELS ${area} ${ARG_LABELS} ${timeout_arg})
  endforeach()
endfunction()
