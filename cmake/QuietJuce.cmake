# JUCE is third-party code: its headers are system headers for every target
# that uses one of its modules, and its own translation units compile without
# warnings, so the build log shows warnings from our code only.

get_property (juce_module_names GLOBAL PROPERTY _juce_module_names)

foreach (module IN LISTS juce_module_names)
    get_target_property (module_parent_folder ${module} INTERFACE_JUCE_MODULE_PATH)

    if (module_parent_folder)
        set_property (TARGET ${module} APPEND PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${module_parent_folder}")
    endif()
endforeach()

# Silences JUCE's module sources and format wrappers (plus any extra files
# given, such as patched wrapper copies) in the folder of each target named.
function (vaskgrun_quiet_juce_sources)
    cmake_parse_arguments (quiet "" "" "TARGETS;EXTRA_SOURCES" ${ARGN})

    file (GLOB juce_sources "${JUCE_MODULES_DIR}/*/*.cpp" "${JUCE_MODULES_DIR}/*/*.mm" "${JUCE_MODULES_DIR}/*/*.c")
    list (APPEND juce_sources ${quiet_EXTRA_SOURCES})

    foreach (target IN LISTS quiet_TARGETS)
        if (TARGET ${target})
            set_source_files_properties (${juce_sources} TARGET_DIRECTORY ${target}
                PROPERTIES COMPILE_OPTIONS "$<IF:$<CXX_COMPILER_ID:MSVC>,/w,-w>")
        endif()
    endforeach()
endfunction()
