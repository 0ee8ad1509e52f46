# Our own sources compile with -Wall -Wextra (on top of JUCE's recommended
# warnings, for the targets that link the plug-in library), and with
# VASKGRUN_WARNINGS_AS_ERRORS any warning in them fails the build:
# scripts/test, which CI runs, turns it on. JUCE's sources compiled inside
# the same targets are third-party code and stay out of it
# (cmake/QuietJuce.cmake), as do generated files in the build tree.

option (VASKGRUN_WARNINGS_AS_ERRORS "Fail the build on a warning in our own sources" OFF)

if (MSVC)
    set (vaskgrun_own_code_warnings /W4)
    set (vaskgrun_warnings_as_errors /WX)
else()
    set (vaskgrun_own_code_warnings -Wall -Wextra)
    set (vaskgrun_warnings_as_errors -Werror)
endif()

if (VASKGRUN_WARNINGS_AS_ERRORS)
    list (APPEND vaskgrun_own_code_warnings ${vaskgrun_warnings_as_errors})
endif()

# Walks every target defined in <folder> and below.

function (vaskgrun_add_own_code_warnings_in folder)
    get_property (targets DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)

    foreach (target IN LISTS targets)
        get_target_property (type ${target} TYPE)

        if (type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
            continue()
        endif()

        get_target_property (sources ${target} SOURCES)
        get_target_property (target_folder ${target} SOURCE_DIR)
        set (own_sources)

        foreach (source IN LISTS sources)
            if (source MATCHES "\\$<")
                continue()
            endif()

            # (In CMake 3.18's words: the portable build's root has no newer.)
            get_filename_component (source "${source}" ABSOLUTE BASE_DIR "${target_folder}")
            string (FIND "${source}" "${PROJECT_SOURCE_DIR}/" in_project)
            string (FIND "${source}" "${PROJECT_BINARY_DIR}/" in_build_tree)

            if (in_project EQUAL 0 AND NOT in_build_tree EQUAL 0 AND source MATCHES "\\.(cpp|cc|c|mm)$")
                list (APPEND own_sources "${source}")
            endif()
        endforeach()

        if (own_sources)
            set_source_files_properties (${own_sources} TARGET_DIRECTORY ${target}
                PROPERTIES COMPILE_OPTIONS "${vaskgrun_own_code_warnings}")
        endif()
    endforeach()

    get_property (subfolders DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)

    foreach (subfolder IN LISTS subfolders)
        vaskgrun_add_own_code_warnings_in ("${subfolder}")
    endforeach()
endfunction()
