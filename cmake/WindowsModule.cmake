# What Windows sees of the VST3 module beyond its code: the version resource
# (company, description, versions; US English, code page 1252) and the
# application manifest asking for no elevation.

if (VASKGRUN_SYSTEM_JUCE)
    # Newer JUCE adds the version resource to plug-ins by itself; 7.0.5 only
    # does so for applications, with the same generator used here.
    _juce_add_resources_rc (VaskGrun VaskGrun_VST3)
endif()

if (MINGW)
    # MSVC's linker embeds this manifest on its own; MinGW's does not.
    set (VASKGRUN_MANIFEST "${CMAKE_CURRENT_LIST_DIR}/windows/VaskGrun.manifest")
    configure_file ("${CMAKE_CURRENT_LIST_DIR}/windows/manifest.rc.in" "${CMAKE_CURRENT_BINARY_DIR}/manifest.rc" @ONLY)
    target_sources (VaskGrun_VST3 PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/manifest.rc")

    # Symbols stay out of the shipped module, as MSVC keeps them in a PDB.
    target_link_options (VaskGrun_VST3 PRIVATE $<$<CONFIG:Release>:-s>)
endif()
