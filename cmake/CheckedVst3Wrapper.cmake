# JUCE's VST3 wrapper, compiled from a copy with nine mends:
#
# - Restoring a saved state, it trusts the private-data size recorded at the
#   state's end: a damaged project whose size is larger than the state makes
#   it read far outside the block the host handed over, and the host crashes.
#   Such a state is now ignored whole, as other foreign data is.
# - Asked for the information of a class index past the end of its class
#   table, the factory reads past the end of that table. It now answers
#   "invalid argument", as it does for a null pointer.
# - It publishes a "Factory Presets" program list whenever the plug-in has a
#   program, but a program-change parameter only from two programs on. A
#   plug-in with its one unnamed program so shows hosts a list with one
#   nameless preset that nothing can select (Steinberg's validator fails it).
#   The list, and the unit's link to it, now exist only from two programs on.
#
# - A host that passes a bus more channels than the arrangement it set got
#   silence: the wrapper cleared every output. Ardour 7.3 does so on a mono
#   track with strict I/O: it sets stereo in / mono out, then passes two
#   inputs (the track, and a silent buffer) and two outputs (the second one
#   dropped). The first channels of such a bus are now the arrangement's, and
#   the host's channels beyond them are cleared.
# - A stepped parameter that is not a toggle (Mode) is now flagged as a list,
#   so that hosts show it as named positions (Ardour builds a parameter's
#   scale points from its value texts only for a list) rather than a slider.
#
# Four more keep the audio thread from blocking or allocating (RealtimeSanitizer
# found them, tests/realtime):
#
# - process() holds the processor's callback lock around processBlock. Only
#   suspendProcessing() takes it elsewhere, which nothing here calls, but a
#   lock on the audio thread could wait for any thread that does. It is now
#   tried instead: a block that finds it held is silence, as when suspended.
# - The flag that keeps a host's own parameter change from being echoed back
#   is thread_local. A library loaded with dlopen gets its thread-local storage
#   allocated (malloc) at the first access from each thread, here the host's
#   audio thread in its first process() call. The flag (the only thread-local
#   of the module) now uses the initial-exec model: its byte comes from the
#   static TLS that every thread has from the start, with no allocation.
# - Every process() call copied each bus's channel mapping (a std::vector)
#   to lay out the host's buffers: an allocation and a free per bus and call.
#   The copy of juce_VST3Common.h that the wrapper copy includes reads it by
#   reference.
# - A parameter change the host sends with process() was set with
#   setValueNotifyingHost, which calls the parameter's listeners there, on
#   the audio thread: JUCE takes the parameter's listener lock and the value
#   tree's, and with the editor open its attachments take the message
#   manager's thread-id lock and post a message (the message queue's lock,
#   an allocation when the queue grows, a write to a socket). The change is
#   now only set on the parameter (a lock-free store, which processBlock
#   reads), and its listeners are told on the message thread, at the next
#   tick of a 60 Hz timer, as a change from the host (not sent back to it).
#
# The copy is made at configure time from the installed JUCE; with Debian's
# JUCE, which this was written against, the build stops if its code no longer
# looks as expected.

set (wrapper_folder "${JUCE_MODULES_DIR}/juce_audio_plugin_client/VST3")
set (wrapper_source "${wrapper_folder}/juce_VST3_Wrapper.cpp")
file (READ "${wrapper_source}" wrapper_code)

set (private_size_read "                privateDataSize = ByteOrder::swapIfBigEndian (privateDataSize);\n")
set (private_size_check [[

                // The private data, its size and the 8 reserved bytes before
                // it must all lie inside the state.
                const auto trailerSize = (uint64) jucePrivDataIdentifierSize + 2 * sizeof (uint64);

                if (size < trailerSize || privateDataSize > size - trailerSize)
                    return;
]])

set (class_lookup "            if (auto& entry = classes[(size_t) index])\n")
set (class_index_check [[
            if (index < 0 || (size_t) index >= classes.size())
                return kInvalidArgument;

]])

set (program_list_count "        if (audioProcessor->getNumPrograms() > 0)\n            return 1;\n")
set (program_list_count_mended "        if (audioProcessor->getNumPrograms() > 1)\n            return 1;\n")

# The list's information and its program names follow the count.
set (program_list_info "Vst::ProgramListInfo& info) override\n    {\n        if (listIndex == 0)\n")
set (program_list_info_mended "Vst::ProgramListInfo& info) override\n    {\n        if (listIndex == 0 && getProgramListCount() > 0)\n")
set (program_name "        if (listId == static_cast<Vst::ProgramListID> (programParamID)\n")
set (program_name_mended "        if (getProgramListCount() > 0\n            && listId == static_cast<Vst::ProgramListID> (programParamID)\n")

set (callback_lock "            const ScopedLock sl (pluginInstance->getCallbackLock());\n")
set (callback_lock_tried "            const ScopedTryLock sl (pluginInstance->getCallbackLock());\n")
set (suspended_check "            if (pluginInstance->isSuspended())\n")
set (suspended_check_mended "            if (! sl.isLocked() || pluginInstance->isSuspended())\n")
set (echo_flag "static thread_local bool inParameterChangedCallback = false;\n")
set (echo_flag_mended [[
#if JUCE_LINUX || JUCE_BSD
 static thread_local bool inParameterChangedCallback __attribute__ ((tls_model ("initial-exec"))) = false;
#else
 static thread_local bool inParameterChangedCallback = false;
#endif
]])

set (common_header_include "#include <juce_audio_processors/format_types/juce_VST3Common.h>\n")
set (common_header_include_mended "#include \"juce_VST3Common.h\" // the checked copy beside this file\n")

set (common_header_source "${JUCE_MODULES_DIR}/juce_audio_processors/format_types/juce_VST3Common.h")
file (READ "${common_header_source}" common_header_code)
set (bus_mapping_copy "            const auto mapping = map[busIndex];\n")
set (bus_mapping_reference "            const auto& mapping = map[busIndex];\n")
string (REPLACE "${bus_mapping_copy}" "" without_bus_mapping_copy "${common_header_code}")
string (LENGTH "${common_header_code}" length_with)
string (LENGTH "${without_bus_mapping_copy}" length_without)
string (LENGTH "${bus_mapping_copy}" length_text)
math (EXPR bus_mapping_copy_count "(${length_with} - ${length_without}) / ${length_text}")

set (component_class "class JuceVST3Component : public Vst::IComponent,\n")
set (deferred_notifications [[
//==============================================================================
// Parameter changes that the host sends with process() are only set there, on
// the audio thread (a lock-free store); the parameter's listeners are told on
// the message thread, where they may lock, allocate and post messages.
class ParameterChangesFromProcess final : private Timer
{
public:
    ~ParameterChangesFromProcess() override { stopTimer(); }

    void start (JuceAudioProcessor& processorIn)
    {
        processor = &processorIn;
        numPending = processor->getParamIDs().size();
        pending.reset (new std::atomic<bool>[(size_t) numPending]);

        for (int i = 0; i < numPending; ++i)
            pending[(size_t) i] = false;

        startTimerHz (60);
    }

    void set (AudioProcessorParameter& parameter, Vst::ParamID vstParamID, float newValue) noexcept
    {
        if (parameter.getValue() == newValue)
            return;

        parameter.setValue (newValue);
        const auto index = processor->findCacheIndexForParamID (vstParamID);

        if (isPositiveAndBelow (index, numPending))
            pending[(size_t) index] = true;
    }

private:
    void timerCallback() override
    {
        for (int i = 0; i < numPending; ++i)
        {
            if (! pending[(size_t) i].exchange (false))
                continue;

            if (auto* parameter = processor->getParamForVSTParamID (processor->getParamIDs()[i]))
            {
                const InParameterChangedCallbackSetter scopedSetter { inParameterChangedCallback };
                parameter->sendValueChangedMessageToListeners (parameter->getValue());
            }
        }
    }

    JuceAudioProcessor* processor = nullptr;
    std::unique_ptr<std::atomic<bool>[]> pending;
    int numPending = 0;
};

]])
set (component_constructed "        getHostType();\n    }\n")
set (component_constructed_mended "        getHostType();\n\n        parameterChangesFromProcess.start (*comPluginInstance);\n    }\n")
set (component_buffer_mapper "    ClientBufferMapper bufferMapper;\n")
set (component_buffer_mapper_mended "    ClientBufferMapper bufferMapper;\n    ParameterChangesFromProcess parameterChangesFromProcess;\n")
set (host_change_set "                        setValueAndNotifyIfChanged (*param, (float) change->value);\n")
set (host_change_set_mended "                        parameterChangesFromProcess.set (*param, vstParamID, (float) change->value);\n")
set (parameter_bypass_flag "                info.flags |= Vst::ParameterInfo::kIsBypass;\n")
set (parameter_list_flag [[

            if (param.isDiscrete() && ! param.isBoolean() && info.stepCount > 0)
                info.flags |= Vst::ParameterInfo::kIsList;
]])
set (bus_channel_count_check "(int) mapIterator->size() != it->numChannels))")
set (bus_channel_count_check_mended "(int) mapIterator->size() > it->numChannels))")
set (output_channel_copied [[
                        FloatVectorOperations::copy (hostChannel, buffer.getReadPointer ((int) juceChannel), (size_t) data.numSamples);
                    }
]])
set (output_channel_copied_mended [[
                        FloatVectorOperations::copy (hostChannel, buffer.getReadPointer ((int) juceChannel), (size_t) data.numSamples);
                    }

                    // Channels the host passes beyond the arrangement's.
                    for (auto j = (int) mapping.size(); j < bus.numChannels; ++j)
                        if (auto* hostChannel = getAudioBusPointer (detail::Tag<FloatType>{}, bus)[j])
                            FloatVectorOperations::clear (hostChannel, (size_t) data.numSamples);
]])

# How often a piece of code occurs in a text.
function (count_in code text out_count)
    string (REPLACE "${text}" "" without "${code}")
    string (LENGTH "${code}" length_with)
    string (LENGTH "${without}" length_without)
    string (LENGTH "${text}" length_text)
    math (EXPR count "(${length_with} - ${length_without}) / ${length_text}")
    set (${out_count} ${count} PARENT_SCOPE)
endfunction()

# How often a piece of code occurs in the wrapper.
function (count_in_wrapper text out_count)
    count_in ("${wrapper_code}" "${text}" count)
    set (${out_count} ${count} PARENT_SCOPE)
endfunction()

count_in_wrapper ("${private_size_read}" private_size_read_count)
count_in_wrapper ("${class_lookup}" class_lookup_count)
count_in_wrapper ("${program_list_count}" program_list_count_count)
count_in_wrapper ("${program_list_info}" program_list_info_count)
count_in_wrapper ("${program_name}" program_name_count)
count_in_wrapper ("${callback_lock}" callback_lock_count)
count_in_wrapper ("${suspended_check}" suspended_check_count)
count_in_wrapper ("${echo_flag}" echo_flag_count)
count_in_wrapper ("${common_header_include}" common_header_include_count)
count_in_wrapper ("${component_class}" component_class_count)
count_in_wrapper ("${component_constructed}" component_constructed_count)
count_in_wrapper ("${component_buffer_mapper}" component_buffer_mapper_count)
count_in_wrapper ("${host_change_set}" host_change_set_count)
count_in_wrapper ("${parameter_bypass_flag}" parameter_bypass_flag_count)

count_in ("${common_header_code}" "${bus_channel_count_check}" bus_channel_count_check_count)
count_in ("${common_header_code}" "${output_channel_copied}" output_channel_copied_count)

if (NOT private_size_read_count EQUAL 1 OR NOT class_lookup_count EQUAL 2 OR NOT program_list_count_count EQUAL 1
    OR NOT program_list_info_count EQUAL 1 OR NOT program_name_count EQUAL 1
    OR NOT callback_lock_count EQUAL 1 OR NOT suspended_check_count EQUAL 1 OR NOT echo_flag_count EQUAL 1
    OR NOT common_header_include_count EQUAL 1 OR NOT bus_mapping_copy_count EQUAL 1
    OR NOT component_class_count EQUAL 1 OR NOT component_constructed_count EQUAL 1
    OR NOT component_buffer_mapper_count EQUAL 1 OR NOT host_change_set_count EQUAL 1
    OR NOT parameter_bypass_flag_count EQUAL 1 OR NOT bus_channel_count_check_count EQUAL 1
    OR NOT output_channel_copied_count EQUAL 1)
    if (VASKGRUN_SYSTEM_JUCE)
        set (severity FATAL_ERROR)
    else()
        set (severity WARNING)
    endif()

    message (${severity} "${wrapper_source} no longer looks as expected: check whether this JUCE "
                         "still needs the mends in cmake/CheckedVst3Wrapper.cmake (JUCE's own wrapper is used)")
    return()
endif()

string (REPLACE "${private_size_read}" "${private_size_read}${private_size_check}" wrapper_code "${wrapper_code}")
string (REPLACE "${class_lookup}" "${class_index_check}${class_lookup}" wrapper_code "${wrapper_code}")
string (REPLACE "${program_list_count}" "${program_list_count_mended}" wrapper_code "${wrapper_code}")
string (REPLACE "${program_list_info}" "${program_list_info_mended}" wrapper_code "${wrapper_code}")
string (REPLACE "${program_name}" "${program_name_mended}" wrapper_code "${wrapper_code}")
string (REPLACE "${callback_lock}" "${callback_lock_tried}" wrapper_code "${wrapper_code}")
string (REPLACE "${suspended_check}" "${suspended_check_mended}" wrapper_code "${wrapper_code}")
string (REPLACE "${echo_flag}" "${echo_flag_mended}" wrapper_code "${wrapper_code}")
string (REPLACE "${common_header_include}" "${common_header_include_mended}" wrapper_code "${wrapper_code}")
string (REPLACE "${component_class}" "${deferred_notifications}${component_class}" wrapper_code "${wrapper_code}")
string (REPLACE "${component_constructed}" "${component_constructed_mended}" wrapper_code "${wrapper_code}")
string (REPLACE "${component_buffer_mapper}" "${component_buffer_mapper_mended}" wrapper_code "${wrapper_code}")
string (REPLACE "${host_change_set}" "${host_change_set_mended}" wrapper_code "${wrapper_code}")
string (REPLACE "${parameter_bypass_flag}" "${parameter_bypass_flag}${parameter_list_flag}" wrapper_code "${wrapper_code}")
string (REPLACE "${bus_mapping_copy}" "${bus_mapping_reference}" common_header_code "${common_header_code}")
string (REPLACE "${bus_channel_count_check}" "${bus_channel_count_check_mended}" common_header_code "${common_header_code}")
string (REPLACE "${output_channel_copied}" "${output_channel_copied_mended}" common_header_code "${common_header_code}")

set (checked_wrapper "${CMAKE_BINARY_DIR}/checked-vst3-wrapper/juce_VST3_Wrapper.cpp")
file (WRITE "${checked_wrapper}.new" "${wrapper_code}")
configure_file ("${checked_wrapper}.new" "${checked_wrapper}" COPYONLY) # touched only when it changes
set (checked_common_header "${CMAKE_BINARY_DIR}/checked-vst3-wrapper/juce_VST3Common.h")
file (WRITE "${checked_common_header}.new" "${common_header_code}")
configure_file ("${checked_common_header}.new" "${checked_common_header}" COPYONLY)
set_property (DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${wrapper_source}" "${common_header_source}")

# The copy takes the place of JUCE's VST3 wrapper translation unit; its
# relative includes ("../utility/...") still find JUCE's own files.
get_target_property (vst3_wrapper_sources juce_audio_plugin_client_VST3 INTERFACE_SOURCES)
list (FILTER vst3_wrapper_sources EXCLUDE REGEX "/juce_audio_plugin_client_VST3\\.cpp$")
list (APPEND vst3_wrapper_sources "${checked_wrapper}")
set_target_properties (juce_audio_plugin_client_VST3 PROPERTIES INTERFACE_SOURCES "${vst3_wrapper_sources}")
target_include_directories (juce_audio_plugin_client_VST3 INTERFACE "${wrapper_folder}")
