# Shared build helpers: warning flags, libraries, tests and folder discovery.

set(ZV_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-unused-parameter)
if(ZV_SANITIZE)
  # GCC 12 reports false maybe-uninitialized warnings inside the standard
  # library (<regex>, <functional>) once the sanitizers instrument it; the
  # plain build keeps the check.
  list(APPEND ZV_WARNINGS -Wno-maybe-uninitialized)
endif()

# ZV_FUZZ: the clang build of the fuzz targets (made by the sanitizer build in
# <build>/fuzz, see zv_fuzz_target). Everything is compiled with libFuzzer's
# coverage and the sanitizers; clang's own warnings are not the gate here.
# Pointer-overflow reports can be suppressed (cmake/fuzzUbsan.supp): the
# parse stack of the system's rapidjson (1.1.0) adds to a null pointer on
# every document; runFuzz.sh still stops at the first report it does not
# suppress.
option(ZV_FUZZ "Build the libFuzzer targets (clang only)" OFF)
set(ZV_FUZZ_SECONDS 8 CACHE STRING "How long CI runs each fuzz target")
if(ZV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -fsanitize-recover=pointer-overflow)
  add_link_options(-fsanitize=address,undefined)
  set(ZV_WARNINGS -w)
  add_custom_target(zv_fuzzers)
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
  set_property(GLOBAL APPEND PROPERTY ZV_LIBRARIES ${name})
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
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  zv_label_discovered_tests(${name} ${ARG_LABELS})
endfunction()

# zv_label_discovered_tests(target labels...): gives every case that
# gtest_discover_tests finds in `target` all the labels. Its PROPERTIES go
# through a command line that flattens a list, so a LABELS list there keeps only
# its first label; this script runs once the cases are defined, over the list of
# them that discovery leaves in <target>_TESTS.
function(zv_label_discovered_tests target)
  set(labels ${ARGN})
  list(REMOVE_DUPLICATES labels)
  if(NOT labels)
    return()
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${script}
    "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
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

# zv_fuzz_target(name SOURCES ... DEPS ...): a libFuzzer target over one parser
# of outside bytes, with its seed corpus in corpus/<name>/ beside the sources.
# The clang build (ZV_FUZZ) builds it; the sanitizer build builds that clang
# build in <build>/fuzz and runs every target for ZV_FUZZ_SECONDS as a test
# (label fuzz). Inputs it finds go to <build>/.../fuzz-<name>, never into the
# repository; a crash leaves its input there and fails the test.
find_program(ZV_CLANGXX clang++)
function(zv_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ZV_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE ${ZV_WARNINGS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(zv_fuzzers ${name})
  elseif(ZV_SANITIZE AND ZV_CLANGXX)
    file(RELATIVE_PATH rel ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
    add_test(NAME fuzz_${name}
      COMMAND ${PROJECT_SOURCE_DIR}/cmake/runFuzz.sh ${PROJECT_BINARY_DIR}/fuzz/${rel}/${name}
              ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name} ${CMAKE_CURRENT_BINARY_DIR}/fuzz-${name}
              ${ZV_FUZZ_SECONDS})
    set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()

# zv_fuzz_build(): in the sanitizer build, the clang build of every fuzz target
# in <build>/fuzz, remade with each build (a no-op when nothing changed).
function(zv_fuzz_build)
  if(ZV_FUZZ OR NOT ZV_SANITIZE OR NOT ZV_CLANGXX)
    return()
  endif()
  find_program(ZV_CLANGC clang)
  include(ExternalProject)
  ExternalProject_Add(zv_fuzz_build
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${PROJECT_BINARY_DIR}/fuzz
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS -DCMAKE_C_COMPILER=${ZV_CLANGC} -DCMAKE_CXX_COMPILER=${ZV_CLANGXX} -DZV_FUZZ=ON
               -DZV_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g"
               "-DCMAKE_C_FLAGS_DEBUG=-O1 -g"
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target zv_fuzzers --parallel 4
    INSTALL_COMMAND ""
    BUILD_ALWAYS TRUE
    USES_TERMINAL_BUILD TRUE)
endfunction()

# zv_library_graph(file): writes one line per library of our own, "name<TAB>
# folder of its sources<TAB>dep;dep;...", for the layering check (tests/layering).
function(zv_library_graph file)
  get_property(libs GLOBAL PROPERTY ZV_LIBRARIES)
  set(text "")
  foreach(lib IN LISTS libs)
    get_target_property(dir ${lib} SOURCE_DIR)
    get_target_property(deps ${lib} LINK_LIBRARIES)
    get_target_property(srcs ${lib} SOURCES)
    if(NOT deps)
      set(deps "")
    endif()
    # The library's own folder: the one that holds all its sources.
    foreach(src IN LISTS srcs)
      if(NOT IS_ABSOLUTE ${src})
        set(src ${dir}/${src})
      endif()
      get_filename_component(src_dir ${src} DIRECTORY)
      if(NOT common)
        set(common ${src_dir})
      endif()
      while(NOT src_dir MATCHES "^${common}(/|$)" AND NOT common STREQUAL "/")
        get_filename_component(common ${common} DIRECTORY)
      endwhile()
    endforeach()
    if(common)
      set(dir ${common})
    endif()
    unset(common)
    string(APPEND text "${lib}\t${dir}\t${deps}\n")
  endforeach()
  file(WRITE ${file} "${text}")
endfunction()
