/*
 * Picks and opens an audio device, then keeps the stored settings in step with it. open tries the
 * saved setup and then a default setup for each kind that has devices, until one opens; failures
 * go to stderr and into a problem text for the window. Later changes of device or mute arrive as
 * listener calls on the message thread and end in save. The audio callback only outputs silence:
 * it exists to run code on the audio thread, which requests real-time scheduling and leaves the
 * answer in atomics for a timer to report.
 */
#include "StandaloneAudioDevice.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <algorithm>
#include <cstring>
#include <iostream>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

namespace
{
    const juce::String jackTypeName { "JACK" };
    const juce::String alsaTypeName { "ALSA" };

    // Inputs or outputs alone are enough. JACK lists no devices without a server, so it is passed
    // over without an attempt to open it.
    bool hasDevices (const juce::AudioIODeviceType& type)
    {
        return ! type.getDeviceNames (true).isEmpty() || ! type.getDeviceNames (false).isEmpty();
    }

    // The returned type belongs to the manager; null means this build or system does not offer
    // that kind.
    juce::AudioIODeviceType* findType (juce::AudioDeviceManager& manager, const juce::String& name)
    {
        for (auto* type : manager.getAvailableDeviceTypes())
            if (type->getTypeName() == name)
                return type;

        return nullptr;
    }

    /** The kind's default input and output, at the rate and block size the
        device chooses (a JACK server's own).
    */
    std::unique_ptr<juce::XmlElement> defaultSetupOf (const juce::AudioIODeviceType& type, int numInputs, int numOutputs)
    {
        const auto defaultName = [&type] (bool isInput)
        {
            // A default index of -1 becomes 0, and StringArray gives an empty string for an index
            // out of range, so an empty list yields an empty name.
            return type.getDeviceNames (isInput)[juce::jmax (0, type.getDefaultDeviceIndex (isInput))];
        };

        auto setup = std::make_unique<juce::XmlElement> ("DEVICESETUP");
        setup->setAttribute ("deviceType", type.getTypeName());
        setup->setAttribute ("audioInputDeviceName", numInputs > 0 ? defaultName (true) : juce::String());
        setup->setAttribute ("audioOutputDeviceName", numOutputs > 0 ? defaultName (false) : juce::String());
        return setup;
    }

    juce::String describe (const juce::XmlElement& setup)
    {
        // Falls back to the single-name attribute, and a missing input name counts as the
        // output's. ALSA with output A and input B reads ALSA "A" / "B"; equal names or an empty
        // input give ALSA "A", and no names at all just the kind.
        const auto output = setup.getStringAttribute ("audioOutputDeviceName", setup.getStringAttribute ("audioDeviceName"));
        const auto input = setup.getStringAttribute ("audioInputDeviceName", output);
        const auto type = setup.getStringAttribute ("deviceType", "an unknown kind of device");
        const auto names = (input == output || input.isEmpty()) ? output : (output.isEmpty() ? input : output + "\" / \"" + input);
        return names.isEmpty() ? type : type + " \"" + names + "\"";
    }

    // Identifies the open device by kind, input and output, leaving out rate and block size. It is
    // empty only when no device is open.
    juce::String deviceKey (juce::AudioDeviceManager& manager)
    {
        if (manager.getCurrentAudioDevice() == nullptr)
            return {};

        const auto setup = manager.getAudioDeviceSetup();
        return manager.getCurrentAudioDeviceType() + "\n" + setup.inputDeviceName + "\n" + setup.outputDeviceName;
    }

    void tell (const juce::String& line)
    {
        std::cerr << JucePlugin_Name ": " << line << std::endl;
    }

    // Below what a JACK server takes for itself by default (10) it would
    // wait on other audio; 20 stays well under what audio groups allow (95).
    int chooseRealtimePriority()
    {
        auto priority = 20;
        rlimit limit {};

        // A limit of 5 gives priority 5 and one of 95 gives 20. With no limit or a limit of 0 it
        // stays 20, and in the latter case the system's answer to the request decides.
        if (getrlimit (RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0)
            priority = std::min (priority, (int) limit.rlim_cur);

        return std::clamp (priority, sched_get_priority_min (SCHED_FIFO), sched_get_priority_max (SCHED_FIFO));
    }
} // namespace

std::unique_ptr<juce::XmlElement> StandaloneAudioDevice::takeSavedSetup (juce::PropertySet& settings)
{
    auto saved = settings.getXmlValue ("audioSetup");
    // An element without device names rather than no value: given no setup at all, the device
    // manager would choose a default device.
    const juce::XmlElement noDevice ("DEVICESETUP");
    settings.setValue ("audioSetup", &noDevice);
    return saved;
}

StandaloneAudioDevice::StandaloneAudioDevice (juce::StandalonePluginHolder& holderToUse, std::unique_ptr<juce::XmlElement> savedSetup)
    : holder (holderToUse), manager (holderToUse.deviceManager), realtimePriority (chooseRealtimePriority())
{
    manager.addAudioCallback (this);
    open (std::move (savedSetup));
    // Opening a device also sends a change message, which arrives later. Remembering the key here
    // keeps that message from passing for a choice by the user and clearing the problem.
    setupWhenOpened = deviceKey (manager);
    save();

    manager.addChangeListener (this);
    inputMuted.referTo (holder.getMuteInputValue());
    inputMuted.addListener (this);
}

StandaloneAudioDevice::~StandaloneAudioDevice()
{
    // The timer, listeners and audio callback are detached first so that nothing calls in during
    // teardown. save comes before release because it finds the settings through the holder.
    stopTimer();
    inputMuted.removeListener (this);
    manager.removeChangeListener (this);
    manager.removeAudioCallback (this);
    save();
    holder.settings.release();
}

void StandaloneAudioDevice::open (std::unique_ptr<juce::XmlElement> savedSetup)
{
    const auto numInputs = holder.getNumInputChannels();
    const auto numOutputs = holder.getNumOutputChannels();
    juce::StringArray failures;
    juce::String wanted;
    auto opened = false;

    const auto tryToOpen = [&] (const juce::XmlElement& setup)
    {
        // false stops the manager from falling back to a default device by itself, so each failure
        // is seen here and the order of attempts stays with open.
        const auto error = manager.initialise (numInputs, numOutputs, &setup, false);

        // No error text is not enough: a setup that names no device can succeed without opening
        // one.
        if (error.isEmpty() && manager.getCurrentAudioDevice() != nullptr)
            return true;

        // Line breaks in the error become spaces, so each failure stays on one line.
        failures.add ("could not open " + describe (setup) + ": "
                      + (error.isNotEmpty() ? error.replaceCharacters ("\r\n", "  ") : juce::String ("no device opened")));
        return false;
    };

    if (savedSetup != nullptr && savedSetup->hasTagName ("DEVICESETUP"))
    {
        const auto savedType = savedSetup->getStringAttribute ("deviceType");
        auto* type = findType (manager, savedType);
        wanted = savedType;

        if (type != nullptr && hasDevices (*type))
            opened = tryToOpen (*savedSetup);
        else
        {
            failures.add ("could not open " + describe (*savedSetup) + ": "
                          + (savedType == jackTypeName ? "no JACK server answers" : "no such device here"));
        }
    }

    // Then JACK, which a running server means the user wants, then the rest.
    juce::Array<juce::AudioIODeviceType*> candidates;

    for (auto* type : manager.getAvailableDeviceTypes())
        if (hasDevices (*type))
            candidates.add (type);

    // Stable, so the other kinds keep the manager's order: ALSA, JACK becomes JACK, ALSA.
    std::stable_partition (candidates.begin(), candidates.end(), [] (auto* type)
                           { return type->getTypeName() == jackTypeName; });

    for (auto* type : candidates)
    {
        if (opened)
            break;

        const auto setup = defaultSetupOf (*type, numInputs, numOutputs);

        // true ignores the order of attributes. A saved setup that also holds a rate is not equal,
        // so the kind's default still gets its own try.
        if (savedSetup != nullptr && setup->isEquivalentTo (savedSetup.get(), true))
            continue; // tried above

        // Without a saved kind, the first one tried counts as the wanted one in the problem text.
        if (wanted.isEmpty())
            wanted = type->getTypeName();

        opened = tryToOpen (*setup);
    }

    for (const auto& failure : failures)
        tell (failure);

    if (auto* device = manager.getCurrentAudioDevice())
    {
        const auto latency = holder.processor != nullptr ? holder.processor->getLatencySamples() : 0;
        tell ("playing through " + device->getTypeName() + " \"" + device->getName() + "\" at "
              + juce::String (device->getCurrentSampleRate()) + " Hz, " + juce::String (device->getCurrentBufferSizeSamples())
              + " samples a block; the pedal adds " + juce::String (latency) + " samples of latency");

        // Reached with failures only when a later attempt succeeded: a saved JACK setup that gave
        // way to ALSA reads "Could not open JACK: now on ALSA ...". Success at the first try
        // leaves the problem empty.
        if (! failures.isEmpty())
            setProblem ("Could not open " + wanted + ": now on " + device->getTypeName() + " \"" + device->getName() + "\"");
    }
    else
    {
        tell (candidates.isEmpty() ? "no audio device found (no JACK server answers, no ALSA device)"
                                   : "no audio device could be opened");
        setProblem ("No audio device could be opened");
    }
}

void StandaloneAudioDevice::save()
{
    auto* settings = holder.settings.get();

    if (settings == nullptr)
        return;

    // With a device open but no setup from createStateXml, the stored value is left as it is.
    if (manager.getCurrentAudioDevice() == nullptr)
        settings->removeValue ("audioSetup");
    else if (const auto setup = manager.createStateXml())
        settings->setValue ("audioSetup", setup.get());

    settings->setValue ("shouldMuteInput", (bool) holder.getMuteInputValue().getValue());

    // Only a PropertiesFile has a file to write; another PropertySet just keeps the values in
    // memory.
    if (auto* file = dynamic_cast<juce::PropertiesFile*> (settings))
        file->saveIfNeeded();
}

void StandaloneAudioDevice::setProblem (const juce::String& newProblem)
{
    if (newProblem == problem)
        return;

    problem = newProblem;

    // Not yet set while the constructor runs open, so the window reads getProblem once when it is
    // built.
    if (onProblemChanged != nullptr)
        onProblemChanged();
}

void StandaloneAudioDevice::changeListenerCallback (juce::ChangeBroadcaster*)
{
    // With no device open the key is empty, and the problem and remembered key stay. A new rate on
    // the same device leaves both alone too, but is still saved below.
    const auto key = deviceKey (manager);

    // A device other than the one opened at the start is one the user chose
    // in the settings, and it opened.
    if (key.isNotEmpty() && key != setupWhenOpened)
    {
        setupWhenOpened = key;
        setProblem ({});
    }

    save();
}

void StandaloneAudioDevice::valueChanged (juce::Value&)
{
    save();
}

void StandaloneAudioDevice::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    // Cleared before the request is raised, so an answer from an earlier start is not reported for
    // this one.
    realtimeAnswered = false;
    realtimeWanted = device->getTypeName() == alsaTypeName;

    if (realtimeWanted)
        startTimer (250);
}

void StandaloneAudioDevice::audioDeviceIOCallbackWithContext (const float* const*,
                                                              int,
                                                              float* const* outputChannelData,
                                                              int numOutputChannels,
                                                              int numSamples,
                                                              const juce::AudioIODeviceCallbackContext&)
{
    // The device manager adds every callback's output: this one adds nothing.
    for (int channel = 0; channel < numOutputChannels; ++channel)
        if (outputChannelData[channel] != nullptr)
            juce::FloatVectorOperations::clear (outputChannelData[channel], numSamples);

    // JUCE starts its ALSA thread at a high but not real-time priority. The
    // thread asks for real-time scheduling itself, once per start.
    if (realtimeWanted.load (std::memory_order_relaxed) && realtimeWanted.exchange (false))
    {
        // The relaxed load is a cheap test for ordinary blocks, and the exchange clears the flag,
        // so one block per start gets here. pthread_self() names the audio thread only inside this
        // callback.
        sched_param parameters {};
        parameters.sched_priority = realtimePriority;
        realtimeError = pthread_setschedparam (pthread_self(), SCHED_FIFO, &parameters);
        // Set after the error is stored, so a timer that sees true reads the result of this
        // request.
        realtimeAnswered = true;
    }
}

void StandaloneAudioDevice::timerCallback()
{
    // No block has run yet, so the timer keeps polling.
    if (! realtimeAnswered)
        return;

    stopTimer();

    // pthread_setschedparam returns the error number itself, with 0 for success, which is not
    // reported.
    if (const auto error = realtimeError.load(); error != 0)
        tell ("the ALSA audio thread runs without real-time scheduling: the system refused it ("
              + juce::String (std::strerror (error)) + "); an rtprio limit for the user allows it");
}
