# Build conventions shared by every folder: warnings, sanitizers, the staged install
# tree and the helpers that put programs, bundles and tests into it.

set(QD_STAGE "${CMAKE_BINARY_DIR}/stage" CACHE PATH "Staged installation root")
# The root the programs fall back to when QD_ROOT is not set.
set(QD_INSTALL_ROOT "${QD_STAGE}" CACHE PATH "Root below which the system's absolute paths resolve")

set(QD_PANE_BUNDLE "${QD_STAGE}/Library/PreferencePanes/Quilldeck.prefPane")
set(QD_PANE_CONTENTS "${QD_PANE_BUNDLE}/Contents")
set(QD_PANE_RESOURCES "${QD_PANE_CONTENTS}/Resources")
set(QD_SUPPORT_DIR "${QD_PANE_RESOURCES}/Support")
set(QD_AGENT_BUNDLE "${QD_SUPPORT_DIR}/Quilldeck Background.app")
set(QD_ENROLL_BUNDLE "${QD_SUPPORT_DIR}/EnrollLoginItem.app")
set(QD_KEXT_BUNDLE "${QD_STAGE}/System/Library/Extensions/TavrenholmMouseDriver.kext")
set(QD_UPDATER_BUNDLE "${QD_STAGE}/Applications/Utilities/Tavrenholm Freshline.app")
set(QD_INSTALLER_BUNDLE "${QD_STAGE}/Applications/Utilities/TavrenholmInstaller.app")
# Command-line tools and the platform's daemons.
set(QD_TOOLS_DIR "${QD_STAGE}/usr/local/bin")

set(QD_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

if(QD_FUZZ)
    # Every library in the fuzz build carries coverage and the sanitizers.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

if(QD_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

# Properties every project target gets.
function(qd_project_target target)
    target_compile_options(${target} PRIVATE ${QD_WARNINGS})
    target_compile_definitions(${target} PRIVATE QD_INSTALL_ROOT="${QD_INSTALL_ROOT}"
                                                 QD_VERSION="${QD_VERSION}")
endfunction()

# qd_library(name [STATIC|SHARED|MODULE] SOURCES ... [LIBS ...])
# The folder itself holds the public headers.
function(qd_library name)
    cmake_parse_arguments(ARG "STATIC;SHARED;MODULE" "" "SOURCES;LIBS" ${ARGN})
    set(kind STATIC)
    if(ARG_SHARED)
        set(kind SHARED)
    elseif(ARG_MODULE)
        set(kind MODULE)
    endif()
    add_library(${name} ${kind} ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    qd_project_target(${name})
endfunction()

# qd_split_debug_info(<target>)
# A staged binary is installed the way a distribution ships it: code and the dynamic symbols
# only. Its debug info and symbol table move to ".debug/<file>.debug" beside it, named by a
# debug link, where gdb looks for it.
# Loading is faster without it (less to map, fewer page faults).
function(qd_split_debug_info target)
    set(file "$<TARGET_FILE:${target}>")
    set(debug "$<TARGET_FILE_DIR:${target}>/.debug/$<TARGET_FILE_NAME:${target}>.debug")
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E make_directory "$<TARGET_FILE_DIR:${target}>/.debug"
        COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug "${file}" "${debug}"
        COMMAND "${CMAKE_OBJCOPY}" --strip-unneeded --remove-section=.comment
                "--add-gnu-debuglink=${debug}" "${file}"
        VERBATIM)
endfunction()

# qd_program(name DESTINATION <dir> [OUTPUT_NAME <file>] SOURCES ... [LIBS ...])
# Builds straight into the staged tree so that tests and `make run` use the real layout.
function(qd_program name)
    cmake_parse_arguments(ARG "" "DESTINATION;OUTPUT_NAME" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    if(NOT ARG_DESTINATION)
        set(ARG_DESTINATION "${QD_TOOLS_DIR}")
    endif()
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${ARG_DESTINATION}")
    if(ARG_OUTPUT_NAME)
        set_target_properties(${name} PROPERTIES OUTPUT_NAME "${ARG_OUTPUT_NAME}")
    endif()
    qd_project_target(${name})
    qd_split_debug_info(${name})
endfunction()

# qd_test(name SOURCES ... [LIBS ...] [LABELS ...])
# A GoogleTest program; tests/testing gives each one a throwaway root and HOME.
function(qd_test name)
    if(NOT QD_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} qd_test_support GTest::gmock)
    qd_project_target(${name})
    target_compile_definitions(${name} PRIVATE QD_STAGE="${QD_STAGE}" QD_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES
        LABELS "${ARG_LABELS}"
        TIMEOUT 600
        ENVIRONMENT "QD_STAGE=${QD_STAGE};QD_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# qd_bench(name SOURCES ... [LIBS ...]) — built by `make test` and run there briefly.
function(qd_bench name)
    if(NOT QD_BUILD_BENCH)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
    qd_project_target(${name})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
    if(QD_BUILD_TESTS)
        add_test(NAME ${name}_smoke COMMAND ${name} --benchmark_min_time=0.001)
        set_tests_properties(${name}_smoke PROPERTIES LABELS "bench" TIMEOUT 300)
    endif()
endfunction()

# qd_stage_copy(<target> SOURCE <file|dir> DESTINATION <dir>)
# Copies data into the staged tree whenever it changes.
function(qd_stage_copy target)
    cmake_parse_arguments(ARG "" "DESTINATION" "SOURCES" ${ARGN})
    set(outputs)
    foreach(src IN LISTS ARG_SOURCES)
        get_filename_component(fname "${src}" NAME)
        set(out "${ARG_DESTINATION}/${fname}")
        add_custom_command(OUTPUT "${out}"
            COMMAND ${CMAKE_COMMAND} -E make_directory "${ARG_DESTINATION}"
            COMMAND ${CMAKE_COMMAND} -E copy_if_different "${src}" "${out}"
            DEPENDS "${src}" VERBATIM)
        list(APPEND outputs "${out}")
    endforeach()
    add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()

# qd_stage_nibs(<target> DESTINATION <dir> SOURCES <file.ui> ...)
# Stages each interface file and, beside it, its compiled nib "<name>.nib" (qd_nibc), which
# the nib loader reads instead of the .ui. A file the compiler does not handle fails the build.
function(qd_stage_nibs target)
    cmake_parse_arguments(ARG "" "DESTINATION" "SOURCES" ${ARGN})
    set(outputs)
    foreach(src IN LISTS ARG_SOURCES)
        get_filename_component(fname "${src}" NAME)
        get_filename_component(stem "${src}" NAME_WE)
        set(ui "${ARG_DESTINATION}/${fname}")
        set(nib "${ARG_DESTINATION}/${stem}.nib")
        add_custom_command(OUTPUT "${ui}" "${nib}"
            COMMAND ${CMAKE_COMMAND} -E make_directory "${ARG_DESTINATION}"
            COMMAND ${CMAKE_COMMAND} -E copy_if_different "${src}" "${ui}"
            COMMAND qd_nibc "${src}" "${nib}"
            DEPENDS "${src}" qd_nibc
            COMMENT "Compiling nib ${fname}"
            VERBATIM)
        list(APPEND outputs "${ui}" "${nib}")
    endforeach()
    add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()

# The bundles of the installed tree. Their Info.plists are generated here; the
# folders fill up as the programs and resources that live in them are built.
function(qd_stage_bundles)
    set(tmpl "${CMAKE_SOURCE_DIR}/cmake/Info.plist.in")
    foreach(entry
            "${QD_PANE_CONTENTS}|com.tavrenholm.quilldeck.prefpane|Quilldeck|Quilldeck|BNDL|TQDT"
            "${QD_AGENT_BUNDLE}/Contents|com.tavrenholm.quilldeck.background|Quilldeck Background|Quilldeck Background|APPL|TQTX"
            "${QD_ENROLL_BUNDLE}/Contents|com.tavrenholm.quilldeck.enrollloginitem|EnrollLoginItem|EnrollLoginItem|APPL|????"
            "${QD_KEXT_BUNDLE}/Contents|com.tavrenholm.quilldeck.iokit.TavrenholmMouseDriver|TavrenholmMouseDriver|TavrenholmMouseDriver|KEXT|????"
            "${QD_UPDATER_BUNDLE}/Contents|com.tavrenholm.freshline|Tavrenholm Freshline|Tavrenholm Freshline|APPL|????"
            "${QD_INSTALLER_BUNDLE}/Contents|com.tavrenholm.installer|TavrenholmInstaller|TavrenholmInstaller|APPL|????")
        string(REPLACE "|" ";" fields "${entry}")
        list(GET fields 0 contents)
        list(GET fields 1 QD_BUNDLE_ID)
        list(GET fields 2 QD_BUNDLE_NAME)
        list(GET fields 3 QD_BUNDLE_EXECUTABLE)
        list(GET fields 4 QD_BUNDLE_TYPE)
        list(GET fields 5 QD_BUNDLE_SIGNATURE)
        set(QD_BUNDLE_VERSION "${QD_VERSION}")
        set(QD_BUNDLE_EXTRA "")
        if(QD_BUNDLE_ID STREQUAL "com.tavrenholm.quilldeck.prefpane")
            # What the preferences host and the help viewer read.
            string(CONCAT QD_BUNDLE_EXTRA
                "\n\t<key>NSPrincipalClass</key>\n\t<string>ComTavrenholmQDPrefsPane</string>"
                "\n\t<key>NSMainNibFile</key>\n\t<string>Quilldeck</string>"
                "\n\t<key>CFBundleHelpBookFolder</key>\n\t<string>Quilldeck Help</string>"
                "\n\t<key>CFBundleHelpBookName</key>\n\t<string>Quilldeck Help</string>")
        endif()
        configure_file("${tmpl}" "${contents}/Info.plist" @ONLY)
        file(MAKE_DIRECTORY "${contents}/MacOS" "${contents}/Resources")
    endforeach()
    file(MAKE_DIRECTORY "${QD_TOOLS_DIR}" "${QD_STAGE}/Library/Preferences" "${QD_STAGE}/Users/Shared")
    # The programs also name the pane and the updater by the maker's support folder; both
    # paths lead to the same bundles.
    set(vendor "${QD_STAGE}/Library/Application Support/Tavrenholm")
    file(MAKE_DIRECTORY "${vendor}")
    file(CREATE_LINK "../../PreferencePanes/Quilldeck.prefPane" "${vendor}/Quilldeck.prefPane"
        SYMBOLIC)
    file(CREATE_LINK "../../../Applications/Utilities/Tavrenholm Freshline.app"
        "${vendor}/Tavrenholm Freshline.app" SYMBOLIC)
endfunction()

# qd_fuzzer(name SOURCES ... [LIBS ...] [RUNS n] [SEEDS dir]) — a libFuzzer target, run for
# QD_FUZZ_RUNS inputs under ctest (label "fuzz"), or for n where one input costs whole driver
# round trips. The files in SEEDS start its corpus (read only: nothing is written there).
# Only in the fuzz build.
if(QD_FUZZ AND NOT TARGET qd_fuzzers)
    add_custom_target(qd_fuzzers)
endif()
function(qd_fuzzer name)
    if(NOT QD_FUZZ)
        return()
    endif()
    cmake_parse_arguments(ARG "" "RUNS;SEEDS" "SOURCES;LIBS" ${ARGN})
    if(NOT ARG_RUNS)
        set(ARG_RUNS ${QD_FUZZ_RUNS})
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined ${QD_WARNINGS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
    add_dependencies(qd_fuzzers ${name})
    set(seed_inputs)
    if(ARG_SEEDS)
        file(GLOB seeds CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SEEDS}/*")
        list(JOIN seeds "," seeds)
        set(seed_inputs "-seed_inputs=${seeds}")
    endif()
    add_test(NAME ${name} COMMAND ${name} -runs=${ARG_RUNS} -max_len=4096 -seed=1 ${seed_inputs})
    set_tests_properties(${name} PROPERTIES LABELS "fuzz" TIMEOUT 600)
endfunction()

# qd_render_pictures(<target> [SIZE <points>] DESTINATION <dir> SOURCES <file.svg> ...)
# Renders each vector picture to "<name>.tiff" at SIZE pixels (without SIZE: the picture's own
# size) and "<name>@2x.tiff" at twice that, for the bundles whose code asks for TIFF images
# (the tool is resources/render).
function(qd_render_pictures target)
    cmake_parse_arguments(ARG "" "SIZE;DESTINATION" "SOURCES" ${ARGN})
    if(ARG_SIZE)
        set(size_one "${ARG_SIZE}")
        math(EXPR size_two "${ARG_SIZE} * 2")
    else()
        set(size_one "@1")
        set(size_two "@2")
    endif()
    set(outputs)
    foreach(svg IN LISTS ARG_SOURCES)
        get_filename_component(name "${svg}" NAME_WE)
        set(one "${ARG_DESTINATION}/${name}.tiff")
        set(two "${ARG_DESTINATION}/${name}@2x.tiff")
        add_custom_command(OUTPUT "${one}" "${two}"
            COMMAND ${CMAKE_COMMAND} -E make_directory "${ARG_DESTINATION}"
            COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
                    $<TARGET_FILE:qd_render_svg> "${svg}" "${one}" ${size_one}
            COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
                    $<TARGET_FILE:qd_render_svg> "${svg}" "${two}" ${size_two}
            DEPENDS "${svg}" qd_render_svg VERBATIM)
        list(APPEND outputs "${one}" "${two}")
    endforeach()
    add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()

# qd_plugin_bundle(<target> BUNDLE <folder>/<Name>.bundle ID <identifier> SOURCES ... [LIBS ...])
# A plug-in its host loads at run time, as a bundle folder: the library is
# Contents/MacOS/<Name> beside the Info.plist. Only its entry points are exported and the
# static libraries inside stay private. It is linked "nodelete": hosts release a bundle
# while what its code registered (a subscription, Qt's meta-objects and D-Bus objects) lives
# on in the process.
function(qd_plugin_bundle target)
    cmake_parse_arguments(ARG "" "BUNDLE;ID" "SOURCES;LIBS" ${ARGN})
    get_filename_component(name "${ARG_BUNDLE}" NAME_WE)
    qd_library(${target} MODULE SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS})
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME "${name}" PREFIX "" SUFFIX ""
        LIBRARY_OUTPUT_DIRECTORY "${ARG_BUNDLE}/Contents/MacOS"
        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    target_link_options(${target} PRIVATE "LINKER:-z,nodelete" "LINKER:--exclude-libs,ALL")
    qd_split_debug_info(${target})
    set(QD_BUNDLE_ID "${ARG_ID}")
    set(QD_BUNDLE_NAME "${name}")
    set(QD_BUNDLE_EXECUTABLE "${name}")
    set(QD_BUNDLE_TYPE BNDL)
    set(QD_BUNDLE_SIGNATURE "????")
    set(QD_BUNDLE_VERSION "${QD_VERSION}")
    configure_file("${CMAKE_SOURCE_DIR}/cmake/Info.plist.in" "${ARG_BUNDLE}/Contents/Info.plist"
        @ONLY)
endfunction()
