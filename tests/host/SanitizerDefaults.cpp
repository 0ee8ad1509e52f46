// What the sanitized builds of the hosted tests leave out of their reports:
// findings that are not the plug-in's, each with its reason. The sanitizer
// runtimes read these functions of the program at start-up.

extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions()
{
    // JUCE 7.0.5's LV2 hosting (the test host's side, juce_LV2PluginFormat.cpp,
    // Port::getScalePoints) never frees the scale-point collection that lilv
    // hands it.
    // lilv, bundled with JUCE, keeps the LV2 path it is given
    // (lilv_world_set_option) in a copy it never frees.
    return "leak:lilv_port_get_scale_points\n"
           "leak:lilv_world_set_option\n";
}
