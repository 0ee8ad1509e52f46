# JUCE's LV2 wrapper, compiled from a copy that tells hosts every parameter's
# value.
#
# The wrapper shows its parameters to hosts as patch:Parameter properties, not
# control ports: a host learns a value only from a patch:Set message that the
# wrapper writes to its atom output in run(), and it writes one only when a
# parameter changes. After instantiation, and after a saved session is
# restored, hosts (Ardour, jalv) so show 0 for every parameter. The copy now
# queues every parameter's value for the next run() after instantiation,
# activation and a state restore, and when the host asks with patch:Get.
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
# And a parameter value the host sends to run() was set with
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

# Each mend: the code it is put before or after, which must occur once.
set (parameter_listener "private:\n    void audioProcessorParameterChanged (AudioProcessor*, int parameterIndex, float value) override\n")
set (report_all_values [[
    // Queues every parameter's value for the next run(), as if each had changed.
    void reportAllValues() noexcept
    {
        for (auto* param : legacyParameters)
            stateCache.setValueAndBits ((size_t) param->getParameterIndex(), param->getValue(), newClientValue);
    }

]])

set (instance_prepared "        prepare (sampleRate, (int) maxBlockSize);\n")
set (activate "    void activate() {}\n")
set (activate_mended "    void activate() { parameters.reportAllValues(); }\n")
set (program_restored "            processor->setCurrentProgram (programIndex);\n")
set (state_restored "        processor->setStateInformation (block.getData(), (int) block.getSize());\n")
set (report_after_restore "        parameters.reportAllValues();\n")
set (report_after_program "            parameters.reportAllValues();\n")

set (patch_set_read "            patchSetHelper.processPatchSet (event, Callback { *this });\n")
set (patch_get_answer [[

            // A host asks with patch:Get for the values it shows.
            if (event->body.type == patchSetHelper.mLV2_ATOM__Object
                && reinterpret_cast<const LV2_Atom_Object*> (&event->body)->body.otype == mLV2_PATCH__Get)
                parameters.reportAllValues();
]])
set (patch_set_urid "    X (LV2_PATCH__Set)\n    X (LV2_STATE__StateChanged)\n")
set (patch_get_urid "    X (LV2_PATCH__Get)\n")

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

set (lv2_mend_anchors parameter_listener instance_prepared activate program_restored state_restored patch_set_read patch_set_urid
                      callback_lock suspended_check audio_resize host_value_set storage_members)
set (lv2_wrapper_as_expected TRUE)

foreach (anchor IN LISTS lv2_mend_anchors)
    string (REPLACE "${${anchor}}" "" without "${lv2_wrapper_code}")
    string (LENGTH "${lv2_wrapper_code}" length_with)
    string (LENGTH "${without}" length_without)
    string (LENGTH "${${anchor}}" length_anchor)
    math (EXPR occurrences "(${length_with} - ${length_without}) / ${length_anchor}")

    if (NOT occurrences EQUAL 1)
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

string (REPLACE "${parameter_listener}" "${report_all_values}${parameter_listener}" lv2_wrapper_code "${lv2_wrapper_code}")
string (REPLACE "${instance_prepared}" "${instance_prepared}${report_after_restore}" lv2_wrapper_code "${lv2_wrapper_code}")
string (REPLACE "${activate}" "${activate_mended}" lv2_wrapper_code "${lv2_wrapper_code}")
string (REPLACE "${program_restored}" "${program_restored}${report_after_program}" lv2_wrapper_code "${lv2_wrapper_code}")
string (REPLACE "${state_restored}" "${state_restored}${report_after_restore}" lv2_wrapper_code "${lv2_wrapper_code}")
string (REPLACE "${patch_set_read}" "${patch_set_read}${patch_get_answer}" lv2_wrapper_code "${lv2_wrapper_code}")
string (REPLACE "${patch_set_urid}" "${patch_get_urid}${patch_set_urid}" lv2_wrapper_code "${lv2_wrapper_code}")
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
