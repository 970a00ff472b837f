# Shared build rules: one library per folder, tests beside their module, signed executables.
include(GoogleTest)

# Designated initialisers leave defaulted members out on purpose.
set(VELORA_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# In a batch every file is an included one, so GCC would take a file's own anonymous-namespace types
# in its classes for types a header leaks.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VELORA_WARNINGS $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
if(VELORA_WERROR AND NOT VELORA_SANITIZE)
  list(APPEND VELORA_WARNINGS -Werror)
endif()

# mold, else lld: linking is a large part of the build with a hundred test programs, and GNU ld is
# the slowest of the three.
include(CheckLinkerFlag)
foreach(linker mold lld)
  check_linker_flag(CXX -fuse-ld=${linker} VELORA_LINKER_${linker})
  if(VELORA_LINKER_${linker})
    add_link_options(-fuse-ld=${linker})
    break()
  endif()
endforeach()

if(VELORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # Unoptimised, instrumented code runs the suite several times slower and makes programs several
  # times larger; -O1 keeps every report and its line.
  add_compile_options($<$<CONFIG:Debug>:-O1>)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14 cannot lay out the function-type check's prologue data for coroutines ("Cannot
    # represent a difference across sections").
    add_compile_options(-fno-sanitize=function)
  endif()
  # Every program keeps its leak check after it changes its uid (velora_executable and velora_test
  # link it).
  add_library(velora_sanitized_program_start OBJECT ${CMAKE_CURRENT_LIST_DIR}/SanitizedProgramStart.cpp)
  target_compile_options(velora_sanitized_program_start PRIVATE ${VELORA_WARNINGS})
endif()

# velora_program_start(target): what every program of this build runs first.
function(velora_program_start target)
  if(TARGET velora_sanitized_program_start)
    target_link_libraries(${target} PRIVATE velora_sanitized_program_start)
  endif()
endfunction()

# The installation script as the build writes it from tools/install-service (the table of locations
# fills in its folders); everything that runs or ships it takes it from here.
set(VELORA_INSTALL_SERVICE_SCRIPT ${PROJECT_BINARY_DIR}/tools/install-service/install-service.sh)

# velora_library(name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A folder with only headers becomes an INTERFACE library.
function(velora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE ${VELORA_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_LIBS})
  endif()
endfunction()

# velora_build_paths(target PRIVATE|PUBLIC|INTERFACE NAME path [NAME path ...])
# Each NAME becomes a name for a path of this build or checkout in the target's code (a const char
# array, as a string literal would decay). The paths are compiled in a small file of their own, never
# on the command line of the target's files: those then compile the same in every checkout, and
# ccache finds them from a fresh clone.
function(velora_build_paths target scope)
  set(declarations "")
  set(definitions "")
  set(macros "")
  set(rest ${ARGN})
  while(rest)
    list(POP_FRONT rest name path)
    string(APPEND declarations "extern const char velora_build_path_${name}[];\n")
    # Weak: a library and a program that links it may both name a path.
    string(APPEND definitions "[[gnu::weak]] extern const char velora_build_path_${name}[] = \"${path}\";\n")
    list(APPEND macros "${name}=velora_build_path_${name}")
  endwhile()
  list(GET ARGN 0 first)
  set(library ${target}_path_${first})
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/${library})
  file(GENERATE OUTPUT ${folder}/BuildPaths.h CONTENT "#pragma once\n${declarations}")
  file(GENERATE OUTPUT ${folder}/BuildPaths.cpp CONTENT "#include \"BuildPaths.h\"\n${definitions}")
  add_library(${library} STATIC ${folder}/BuildPaths.cpp)
  target_link_libraries(${target} ${scope} ${library})
  target_compile_definitions(${target} ${scope} ${macros})
  target_compile_options(${target} ${scope} "SHELL:-include ${folder}/BuildPaths.h")
endfunction()

# velora_sign(target): the signing tool appends the code-directory trailer after linking.
function(velora_sign target)
  if(TARGET codesign AND NOT target STREQUAL "codesign")
    add_dependencies(${target} codesign)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND $<TARGET_FILE:codesign> sign $<TARGET_FILE:${target}>
      COMMENT "Signing ${target}"
      VERBATIM)
  endif()
endfunction()

# velora_executable(name SOURCES ... [LIBS ...] [NOSIGN] [FOR_TESTS])
# FOR_TESTS: only tests run it (a test client, a stand-in), so it starts as the test programs do
#   (testsupport/TestProgramStart.cpp). A program with a source in a tests/ folder or in testsupport/
#   is one without saying so.
function(velora_executable name)
  cmake_parse_arguments(ARG "NOSIGN;FOR_TESTS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VELORA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  velora_program_start(${name})
  set(for_tests ${ARG_FOR_TESTS})
  foreach(source IN LISTS ARG_SOURCES)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
    if(path MATCHES "(^|/)tests/" OR path MATCHES "^testsupport/")
      set(for_tests ON)
    endif()
  endforeach()
  if(for_tests)
    target_link_libraries(${name} PRIVATE velora_test_program_start)
  endif()
  if(NOT ARG_NOSIGN)
    velora_sign(${name})
  endif()
endfunction()

# The test framework and the JSON library are most of what a test program's batch parses: with clang
# every test program reuses one precompiled header of them. Clang takes a precompiled header only if
# its language options match, so every test file compiles with -pthread (which GLib's and GTK's flags
# bring to some) and -O0. gcc compiles without one.
option(VELORA_PCH "Precompile the test framework's and the JSON library's headers (clang)" ON)
set(VELORA_TEST_OPTIONS ${VELORA_WARNINGS} -O0 -pthread)
# velora_test_headers(): the library whose precompiled header every test program reuses, called
# once the test framework is found.
function(velora_test_headers)
  if(NOT VELORA_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  find_package(nlohmann_json 3.11 REQUIRED)
  set(source ${PROJECT_BINARY_DIR}/velora_test_headers.cpp)
  file(GENERATE OUTPUT ${source} CONTENT "")
  add_library(velora_test_headers STATIC ${source})
  # Without a timestamp the header is the same in every build, and ccache takes what it compiled.
  # CMake marks the header a system header, which clang warns of when it compiles it as its own file.
  target_compile_options(velora_test_headers PRIVATE ${VELORA_TEST_OPTIONS} -Xclang -fno-pch-timestamp
    -Wno-pragma-system-header-outside-header)
  target_link_libraries(velora_test_headers PRIVATE GTest::gmock GTest::gtest nlohmann_json::nlohmann_json)
  target_precompile_headers(velora_test_headers PRIVATE <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>)
  # Clang takes the precompiled header alone. CMake names its source header too, behind -Xclang,
  # where ccache cannot make the path relative to the checkout: another checkout would miss.
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -Xclang -include-pch -Xclang <PCH_FILE> PARENT_SCOPE)
  # The header names the checkout and the build folder it was made in, so ccache would take every
  # test file of another checkout for a new one. It hashes the checksum beside the header instead
  # (CCACHE_PCH_EXTSUM), made from what the header is made of: the compiler, its options and the
  # headers' text once preprocessed, with the folders' names taken out. The test files wait for it
  # (a checksum older than its header would find the objects of the header before; a missing one
  # makes ccache hash the header itself, which no other checkout shares). It is a target of its own:
  # Ninja compiles a program's files before the static libraries it depends on are done, so a
  # step after the header's library would come too late.
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/velora_test_headers.dir)
  set(options ${folder}/pch-options.txt)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
  set(target_property "$<TARGET_PROPERTY:velora_test_headers,COMPILE_OPTIONS>")
  # The three headers are the system's: the build's include folders do not change them.
  set(definitions "$<FILTER:$<TARGET_PROPERTY:velora_test_headers,COMPILE_DEFINITIONS>,EXCLUDE,^$>")
  file(GENERATE OUTPUT ${options} CONTENT "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${type}} \
${CMAKE_CXX${CMAKE_CXX_STANDARD}_STANDARD_COMPILE_OPTION} $<JOIN:${target_property}, > \
$<$<BOOL:${definitions}>:-D$<JOIN:${definitions}, -D>>\n")
  set(sum ${folder}/cmake_pch.hxx.pch.sum)
  add_custom_command(OUTPUT ${sum}
    COMMAND sh -c [[{ "$1" --version && sed "s|$2||g; s|$3||g" "$4" && "$1" $(cat "$4") -E -P -x c++-header "$5"; } | sha256sum >"$6"]]
      sh ${CMAKE_CXX_COMPILER} ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${options} ${folder}/cmake_pch.hxx ${sum}
    DEPENDS ${folder}/cmake_pch.hxx.pch ${options}
    VERBATIM)
  add_custom_target(velora_test_headers_sum DEPENDS ${sum})
endfunction()

# velora_test(name LABEL unit|integration|gui [DESKTOP] [SCREEN WxHxD] SOURCES ... [LIBS ...]
#             [TIMEOUT seconds] [TIMEOUTS filter seconds [filter seconds ...]] [LANGUAGES tag...] [COST seconds])
# DESKTOP: each test runs in a desktop session of its own (scripts/desktop-run).
# SCREEN: the virtual screen of a gui test (scripts/gui-run's default otherwise).
# TIMEOUT: every test's limit, 120 seconds unless given.
# TIMEOUTS: the limit of the tests a GoogleTest filter ("Suite.*:Other.*") selects; the filters
#   must not overlap. Tests that need a longer limit then share a program with the others.
# LANGUAGES: each test runs once per language (LANGUAGE=tag), named with ".tag" at the end.
# COST: about how long each test runs; a parallel CTest starts the costliest first, so a long one
#   that would start late does not run alone at the end.
function(velora_test name)
  cmake_parse_arguments(ARG "DESKTOP" "LABEL;TIMEOUT;SCREEN;COST" "SOURCES;LIBS;LANGUAGES;TIMEOUTS" ${ARGN})
  if(NOT ARG_LABEL)
    message(FATAL_ERROR "velora_test(${name}) needs a LABEL")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  list(LENGTH ARG_TIMEOUTS timeouts_length)
  math(EXPR odd "${timeouts_length} % 2")
  if(odd)
    message(FATAL_ERROR "velora_test(${name}): TIMEOUTS takes pairs of a filter and seconds")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # What a test exercises is in its libraries, optimised as they ship (or as the sanitizer build
  # optimises them); the test's own files are not optimised: under the sanitizer they compile a third
  # faster (gcc gains less), and the suites run no slower.
  target_compile_options(${name} PRIVATE ${VELORA_TEST_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads
    velora_test_program_start)
  velora_program_start(${name})
  if(TARGET velora_test_headers)
    target_precompile_headers(${name} REUSE_FROM velora_test_headers)
    add_dependencies(${name} velora_test_headers velora_test_headers_sum)
  endif()
  velora_sign(${name})
  set(emulator "")
  if(ARG_SCREEN)
    # Given to scripts/gui-run by the command itself, so that test properties stay free for others.
    list(APPEND emulator env GUI_RUN_SCREEN=${ARG_SCREEN})
  endif()
  if(ARG_LABEL STREQUAL "gui")
    # Each gui test runs on a display and session bus of its own.
    list(APPEND emulator ${PROJECT_SOURCE_DIR}/scripts/gui-run)
  endif()
  if(ARG_DESKTOP)
    list(APPEND emulator ${PROJECT_SOURCE_DIR}/scripts/desktop-run)
  endif()
  if(emulator)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  endif()
  # One discovery a limit: each filter's tests with theirs, then the rest (the filters negated) with
  # TIMEOUT.
  set(rest ${ARG_TIMEOUTS})
  set(excluded "")
  set(discoveries 0)
  while(rest)
    list(POP_FRONT rest filter seconds)
    set(filter_${discoveries} "${filter}")
    set(seconds_${discoveries} ${seconds})
    math(EXPR discoveries "${discoveries} + 1")
    string(APPEND excluded ":${filter}")
  endwhile()
  set(filter_${discoveries} "")
  if(excluded)
    string(SUBSTRING "${excluded}" 1 -1 excluded)
    set(filter_${discoveries} "-${excluded}")
  endif()
  set(seconds_${discoveries} ${ARG_TIMEOUT})
  set(cost "")
  if(ARG_COST)
    set(cost COST ${ARG_COST})
  endif()
  set(languages ${ARG_LANGUAGES})
  if(NOT languages)
    set(languages NONE)
  endif()
  foreach(language IN LISTS languages)
    set(per_language "")
    set(environment "")
    if(ARG_LANGUAGES)
      set(per_language TEST_SUFFIX .${language})
      set(environment ENVIRONMENT LANGUAGE=${language})
    endif()
    foreach(index RANGE ${discoveries})
      gtest_discover_tests(${name}
        DISCOVERY_TIMEOUT 60
        TEST_FILTER "${filter_${index}}"
        ${per_language}
        PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${seconds_${index}} ${environment} ${cost})
    endforeach()
  endforeach()
endfunction()

# velora_benchmark(name [DESKTOP] SOURCES ... [LIBS ...])
function(velora_benchmark name)
  if(NOT VELORA_BENCH OR VELORA_SANITIZE)
    return()
  endif()
  cmake_parse_arguments(ARG "DESKTOP" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VELORA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  set_property(GLOBAL APPEND PROPERTY VELORA_BENCHMARKS ${name})
  # DESKTOP: it needs a desktop user and session (scripts/desktop-run, as root); scripts/bench finds
  # a file "<name>.desktop" beside it.
  set(marker ${CMAKE_BINARY_DIR}/bench/${name}.desktop)
  if(ARG_DESKTOP)
    file(WRITE ${marker} "")
  else()
    file(REMOVE ${marker})
  endif()
endfunction()

# velora_fuzzer(name SOURCES ... [LIBS ...]): a libFuzzer program under build-fuzz/fuzz/.
function(velora_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize=function)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers ${name})
endfunction()

# velora_add_subfolders(): adds every sub-folder of the current folder that has a CMakeLists.txt,
# for folders that hold one target per sub-folder.
function(velora_add_subfolders)
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY ${entry} AND EXISTS ${entry}/CMakeLists.txt)
      add_subdirectory(${entry})
    endif()
  endforeach()
endfunction()

# velora_ui_host(target [libraries...]): a program that may load the toolkit modules of platform/ui
# and platform/web. The modules are built against the widget model inside the program, so the
# program exports its symbols and carries the whole model (and the web layer, when it loads WebKit).
function(velora_ui_host target)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  # One group: CMake drops repeated link options, so a second --whole-archive would vanish and
  # leave that library's unreferenced symbols out of the program.
  set(whole "LINKER:--whole-archive")
  foreach(library IN ITEMS velora_ui ${ARGN})
    list(APPEND whole $<TARGET_FILE:${library}>)
    add_dependencies(${target} ${library})
  endforeach()
  list(APPEND whole "LINKER:--no-whole-archive")
  target_link_options(${target} PRIVATE ${whole})
endfunction()

# velora_application_bundle(name OUTPUT folder CLIENT target HELPER target CORE target
#                           [LAUNCHER target] [ROUTE target] [MODULES targets...] [VERSION text]
#                           [DOCUMENTS])
# The application folder as the product ships it, from signed executables: the client as
# Contents/MacOS/VeloraClient, the helper copy, the core in the resource bundle, the installation
# script and the signing tool it verifies with; optionally the login launcher in
# Contents/Library/LoginItems, the route tool beside the client, the toolkit modules in
# Contents/Frameworks, the built-in documents and the version text the update check compares (a
# bundle without one runs as a development build).
function(velora_application_bundle name)
  cmake_parse_arguments(ARG "DOCUMENTS" "OUTPUT;CLIENT;HELPER;CORE;LAUNCHER;ROUTE;VERSION" "MODULES" ${ARGN})
  set(contents ${ARG_OUTPUT}/Contents)
  set(core ${contents}/Resources/VeloraClient_VeloraClient.bundle/Core)
  set(info ${CMAKE_CURRENT_BINARY_DIR}/${name}-Info.plist)
  set(script ${VELORA_INSTALL_SERVICE_SCRIPT})
  set(info_text [=[<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>VeloraClient</string>
	<key>CFBundleIdentifier</key>
	<string>com.tesmora.mac</string>
@version_entry@</dict>
</plist>
]=])
  set(version_entry "")
  if(ARG_VERSION)
    set(version_entry "\t<key>CFBundleShortVersionString</key>\n\t<string>${ARG_VERSION}</string>\n")
  endif()
  string(REPLACE "@version_entry@" "${version_entry}" info_text "${info_text}")
  file(WRITE ${info} "${info_text}")
  set(extra_commands)
  set(extra_depends)
  if(ARG_LAUNCHER)
    set(launcher ${contents}/Library/LoginItems/TesmoraLoginLauncher.app/Contents)
    set(launcher_info ${CMAKE_CURRENT_BINARY_DIR}/${name}-launcher-Info.plist)
    file(WRITE ${launcher_info} [=[<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>TesmoraLoginLauncher</string>
	<key>CFBundleIdentifier</key>
	<string>com.tesmora.mac.loginlauncher</string>
</dict>
</plist>
]=])
    list(APPEND extra_commands
      COMMAND ${CMAKE_COMMAND} -E make_directory ${launcher}/MacOS
      COMMAND ${CMAKE_COMMAND} -E copy ${launcher_info} ${launcher}/Info.plist
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${ARG_LAUNCHER}> ${launcher}/MacOS/TesmoraLoginLauncher)
    list(APPEND extra_depends ${ARG_LAUNCHER})
  endif()
  if(ARG_ROUTE)
    list(APPEND extra_commands COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${ARG_ROUTE}> ${contents}/MacOS/route)
    list(APPEND extra_depends ${ARG_ROUTE})
  endif()
  foreach(module IN LISTS ARG_MODULES)
    list(APPEND extra_commands
      COMMAND ${CMAKE_COMMAND} -E make_directory ${contents}/Frameworks
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${module}> ${contents}/Frameworks/$<TARGET_FILE_NAME:${module}>)
    list(APPEND extra_depends ${module})
  endforeach()
  if(ARG_DOCUMENTS)
    set(documents ${contents}/Resources/VeloraClient_VeloraClient.bundle)
    list(APPEND extra_commands
      COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/resources/DomainConfiguration
        ${documents}/DomainConfiguration
      COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/resources/RoutingRules ${documents}/RoutingRules)
    list(APPEND extra_depends ${PROJECT_SOURCE_DIR}/resources/DomainConfiguration/s.json
      ${PROJECT_SOURCE_DIR}/resources/RoutingRules/routing-rules.json)
  endif()
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${contents}/MacOS ${contents}/Library/Helpers ${core}
    COMMAND ${CMAKE_COMMAND} -E copy ${info} ${contents}/Info.plist
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${ARG_CLIENT}> ${contents}/MacOS/VeloraClient
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${ARG_HELPER}> ${contents}/Library/Helpers/VeloraHelper
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:VeloraProxyStore> ${contents}/Library/Helpers/VeloraProxyStore
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${ARG_CORE}> ${core}/sing-box
    COMMAND ${CMAKE_COMMAND} -E copy ${script} ${contents}/Resources/install-service.sh
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:codesign> ${contents}/Resources/codesign
    ${extra_commands}
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_CURRENT_BINARY_DIR}/${name}.stamp
    DEPENDS ${ARG_CLIENT} ${ARG_HELPER} VeloraProxyStore ${ARG_CORE} codesign install_service_script_file ${script}
      ${extra_depends}
    VERBATIM)
  add_custom_target(${name} DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${name}.stamp)
endfunction()
