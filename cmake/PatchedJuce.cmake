# JUCE's plug-in wrappers, compiled from copies with the project's mends.
#
# Each mend is a unified diff in patches/juce/ (paths relative to JUCE's
# modules folder), with a few lines at its head saying what it fixes and
# which test shows it; docs/juce-patches.md lists them. At configure time the
# files the patches touch are copied from the installed JUCE (line endings
# made LF, as the patches are), the patches are applied in the order of
# their names, and the result is kept in a tree of the same layout in the
# build folder. The wrappers' relative includes ("../utility/...") find a
# patched copy there first and JUCE's own file otherwise.
#
# With Debian's JUCE, which the patches were written against, the build
# stops, naming the patch, if one no longer applies; with another JUCE the
# unpatched wrappers are used, with a warning.

set (juce_patches_dir "${CMAKE_CURRENT_SOURCE_DIR}/patches/juce")
set (patched_juce_dir "${CMAKE_BINARY_DIR}/juce-patched")
set (patched_juce_staging "${CMAKE_BINARY_DIR}/juce-patched.staging")

file (GLOB juce_patches "${juce_patches_dir}/*.patch")
list (SORT juce_patches)
find_program (PATCH_PROGRAM patch REQUIRED)

file (REMOVE_RECURSE "${patched_juce_staging}")
set (patched_juce_files)
set (juce_patches_apply TRUE)

foreach (juce_patch IN LISTS juce_patches)
    get_filename_component (juce_patch_name "${juce_patch}" NAME)
    file (STRINGS "${juce_patch}" patched_lines REGEX "^\\+\\+\\+ b/")

    foreach (patched_line IN LISTS patched_lines)
        string (REGEX REPLACE "^\\+\\+\\+ b/([^\t]+).*$" "\\1" patched_path "${patched_line}")

        if (NOT patched_path IN_LIST patched_juce_files)
            if (NOT EXISTS "${JUCE_MODULES_DIR}/${patched_path}")
                message (FATAL_ERROR "${juce_patch_name}: JUCE has no ${patched_path}")
            endif()

            file (READ "${JUCE_MODULES_DIR}/${patched_path}" juce_code)
            string (REPLACE "\r\n" "\n" juce_code "${juce_code}")
            file (WRITE "${patched_juce_staging}/${patched_path}" "${juce_code}")
            list (APPEND patched_juce_files "${patched_path}")
            set_property (DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${JUCE_MODULES_DIR}/${patched_path}")
        endif()
    endforeach()

    execute_process (COMMAND "${PATCH_PROGRAM}" -p1 --batch --forward --no-backup-if-mismatch --quiet
                             -d "${patched_juce_staging}" -i "${juce_patch}"
                     RESULT_VARIABLE patch_result
                     OUTPUT_VARIABLE patch_output
                     ERROR_VARIABLE patch_output)
    set_property (DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${juce_patch}")

    if (NOT patch_result EQUAL 0)
        if (VASKGRUN_SYSTEM_JUCE)
            message (FATAL_ERROR "${juce_patch_name} does not apply to ${JUCE_MODULES_DIR}:\n${patch_output}")
        endif()

        message (WARNING "${juce_patch_name} does not apply to this JUCE: JUCE's own wrappers are used")
        set (juce_patches_apply FALSE)
        break()
    endif()
endforeach()

if (NOT juce_patches_apply)
    return()
endif()

# A patched file of a module's own code is compiled through a copy of the
# module's translation unit beside it, whose relative includes find the
# patched file first and the module's other files in JUCE (the module's
# folder is on the include path for that). The wrappers are units of their
# own, and so are the files only they include: the VST3 wrapper includes the
# patched juce_VST3Common.h (patch 0006), while JUCE's own VST3 hosting in
# juce_audio_processors keeps JUCE's.
set (patched_juce_modules)
set (patched_for_the_wrappers_only juce_audio_processors/format_types/juce_VST3Common.h)

foreach (patched_path IN LISTS patched_juce_files)
    string (REGEX MATCH "^[^/]+" patched_module "${patched_path}")

    if (NOT patched_module STREQUAL "juce_audio_plugin_client" AND NOT patched_module IN_LIST patched_juce_modules
        AND NOT patched_path IN_LIST patched_for_the_wrappers_only)
        list (APPEND patched_juce_modules "${patched_module}")
        configure_file ("${JUCE_MODULES_DIR}/${patched_module}/${patched_module}.cpp"
                        "${patched_juce_staging}/${patched_module}/${patched_module}.cpp" COPYONLY)
        list (APPEND patched_juce_files "${patched_module}/${patched_module}.cpp")
    endif()
endforeach()

# Touched only when it changes, so a new configure rebuilds nothing needlessly.
foreach (patched_path IN LISTS patched_juce_files)
    configure_file ("${patched_juce_staging}/${patched_path}" "${patched_juce_dir}/${patched_path}" COPYONLY)
endforeach()

file (REMOVE_RECURSE "${patched_juce_staging}")

# The patched copy takes the place of a wrapper's translation unit.
function (use_patched_wrapper target unit_regex patched_source)
    if (NOT TARGET ${target})
        return()
    endif()

    get_target_property (wrapper_sources ${target} INTERFACE_SOURCES)
    list (FILTER wrapper_sources EXCLUDE REGEX "${unit_regex}")
    list (APPEND wrapper_sources "${patched_juce_dir}/${patched_source}")
    set_target_properties (${target} PROPERTIES INTERFACE_SOURCES "${wrapper_sources}")

    get_filename_component (wrapper_folder "${patched_source}" DIRECTORY)
    target_include_directories (${target} INTERFACE "${JUCE_MODULES_DIR}/${wrapper_folder}")
endfunction()

# The translation units compiled from the patched tree, quiet as JUCE's own
# (cmake/QuietJuce.cmake).
set (patched_juce_units
     "${patched_juce_dir}/juce_audio_plugin_client/VST3/juce_VST3_Wrapper.cpp"
     "${patched_juce_dir}/juce_audio_plugin_client/LV2/juce_LV2_Client.cpp")

foreach (patched_module IN LISTS patched_juce_modules)
    list (APPEND patched_juce_units "${patched_juce_dir}/${patched_module}/${patched_module}.cpp")
    get_target_property (module_sources ${patched_module} INTERFACE_SOURCES)
    list (TRANSFORM module_sources REPLACE "^${JUCE_MODULES_DIR}/${patched_module}/${patched_module}\\.cpp$"
                                           "${patched_juce_dir}/${patched_module}/${patched_module}.cpp")
    set_target_properties (${patched_module} PROPERTIES INTERFACE_SOURCES "${module_sources}")
    target_include_directories (${patched_module} INTERFACE "${JUCE_MODULES_DIR}/${patched_module}")
endforeach()

use_patched_wrapper (juce_audio_plugin_client_VST3 "/juce_audio_plugin_client_VST3\\.cpp$"
                     juce_audio_plugin_client/VST3/juce_VST3_Wrapper.cpp)
use_patched_wrapper (juce_audio_plugin_client_LV2 "/juce_audio_plugin_client_LV2\\.(cpp|mm)$"
                     juce_audio_plugin_client/LV2/juce_LV2_Client.cpp)
