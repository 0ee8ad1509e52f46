# JUCE's LV2 wrapper, compiled from a copy whose parameters are control ports.
#
# The wrapper shows its parameters to hosts as patch:Parameter properties
# only, whose values a host learns from patch:Set messages on the plug-in's
# atom output. Ardour shows such a value only in its GUI: its controls,
# automation lanes and session file keep a value of their own, so it showed 0
# for every parameter. Control ports are what every host shows. Each
# parameter is now an input control port after the wrapper's own ports, in
# parameter order, its ID the port's symbol, with its range and default in the
# bundle's dsp.ttl (a switch, such as Mode, with a scale point for each
# position, labelled as the pedal prints it); the property declarations and the patch:Set reports are
# gone, so no host shows a parameter twice. run() reads the ports: a value the
# host changed since the last block sets the parameter, one it left alone
# does not, so a restored state keeps its values until the host moves a port.
# The plug-in's UI writes the editor's changes to the ports, with ui:touch
# around each gesture, so hosts show and record them; during a gesture the
# port's late echoes of those writes are not applied.
#
# And run() holds the processor's callback lock around processBlock. Only
# suspendProcessing() takes it elsewhere, which nothing here calls, but a lock
# on the audio thread could wait for any thread that does (RealtimeSanitizer
# reports it, tests/realtime). It is now tried instead: a block that finds it
# held is silence, as when suspended.
#
# And run() sized its audio buffer to each call's sample count keeping the
# content, which reallocates whenever a call is longer than the one before
# (a host that varies its block size, as Ardour does around automation and
# loop points, allocated on the audio thread). The content is overwritten
# right after, so it is now sized without keeping it, within the storage
# allocated for the largest block at activation.
#
# And a parameter value the host sent to run() was set with
# setValueNotifyingHost, which calls the parameter's listeners there, on the
# audio thread: JUCE takes the parameter's listener lock and the value tree's,
# and with the editor open its attachments lock and post messages. The value
# is now only set on the parameter (a lock-free store, which processBlock
# reads), and its listeners are told on the message thread, at the next tick
# of a 60 Hz timer, as a change from the host (not reported back to it).
#
# The copy is made at configure time from the installed JUCE; with Debian's
# JUCE, which this was written against, the build stops if its code no longer
# looks as expected.

set (lv2_wrapper_folder "${JUCE_MODULES_DIR}/juce_audio_plugin_client/LV2")
set (lv2_wrapper_source "${lv2_wrapper_folder}/juce_LV2_Client.cpp")
file (READ "${lv2_wrapper_source}" lv2_wrapper_code)

# Each mend: the code it is put before or after, or replaces, which must
# occur once; a cut removes the code from its first anchor up to its second.

# The parameter ports in the plug-in.
set (parameter_listener "private:\n    void audioProcessorParameterChanged (AudioProcessor*, int parameterIndex, float value) override\n")
set (parameter_ports [[
    int getNumParameters() const noexcept { return legacyParameters.getNumParameters(); }

    bool connectParameterPort (size_t parameterIndex, void* data) noexcept
    {
        if (parameterIndex >= parameterPorts.size())
            return false;

        parameterPorts[parameterIndex] = static_cast<const float*> (data);
        return true;
    }

    // A port value the host changed since the last block sets its parameter;
    // one it left alone does not, so a restored state keeps its values. While
    // the editor holds a gesture on a parameter, changes of its port are the
    // late echoes of the editor's own writes, and are not applied.
    void readParameterPorts() noexcept
    {
        for (size_t i = 0; i < parameterPorts.size(); ++i)
        {
            if (parameterPorts[i] == nullptr)
                continue;

            const auto value = *parameterPorts[i];

            if (value == lastPortValues[i] || ! std::isfinite (value))
                continue;

            lastPortValues[i] = value;

            if (! editorGestures[i])
                setValueFromPort (i, value);
        }
    }

    // A parameter's value in its port's units.
    static float getPlainValue (const AudioProcessorParameter& param) noexcept
    {
        if (auto* rangedParam = dynamic_cast<const RangedAudioParameter*> (&param))
            return rangedParam->convertFrom0to1 (rangedParam->getValue());

        return param.getValue();
    }

]])

set (gesture_begin "    void audioProcessorParameterChangeGestureBegin (AudioProcessor*, int parameterIndex) override\n    {\n")
set (gesture_began "        editorGestures[(size_t) parameterIndex] = true;\n\n")
set (gesture_end "    void audioProcessorParameterChangeGestureEnd (AudioProcessor*, int parameterIndex) override\n    {\n")
set (gesture_ended "        editorGestures[(size_t) parameterIndex] = false;\n\n")

set (port_connect "        ports.connect ((int) port, data);\n")
set (port_connect_mended [[
        const auto firstParameterPort = getFirstParameterPort();

        if (port < firstParameterPort || ! parameters.connectParameterPort (port - firstParameterPort, data))
            ports.connect ((int) port, data);
]])
set (activate "    void activate() {}\n")
set (instance_accessors [[

    ParameterStorage& getParameters() noexcept { return parameters; }

    uint32_t getFirstParameterPort() const noexcept
    {
        return (uint32_t) ports.indices.getPortIndexFor (PortKind::enabledInput) + 1;
    }
]])
set (non_realtime_set "        processor->setNonRealtime (ports.isFreeWheeling());\n")
set (ports_read "        parameters.readParameterPorts();\n\n")
set (patch_set_reports_start "        parameters.forEachChangedParameter ([&] (const AudioProcessorParameter& param,\n")
set (patch_set_reports_end "        if (shouldSendStateChange.exchange (false))\n")

# The parameter ports in the bundle's description.
set (property_declarations_start "        const auto parameterVisitor = [&] (const String& symbol,\n")
set (property_declarations_end "        for (const auto& groupInfo : groupsAndSymbols)\n")
set (property_list_start "        if (legacyParameters.size() != 0)\n        {\n            for (const auto header : { \"writable\", \"readable\" })\n")
set (property_list_end "        os << \"\\tlv2:port [\\n\";\n")
set (dsp_ttl_writer "    static Result writeDspTtl (AudioProcessor& proc, const File& libraryPath)\n")
set (parameter_ports_writer [[
    // Each parameter as an input control port, its ID the port's symbol.
    static void writeParameterPorts (OutputStream& os, AudioProcessor& proc, int firstIndex)
    {
        const LegacyAudioParametersWrapper legacyParameters (proc, false);

        for (const auto* param : legacyParameters)
        {
            const auto* rangedParam = dynamic_cast<const RangedAudioParameter*> (param);
            const auto plain = [&] (float normalised)
            {
                return rangedParam != nullptr ? rangedParam->convertFrom0to1 (normalised) : normalised;
            };

            os << " , [\n"
                  "\t\ta lv2:InputPort , lv2:ControlPort ;\n"
                  "\t\tlv2:index " << firstIndex + param->getParameterIndex() << " ;\n"
                  "\t\tlv2:symbol \"" << LegacyAudioParameter::getParamID (param, false) << "\" ;\n"
                  "\t\tlv2:name \"" << param->getName (1024) << "\" ;\n"
                  "\t\tlv2:default " << plain (param->getDefaultValue()) << " ;\n"
                  "\t\tlv2:minimum " << plain (0.0f) << " ;\n"
                  "\t\tlv2:maximum " << plain (1.0f) << " ;\n";

            if (param->getLabel() == "dB")
                os << "\t\tunits:unit units:db ;\n";

            if (param->isBoolean())
            {
                os << "\t\tlv2:portProperty lv2:toggled ;\n";
            }
            else if (param->isDiscrete() && param->getNumSteps() > 1)
            {
                // A switch: its positions by name, at the plain values the port takes.
                os << "\t\tlv2:portProperty lv2:integer , lv2:enumeration ;\n";

                for (int step = 0; step < param->getNumSteps(); ++step)
                {
                    const auto normalised = (float) step / (float) (param->getNumSteps() - 1);
                    os << "\t\tlv2:scalePoint [ rdfs:label \"" << param->getText (normalised, 1024)
                       << "\" ; rdf:value " << plain (normalised) << " ] ;\n";
                }
            }
            else if (rangedParam != nullptr && rangedParam->getNormalisableRange().interval == 1.0f)
            {
                os << "\t\tlv2:portProperty lv2:integer ;\n";
            }

            os << "\t]";
        }
    }

]])
set (last_port_end [[
              "\t] ;\n"
              "\topts:supportedOption\n"
]])
set (last_port_end_mended [[
              "\t]";

        writeParameterPorts (os, proc, indices.getPortIndexFor (PortKind::enabledInput) + 1);

        os << " ;\n"
              "\topts:supportedOption\n"
]])
set (ui_optional_features "              \"\\t\\topts:options ;\\n\\n\"\n")
set (ui_optional_features_mended "              \"\\t\\topts:options ,\\n\"\n              \"\\t\\tui:touch ;\\n\\n\"\n")

# The plug-in's UI writes the editor's changes to the parameter ports.
set (ui_constructor_end "                   Optional<float> scaleFactorIn)\n")
set (ui_constructor_end_mended "                   Optional<float> scaleFactorIn,\n                   const LV2UI_Touch* touchIn)\n")
set (ui_editor_created "          editor (plugin->createEditor())\n")
set (ui_editor_created_mended "          editor (plugin->createEditor()),\n          portWriter (*plugin, writeFunctionIn, controllerIn, touchIn)\n")
set (ui_port_event "    // This is called by the host when a parameter changes.\n    // We don't care, our UI will listen to the processor directly.\n    void portEvent (uint32_t, uint32_t, uint32_t, const void*) {}\n")
set (ui_port_event_mended [[
    // The host's value of a port: the editor's changes are written where they differ.
    void portEvent (uint32_t portIndex, uint32_t bufferSize, uint32_t format, const void* buffer)
    {
        if (format == 0 && bufferSize == sizeof (float))
            portWriter.setHostValue (portIndex, readUnaligned<float> (buffer));
    }
]])
set (ui_members "    bool hostRequestedResize = false;\n")
set (ui_members_mended [[
    bool hostRequestedResize = false;

    // Writes the parameters that changed, not from the host, to their ports,
    // with ui:touch around each gesture, on the message thread.
    class ParameterPortWriter final : private Timer
    {
    public:
        ParameterPortWriter (LV2PluginInstance& pluginIn,
                             LV2UI_Write_Function writeFunctionIn,
                             LV2UI_Controller controllerIn,
                             const LV2UI_Touch* touchIn)
            : parameters (pluginIn.getParameters()),
              writeFunction (writeFunctionIn),
              controller (controllerIn),
              touch (touchIn),
              firstPort (pluginIn.getFirstParameterPort()),
              hostValues ((size_t) parameters.getNumParameters(), std::numeric_limits<float>::quiet_NaN())
        {
            startTimerHz (60);
        }

        ~ParameterPortWriter() override { stopTimer(); }

        void setHostValue (uint32_t port, float value) noexcept
        {
            if (port >= firstPort && port - firstPort < hostValues.size())
                hostValues[port - firstPort] = value;
        }

    private:
        void timerCallback() override
        {
            parameters.forEachChangedParameter ([this] (const AudioProcessorParameter& param,
                                                        LV2_URID,
                                                        const ParameterStorage::Options& options)
            {
                const auto index = (size_t) param.getParameterIndex();
                const auto port = firstPort + (uint32_t) index;

                if (options.gestureBegin && touch != nullptr)
                    touch->touch (touch->handle, port, true);

                if (options.parameterValue)
                {
                    const auto value = ParameterStorage::getPlainValue (param);

                    if (value != hostValues[index])
                    {
                        hostValues[index] = value;
                        writeFunction (controller, port, sizeof (float), 0, &value);
                    }
                }

                if (options.gestureEnd && touch != nullptr)
                    touch->touch (touch->handle, port, false);
            });
        }

        ParameterStorage& parameters;
        LV2UI_Write_Function writeFunction;
        LV2UI_Controller controller;
        const LV2UI_Touch* touch;
        const uint32_t firstPort;
        std::vector<float> hostValues;
    };

    ParameterPortWriter portWriter;
]])
set (ui_instantiated "                                       scaleFactor };\n")
set (ui_instantiated_mended "                                       scaleFactor,\n                                       findMatchingFeatureData<const LV2UI_Touch*> (features, LV2_UI__touch) };\n")

# Real-time safety.
set (callback_lock "            const ScopedLock lock { processor->getCallbackLock() };\n")
set (callback_lock_tried "            const ScopedTryLock lock { processor->getCallbackLock() };\n")
set (suspended_check "            if (processor->isSuspended())\n")
set (suspended_check_mended "            if (! lock.isLocked() || processor->isSuspended())\n")

set (audio_resize "        audio.setSize (audio.getNumChannels(), static_cast<int> (numSteps), true, false, true);\n")
set (audio_resize_mended "        audio.setSize (audio.getNumChannels(), static_cast<int> (numSteps), false, false, true);\n")

set (host_value_set [[
            if (scaledValue != param->getValue())
            {
                ScopedValueSetter<bool> scope (ignoreCallbacks, true);
                param->setValueNotifyingHost (scaledValue);
            }
]])
set (host_value_set_mended [[
            if (scaledValue != param->getValue())
            {
                // Set here, on the audio thread (a lock-free store); the
                // parameter's listeners are told on the message thread.
                param->setValue (scaledValue);
                hostChanges.markChanged (it->second);
            }
]])
set (storage_members "    bool ignoreCallbacks = false;\n\n    JUCE_LEAK_DETECTOR (ParameterStorage)\n")
set (storage_members_mended [[
    bool ignoreCallbacks = false;

    void setValueFromPort (size_t index, float value) noexcept
    {
        if (auto* param = legacyParameters.getParamForIndex ((int) index))
        {
            const auto scaledValue = [&]
            {
                if (auto* rangedParam = dynamic_cast<RangedAudioParameter*> (param))
                    return rangedParam->convertTo0to1 (value);

                return value;
            }();

            if (scaledValue != param->getValue())
            {
                param->setValue (scaledValue);
                hostChanges.markChanged (index);
            }
        }
    }

    std::vector<const float*> parameterPorts = std::vector<const float*> ((size_t) legacyParameters.getNumParameters(), nullptr);

    // What the host last wrote to each port: at first the defaults the
    // description declares.
    std::vector<float> lastPortValues = [&]
    {
        std::vector<float> result;

        for (auto* param : legacyParameters)
        {
            const auto* rangedParam = dynamic_cast<const RangedAudioParameter*> (param);
            result.push_back (rangedParam != nullptr ? rangedParam->convertFrom0to1 (param->getDefaultValue())
                                                     : param->getDefaultValue());
        }

        return result;
    }();

    std::unique_ptr<std::atomic<bool>[]> editorGestures = [&]
    {
        std::unique_ptr<std::atomic<bool>[]> result (new std::atomic<bool>[parameterPorts.size()]);

        for (size_t i = 0; i < parameterPorts.size(); ++i)
            result[i] = false;

        return result;
    }();

    // Tells the listeners of parameters that the host changed in run().
    class HostChanges final : private Timer
    {
    public:
        explicit HostChanges (ParameterStorage& storageIn)
            : storage (storageIn),
              changed (new std::atomic<bool>[(size_t) storageIn.legacyParameters.getNumParameters()])
        {
            for (int i = 0; i < storage.legacyParameters.getNumParameters(); ++i)
                changed[(size_t) i] = false;

            startTimerHz (60);
        }

        ~HostChanges() override { stopTimer(); }

        void markChanged (size_t index) noexcept { changed[index] = true; }

    private:
        void timerCallback() override
        {
            for (int i = 0; i < storage.legacyParameters.getNumParameters(); ++i)
            {
                if (! changed[(size_t) i].exchange (false))
                    continue;

                if (auto* param = storage.legacyParameters.getParamForIndex (i))
                {
                    ScopedValueSetter<bool> scope (storage.ignoreCallbacks, true);
                    param->sendValueChangedMessageToListeners (param->getValue());
                }
            }
        }

        ParameterStorage& storage;
        std::unique_ptr<std::atomic<bool>[]> changed;
    };

    HostChanges hostChanges { *this };

    JUCE_LEAK_DETECTOR (ParameterStorage)
]])

set (lv2_mend_anchors
     parameter_listener gesture_begin gesture_end port_connect activate non_realtime_set
     patch_set_reports_start patch_set_reports_end
     property_declarations_start property_declarations_end property_list_start property_list_end
     dsp_ttl_writer last_port_end ui_optional_features
     ui_constructor_end ui_editor_created ui_port_event ui_members ui_instantiated
     callback_lock suspended_check audio_resize host_value_set storage_members)
set (lv2_wrapper_as_expected TRUE)

foreach (anchor IN LISTS lv2_mend_anchors)
    string (REPLACE "${${anchor}}" "" without "${lv2_wrapper_code}")
    string (LENGTH "${lv2_wrapper_code}" length_with)
    string (LENGTH "${without}" length_without)
    string (LENGTH "${${anchor}}" length_anchor)
    math (EXPR occurrences "(${length_with} - ${length_without}) / ${length_anchor}")

    if (NOT occurrences EQUAL 1)
        message (STATUS "Not once in JUCE's LV2 wrapper: ${anchor}")
        set (lv2_wrapper_as_expected FALSE)
    endif()
endforeach()

if (NOT lv2_wrapper_as_expected)
    if (VASKGRUN_SYSTEM_JUCE)
        set (severity FATAL_ERROR)
    else()
        set (severity WARNING)
    endif()

    message (${severity} "${lv2_wrapper_source} no longer looks as expected: check whether this JUCE "
                         "still needs the mends in cmake/CheckedLv2Wrapper.cmake (JUCE's own wrapper is used)")
    return()
endif()

# Removes the code from the start anchor up to (not including) the end anchor.
function (cut_lv2_wrapper_code start end)
    string (FIND "${lv2_wrapper_code}" "${start}" start_position)
    string (FIND "${lv2_wrapper_code}" "${end}" end_position)
    string (SUBSTRING "${lv2_wrapper_code}" 0 ${start_position} before)
    string (SUBSTRING "${lv2_wrapper_code}" ${end_position} -1 after)
    set (lv2_wrapper_code "${before}${after}" PARENT_SCOPE)
endfunction()

cut_lv2_wrapper_code ("${patch_set_reports_start}" "${patch_set_reports_end}")
cut_lv2_wrapper_code ("${property_declarations_start}" "${property_declarations_end}")
cut_lv2_wrapper_code ("${property_list_start}" "${property_list_end}")

string (REPLACE "${parameter_listener}" "${parameter_ports}${parameter_listener}" lv2_wrapper_code "${lv2_wrapper_code}")
string (REPLACE "${gesture_begin}" "${gesture_begin}${gesture_began}" lv2_wrapper_code "${lv2_wrapper_code}")
string (REPLACE "${gesture_end}" "${gesture_end}${gesture_ended}" lv2_wrapper_code "${lv2_wrapper_code}")
string (REPLACE "${port_connect}" "${port_connect_mended}" lv2_wrapper_code "${lv2_wrapper_code}")
string (REPLACE "${activate}" "${activate}${instance_accessors}" lv2_wrapper_code "${lv2_wrapper_code}")
string (REPLACE "${non_realtime_set}" "${ports_read}${non_realtime_set}" lv2_wrapper_code "${lv2_wrapper_code}")
string (REPLACE "${dsp_ttl_writer}" "${parameter_ports_writer}${dsp_ttl_writer}" lv2_wrapper_code "${lv2_wrapper_code}")
string (REPLACE "${last_port_end}" "${last_port_end_mended}" lv2_wrapper_code "${lv2_wrapper_code}")
string (REPLACE "${ui_optional_features}" "${ui_optional_features_mended}" lv2_wrapper_code "${lv2_wrapper_code}")
string (REPLACE "${ui_constructor_end}" "${ui_constructor_end_mended}" lv2_wrapper_code "${lv2_wrapper_code}")
string (REPLACE "${ui_editor_created}" "${ui_editor_created_mended}" lv2_wrapper_code "${lv2_wrapper_code}")
string (REPLACE "${ui_port_event}" "${ui_port_event_mended}" lv2_wrapper_code "${lv2_wrapper_code}")
string (REPLACE "${ui_members}" "${ui_members_mended}" lv2_wrapper_code "${lv2_wrapper_code}")
string (REPLACE "${ui_instantiated}" "${ui_instantiated_mended}" lv2_wrapper_code "${lv2_wrapper_code}")
string (REPLACE "${callback_lock}" "${callback_lock_tried}" lv2_wrapper_code "${lv2_wrapper_code}")
string (REPLACE "${suspended_check}" "${suspended_check_mended}" lv2_wrapper_code "${lv2_wrapper_code}")
string (REPLACE "${audio_resize}" "${audio_resize_mended}" lv2_wrapper_code "${lv2_wrapper_code}")
string (REPLACE "${host_value_set}" "${host_value_set_mended}" lv2_wrapper_code "${lv2_wrapper_code}")
string (REPLACE "${storage_members}" "${storage_members_mended}" lv2_wrapper_code "${lv2_wrapper_code}")

set (checked_lv2_wrapper "${CMAKE_BINARY_DIR}/checked-lv2-wrapper/juce_LV2_Client.cpp")
file (WRITE "${checked_lv2_wrapper}.new" "${lv2_wrapper_code}")
configure_file ("${checked_lv2_wrapper}.new" "${checked_lv2_wrapper}" COPYONLY) # touched only when it changes
set_property (DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${lv2_wrapper_source}")

# The copy takes the place of JUCE's LV2 wrapper translation unit.
get_target_property (lv2_wrapper_sources juce_audio_plugin_client_LV2 INTERFACE_SOURCES)
list (FILTER lv2_wrapper_sources EXCLUDE REGEX "/juce_audio_plugin_client_LV2\\.(cpp|mm)$")
list (APPEND lv2_wrapper_sources "${checked_lv2_wrapper}")
set_target_properties (juce_audio_plugin_client_LV2 PROPERTIES INTERFACE_SOURCES "${lv2_wrapper_sources}")
target_include_directories (juce_audio_plugin_client_LV2 INTERFACE "${lv2_wrapper_folder}")
