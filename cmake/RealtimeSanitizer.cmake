# LLVM's RealtimeSanitizer (RTSan) for test programs of the normal build.
#
# Its runtime intercepts the C library's calls that can block or allocate
# (malloc, free, pthread_mutex_lock, pthread_cond_wait, sleep, open, ...) and,
# on a thread that marked itself real-time, prints the call with a stack trace
# and stops the program. Interception happens at the C library's boundary, for
# the whole process: it checks the plug-in's code as GCC compiled it for
# shipping, and, with the interceptors exported, also the VST3 and LV2 bundles
# a test program loads. So no second (clang) build of JUCE and the plug-in is
# needed, only test programs that link the runtime.
#
# Clang 19's driver has no -fsanitize=realtime yet: the runtime archive is
# linked whole, and the code under test is marked by hand with
# __rtsan_realtime_enter / __rtsan_realtime_exit (tests/realtime/RealtimeContext.h).
#
# Sets VASKGRUN_RTSAN_RUNTIME (empty when not found) and defines
# vaskgrun_link_realtime_sanitizer (TARGET).

set (VASKGRUN_RTSAN_RUNTIME "" CACHE FILEPATH "libclang_rt.rtsan-x86_64.a (clang 19 or later); found from clang-19 when empty")

if (NOT VASKGRUN_RTSAN_RUNTIME AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64")
    find_program (VASKGRUN_CLANG_WITH_RTSAN NAMES clang-19 clang-20 clang-21)

    if (VASKGRUN_CLANG_WITH_RTSAN)
        execute_process (COMMAND "${VASKGRUN_CLANG_WITH_RTSAN}" -print-resource-dir
            OUTPUT_VARIABLE clang_resource_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        file (GLOB rtsan_candidates "${clang_resource_dir}/lib/*/libclang_rt.rtsan-x86_64.a" "${clang_resource_dir}/lib/*/libclang_rt.rtsan.a")

        if (rtsan_candidates)
            list (GET rtsan_candidates 0 rtsan_runtime)
            set_property (CACHE VASKGRUN_RTSAN_RUNTIME PROPERTY VALUE "${rtsan_runtime}")
        endif()
    endif()
endif()

if (VASKGRUN_RTSAN_RUNTIME)
    # The runtime's interceptors (the C library's own names, defined weak in
    # the archive) go into the program's dynamic symbol table, so that bundles
    # loaded with dlopen bind their malloc, pthread_mutex_lock, ... to them.
    execute_process (COMMAND "${CMAKE_NM}" -g --defined-only "${VASKGRUN_RTSAN_RUNTIME}"
        OUTPUT_VARIABLE rtsan_symbols ERROR_QUIET)
    string (REGEX MATCHALL "\n[0-9a-f]+ W [a-z][a-z0-9_]*" rtsan_interceptors "\n${rtsan_symbols}")
    list (TRANSFORM rtsan_interceptors REPLACE "^\n[0-9a-f]+ W " "")
    list (REMOVE_DUPLICATES rtsan_interceptors)
    list (SORT rtsan_interceptors)

    if (NOT "pthread_mutex_lock" IN_LIST rtsan_interceptors OR NOT "malloc" IN_LIST rtsan_interceptors)
        message (FATAL_ERROR "${VASKGRUN_RTSAN_RUNTIME} does not intercept malloc and pthread_mutex_lock")
    endif()

    list (JOIN rtsan_interceptors ";\n    " rtsan_list_body)
    set (VASKGRUN_RTSAN_DYNAMIC_LIST "${CMAKE_BINARY_DIR}/rtsan-interceptors.list")
    file (WRITE "${VASKGRUN_RTSAN_DYNAMIC_LIST}.new" "{\n    ${rtsan_list_body};\n};\n")
    configure_file ("${VASKGRUN_RTSAN_DYNAMIC_LIST}.new" "${VASKGRUN_RTSAN_DYNAMIC_LIST}" COPYONLY)
endif()

function (vaskgrun_link_realtime_sanitizer target)
    find_package (Threads REQUIRED)
    target_link_options (${target} PRIVATE
        "LINKER:--whole-archive" "${VASKGRUN_RTSAN_RUNTIME}" "LINKER:--no-whole-archive"
        "LINKER:--dynamic-list=${VASKGRUN_RTSAN_DYNAMIC_LIST}")
    target_link_libraries (${target} PRIVATE Threads::Threads ${CMAKE_DL_LIBS} rt)
    set_property (TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${VASKGRUN_RTSAN_RUNTIME}" "${VASKGRUN_RTSAN_DYNAMIC_LIST}")
endfunction()
