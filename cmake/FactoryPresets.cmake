# The factory presets (source/FactoryPresets.h), written after the LV2 bundle
# is made: presets.ttl in the bundle, listed in its manifest.ttl, and the
# VST3 .vstpreset files in <build>/presets/VST3, from where scripts/package
# puts them into the packages (the Windows installer's too: the presets are
# the same files on every system).
#
# vaskgrun-presets is built for the machine that builds, so only a native
# Linux build writes them.

set (VASKGRUN_VST3_PRESETS_DIR "${CMAKE_BINARY_DIR}/presets/VST3")

add_executable (vaskgrun-presets tools/presets/WritePresets.cpp)
target_link_libraries (vaskgrun-presets PRIVATE VaskGrun::Library)
set_target_properties (vaskgrun-presets PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tools/presets")

add_dependencies (VaskGrun_LV2 vaskgrun-presets)
add_custom_command (TARGET VaskGrun_LV2 POST_BUILD
    COMMAND vaskgrun-presets "$<TARGET_FILE_DIR:VaskGrun_LV2>" "${VASKGRUN_VST3_PRESETS_DIR}"
    VERBATIM)

# A changed table rebuilds the writer; the bundle is then relinked, so that
# its presets are written again.
set_property (TARGET VaskGrun_LV2 APPEND PROPERTY LINK_DEPENDS "${CMAKE_BINARY_DIR}/tools/presets/vaskgrun-presets")
