# `cmake --build <dir> --target install_plugins` copies the built bundles to
# the per-user folders where Linux hosts look for them (~/.vst3 and ~/.lv2).
if (UNIX AND NOT APPLE)
    set (VASKGRUN_VST3_INSTALL_DIR "$ENV{HOME}/.vst3" CACHE PATH "Where install_plugins puts the VST3 bundle")
    set (VASKGRUN_LV2_INSTALL_DIR "$ENV{HOME}/.lv2" CACHE PATH "Where install_plugins puts the LV2 bundle")

    add_custom_target (install_plugins
        COMMAND ${CMAKE_COMMAND} -E rm -rf "${VASKGRUN_VST3_INSTALL_DIR}/Vask Grun.vst3" "${VASKGRUN_LV2_INSTALL_DIR}/Vask Grun.lv2"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${VASKGRUN_VST3_INSTALL_DIR}" "${VASKGRUN_LV2_INSTALL_DIR}"
        COMMAND ${CMAKE_COMMAND} -E copy_directory "$<GENEX_EVAL:$<TARGET_PROPERTY:VaskGrun_VST3,JUCE_PLUGIN_ARTEFACT_FILE>>" "${VASKGRUN_VST3_INSTALL_DIR}/Vask Grun.vst3"
        COMMAND ${CMAKE_COMMAND} -E copy_directory "$<GENEX_EVAL:$<TARGET_PROPERTY:VaskGrun_LV2,JUCE_PLUGIN_ARTEFACT_FILE>>" "${VASKGRUN_LV2_INSTALL_DIR}/Vask Grun.lv2"
        COMMAND ${CMAKE_COMMAND} -E echo "Installed Vask Grun.vst3 to ${VASKGRUN_VST3_INSTALL_DIR} and Vask Grun.lv2 to ${VASKGRUN_LV2_INSTALL_DIR}"
        DEPENDS VaskGrun_VST3 VaskGrun_LV2
        VERBATIM)
endif()
