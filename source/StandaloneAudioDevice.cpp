/*
 * Opens an audio device for the Standalone app and keeps the settings and the problem text in step
 * with it. The constructor tries the saved setup, then JACK, then the other kinds; if nothing
 * opens and libjack is installed, a watch waits for a server and jackServerFound() opens it. Later
 * changes arrive through the device manager's change message or, after a device error, through an
 * async update, and end in refreshProblem() and save(). The audio callback measures the input and
 * asks once for real-time scheduling, leaving the answer for a timer to report.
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

    // Goes by the names from the type's last scan and does not scan itself, so jackType is scanned
    // anew before it is asked again.
    bool hasDevices (const juce::AudioIODeviceType& type)
    {
        return ! type.getDeviceNames (true).isEmpty() || ! type.getDeviceNames (false).isEmpty();
    }

    // The result belongs to the manager; null means that no type has this name.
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
            // A default index of -1 becomes 0, and an empty list yields an empty name, since
            // StringArray returns one for an index out of range.
            return type.getDeviceNames (isInput)[juce::jmax (0, type.getDefaultDeviceIndex (isInput))];
        };

        auto setup = std::make_unique<juce::XmlElement> ("DEVICESETUP");
        setup->setAttribute ("deviceType", type.getTypeName());
        setup->setAttribute ("audioInputDeviceName", numInputs > 0 ? defaultName (true) : juce::String());
        setup->setAttribute ("audioOutputDeviceName", numOutputs > 0 ? defaultName (false) : juce::String());
        return setup;
    }

    // Older setups name one device for both directions, so the output falls back to that name and
    // the input to the output. Two different names give ALSA "a" / "b", the same name twice gives
    // ALSA "a", and none gives just the kind.
    juce::String describe (const juce::XmlElement& setup)
    {
        const auto output = setup.getStringAttribute ("audioOutputDeviceName", setup.getStringAttribute ("audioDeviceName"));
        const auto input = setup.getStringAttribute ("audioInputDeviceName", output);
        const auto type = setup.getStringAttribute ("deviceType", "an unknown kind of device");
        const auto names = (input == output || input.isEmpty()) ? output : (output.isEmpty() ? input : output + "\" / \"" + input);
        return names.isEmpty() ? type : type + " \"" + names + "\"";
    }

    // Identifies the open device by kind, input and output; empty means none is open. Channels,
    // rate and block size are left out, so choosing another guitar input does not count as another
    // device.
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

    const juce::String guitarInputKey { "guitarInput" };

    // These names go into the settings file and must match the ones guitarInputNamed() reads.
    juce::String nameOf (StandaloneAudioDevice::GuitarInput input)
    {
        switch (input)
        {
            case StandaloneAudioDevice::GuitarInput::second:
                return "2";
            case StandaloneAudioDevice::GuitarInput::stereoPair:
                return "1+2";
            case StandaloneAudioDevice::GuitarInput::first:
                break;
        }

        return "1";
    }

    // Anything else than the names written (an older settings file, a typo)
    // is the guitar in input 1.
    StandaloneAudioDevice::GuitarInput guitarInputNamed (const juce::String& name)
    {
        if (name == "2")
            return StandaloneAudioDevice::GuitarInput::second;

        if (name == "1+2")
            return StandaloneAudioDevice::GuitarInput::stereoPair;

        return StandaloneAudioDevice::GuitarInput::first;
    }

    /** The device's inputs that carry the choice; an input the device lacks
        falls back to its first.
    */
    juce::BigInteger inputsFor (StandaloneAudioDevice::GuitarInput input, int numDeviceInputs)
    {
        juce::BigInteger channels;

        if (numDeviceInputs <= 0)
            return channels;

        const auto hasSecond = numDeviceInputs >= 2;

        // With two inputs, first gives channel 0, second gives channel 1 and the pair gives both.
        // With one input, all three give channel 0.
        if (input == StandaloneAudioDevice::GuitarInput::second && hasSecond)
            channels.setBit (1);
        else
            channels.setBit (0);

        if (input == StandaloneAudioDevice::GuitarInput::stereoPair && hasSecond)
            channels.setBit (1);

        return channels;
    }

    // Below what a JACK server takes for itself by default (10) it would
    // wait on other audio; 20 stays well under what audio groups allow (95).
    int chooseRealtimePriority()
    {
        auto priority = 20;
        rlimit limit {};

        // A limit of 5 gives priority 5, and one of 95 leaves 20. With a limit of zero 20 is still
        // asked for, and the refusal is reported by timerCallback().
        if (getrlimit (RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0)
            priority = std::min (priority, (int) limit.rlim_cur);

        return std::clamp (priority, sched_get_priority_min (SCHED_FIFO), sched_get_priority_max (SCHED_FIFO));
    }
} // namespace

// Has to run before the holder is built. It swaps the saved setup for one without a device, so the
// holder finds nothing to open. The result is null if nothing was saved; the constructor's save()
// later replaces the placeholder.
std::unique_ptr<juce::XmlElement> StandaloneAudioDevice::takeSavedSetup (juce::PropertySet& settings)
{
    auto saved = settings.getXmlValue ("audioSetup");
    const juce::XmlElement noDevice ("DEVICESETUP");
    settings.setValue ("audioSetup", &noDevice);
    return saved;
}

StandaloneAudioDevice::StandaloneAudioDevice (juce::StandalonePluginHolder& holderToUse, std::unique_ptr<juce::XmlElement> savedSetup)
    : holder (holderToUse), manager (holderToUse.deviceManager), realtimePriority (chooseRealtimePriority())
{
    // The app's own JACK device in place of JUCE's (built without it).
    manager.addAudioDeviceType (JackAudio::createDeviceType());
    // Looked up after the type was added; the manager owns it, and the code below allows for null.
    jackType = findType (manager, jackTypeName);

    if (auto* settings = holder.settings.get())
        guitarInput = guitarInputNamed (settings->getValue (guitarInputKey));

    // Registered before open(), so that audioDeviceAboutToStart() is told of the very first
    // device.
    manager.addAudioCallback (this);
    open (std::move (savedSetup));
    // The change message for this opening can still arrive once the listener is added. With the
    // key already noted, it is not mistaken for the user's choice and does not clear
    // openingProblem.
    setupWhenOpened = deviceKey (manager);
    save();

    manager.addChangeListener (this);
    inputMuted.referTo (holder.getMuteInputValue());
    inputMuted.addListener (this);
}

// First stops whatever could call back later (the watch, the async update, the timer), then leaves
// the manager, then saves while the device can still be described.
StandaloneAudioDevice::~StandaloneAudioDevice()
{
    jackWatch.stop();
    cancelPendingUpdate();
    stopTimer();
    inputMuted.removeListener (this);
    manager.removeChangeListener (this);
    manager.removeAudioCallback (this);
    save();
    // Detaches the settings from the holder without deleting them, so that the holder cannot write
    // its own audio setup over the one just saved.
    holder.settings.release();
}

bool StandaloneAudioDevice::tryToOpen (const juce::XmlElement& setup, juce::StringArray& failures)
{
    const auto withInputs = withGuitarInputs (setup);
    // The final false forbids the manager to fall back on another device by itself: open() decides
    // what comes next and records each failure.
    const auto error = manager.initialise (holder.getNumInputChannels(), holder.getNumOutputChannels(), withInputs.get(), false);

    // No error is not enough, since a setup that names no device can succeed without opening one.
    if (error.isEmpty() && manager.getCurrentAudioDevice() != nullptr)
        return true;

    // Line breaks in the error become spaces, so that each failure stays on one line.
    failures.add ("could not open " + describe (setup) + ": "
                  + (error.isNotEmpty() ? error.replaceCharacters ("\r\n", "  ") : juce::String ("no device opened")));
    return false;
}

std::unique_ptr<juce::XmlElement> StandaloneAudioDevice::withGuitarInputs (const juce::XmlElement& setup) const
{
    // Asked for when the device opens, so that it opens once; the device's
    // own count of inputs is known only then (playChosenInputs).
    auto copy = std::make_unique<juce::XmlElement> (setup);
    // Written in base 2 with channel 0 as the rightmost digit: first is 1, second is 10, the pair
    // is 11. Two inputs are assumed, and playChosenInputs() corrects that once the device is open.
    copy->setAttribute ("audioDeviceInChans", inputsFor (guitarInput, 2).toString (2));
    return copy;
}

void StandaloneAudioDevice::open (std::unique_ptr<juce::XmlElement> savedSetup)
{
    const auto numInputs = holder.getNumInputChannels();
    const auto numOutputs = holder.getNumOutputChannels();
    juce::StringArray failures;
    juce::String wanted;
    auto opened = false;

    if (jackType != nullptr)
        jackType->scanForDevices();

    if (savedSetup != nullptr && savedSetup->hasTagName ("DEVICESETUP"))
    {
        const auto savedType = savedSetup->getStringAttribute ("deviceType");
        auto* type = findType (manager, savedType);
        wanted = savedType;

        // Kept even if no server answers now, so that jackServerFound() can open the same ports
        // later.
        if (savedType == jackTypeName)
            wantedJackSetup = std::make_unique<juce::XmlElement> (*savedSetup);

        if (type != nullptr && hasDevices (*type))
            opened = tryToOpen (*savedSetup, failures);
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

    // Moves JACK to the front and keeps the manager's order among the rest.
    std::stable_partition (candidates.begin(), candidates.end(), [] (auto* type)
                           { return type->getTypeName() == jackTypeName; });

    for (auto* type : candidates)
    {
        if (opened)
            break;

        const auto setup = defaultSetupOf (*type, numInputs, numOutputs);

        // Skips only an identical setup. A saved one with, say, its own sample rate differs, so
        // the defaults of the same kind still get their try.
        if (savedSetup != nullptr && setup->isEquivalentTo (savedSetup.get(), true))
            continue; // tried above

        // With nothing saved, the first kind tried is the one a problem text names.
        if (wanted.isEmpty())
            wanted = type->getTypeName();

        opened = tryToOpen (*setup, failures);
    }

    for (const auto& failure : failures)
        tell (failure);

    if (auto* device = manager.getCurrentAudioDevice())
    {
        deviceOpened();
        tellWhatPlays();

        // A device is open although something failed before it, so it is not the one wanted, and
        // the notice says so.
        if (! failures.isEmpty())
            openingProblem = "Could not open " + wanted + ": now on " + device->getTypeName() + " \"" + device->getName() + "\"";
    }
    else
    {
        const juce::String situation = candidates.isEmpty() ? "no audio device found (no JACK server answers, no ALSA device)"
                                                            : "no audio device could be opened";

        // waitForJack() reports the situation itself when it waits, so it is told here only when
        // it does not.
        if (! waitForJack (situation, false))
            tell (situation);
    }

    refreshProblem();
}

// Ends any waiting, whichever way the device was opened. The inputs are set before the latency, as
// changing them can restart the device.
void StandaloneAudioDevice::deviceOpened()
{
    auto* device = manager.getCurrentAudioDevice();

    if (device == nullptr)
        return;

    jackWatch.stop();
    waitingProblem.clear();
    playChosenInputs();

    // The processor is prepared for the device by now (the device manager
    // starts it before it returns or tells its listeners).
    JackAudio::setAddedLatency (*device, holder.processor != nullptr ? holder.processor->getLatencySamples() : 0);
}

void StandaloneAudioDevice::playChosenInputs()
{
    auto* device = manager.getCurrentAudioDevice();

    if (device == nullptr)
        return;

    auto setup = manager.getAudioDeviceSetup();
    // Without an input device the count is 0 and the wanted set is empty, so nothing is asked for
    // below.
    const auto wantedInputs = inputsFor (guitarInput, setup.inputDeviceName.isEmpty() ? 0 : device->getInputChannelNames().size());

    // A changed input device starts with its default channels: back to the
    // choice. What the device cannot give is not asked for again.
    if (wantedInputs.isZero() || (! setup.useDefaultInputChannels && setup.inputChannels == wantedInputs))
        return;

    setup.inputChannels = wantedInputs;
    setup.useDefaultInputChannels = false;

    // The true marks the setup as chosen, so that createStateXml() includes it when save() runs.
    // The change message this causes leads back here, where the comparison above finds the inputs
    // already set and ends the round.
    if (const auto error = manager.setAudioDeviceSetup (setup, true); error.isNotEmpty())
        tell ("could not play the chosen inputs: " + error);
}

// Also works with no device open: the choice is saved and applied when one opens.
void StandaloneAudioDevice::setGuitarInput (GuitarInput newInput)
{
    if (newInput == guitarInput)
        return;

    guitarInput = newInput;
    playChosenInputs();
    save();
}

void StandaloneAudioDevice::tellWhatPlays()
{
    auto* device = manager.getCurrentAudioDevice();

    if (device == nullptr)
        return;

    const auto latency = holder.processor != nullptr ? holder.processor->getLatencySamples() : 0;
    const auto inputs = device->getActiveInputChannels();
    // Bits count from 0 and people from 1, so channel 1 is reported as input 2.
    const auto played = inputs.countNumberOfSetBits() == 0   ? juce::String ("no input")
                        : inputs.countNumberOfSetBits() == 1 ? "input " + juce::String (inputs.findNextSetBit (0) + 1) + " in both ears"
                                                             : juce::String ("inputs 1 and 2 as a stereo pair");
    tell ("playing through " + device->getTypeName() + " \"" + device->getName() + "\" at "
          + juce::String (device->getCurrentSampleRate()) + " Hz, " + juce::String (device->getCurrentBufferSizeSamples())
          + " samples a block; the pedal adds " + juce::String (latency) + " samples of latency; it plays " + played);
}

// Returns whether a watch is running, which tells the caller if the situation has been reported.
bool StandaloneAudioDevice::waitForJack (const juce::String& situation, bool serverStopped)
{
    // Where libjack is installed a server may start at any time.
    if (jackType == nullptr || ! JackAudio::isInstalled())
        return false;

    // A change message may come in while already waiting. Returning here avoids a second report
    // and keeps the text that says the server stopped.
    if (jackWatch.isWatching())
        return true;

    waitingProblem = serverStopped ? "The JACK server stopped: waiting for it to start again"
                                   : "No audio device: waiting for a JACK server to start";
    tell (situation + ": waiting for a JACK server to start; the pedal plays as soon as one answers");
    jackWatch.start();
    return true;
}

void StandaloneAudioDevice::jackServerFound()
{
    // A device may have been opened in the settings meanwhile; it is left alone and the watch
    // ends.
    if (manager.getCurrentAudioDevice() != nullptr)
    {
        jackWatch.stop();
        return;
    }

    // Not null here, since waitForJack() starts the watch only when there is a JACK type.
    jackType->scanForDevices();

    // Leaves the watch running, so the next look tries again.
    if (! hasDevices (*jackType))
        return;

    juce::StringArray failures;
    // The setup in use or saved before comes first, then the server's defaults.
    auto opened = wantedJackSetup != nullptr && tryToOpen (*wantedJackSetup, failures);

    if (! opened)
        opened = tryToOpen (*defaultSetupOf (*jackType, holder.getNumInputChannels(), holder.getNumOutputChannels()), failures);

    // A server that answers but cannot run us yet (still starting) is
    // tried again at the next look, quietly.
    if (! opened)
        return;

    deviceOpened();
    tellWhatPlays();
    // Noted before the change message arrives, as in the constructor.
    setupWhenOpened = deviceKey (manager);
    openingProblem.clear();
    refreshProblem();
    save();
}

void StandaloneAudioDevice::save()
{
    auto* settings = holder.settings.get();

    if (settings == nullptr)
        return;

    // With no device open the entry is removed, so the next start goes straight to the candidates,
    // JACK first.
    if (manager.getCurrentAudioDevice() == nullptr)
        settings->removeValue ("audioSetup");
    else if (const auto setup = manager.createStateXml())
        settings->setValue ("audioSetup", setup.get());

    settings->setValue ("shouldMuteInput", (bool) holder.getMuteInputValue().getValue());
    settings->setValue (guitarInputKey, nameOf (guitarInput));

    // setValue() changes only the copy in memory; this writes it to disk now instead of waiting
    // for a regular exit.
    if (auto* file = dynamic_cast<juce::PropertiesFile*> (settings))
        file->saveIfNeeded();
}

// The most pressing problem wins: no device, then no input, then a device other than the wanted
// one. An empty openingProblem clears the notice.
void StandaloneAudioDevice::refreshProblem()
{
    auto* device = manager.getCurrentAudioDevice();

    if (device == nullptr)
        setProblem (waitingProblem.isNotEmpty() ? waitingProblem : "No audio device could be opened");
    else if (device->getActiveInputChannels().isZero())
        setProblem ("No audio input is open: choose one in the settings to hear the guitar");
    else
        setProblem (openingProblem);
}

void StandaloneAudioDevice::setProblem (const juce::String& newProblem)
{
    // Every change message ends up here, so an unchanged text must not lay out the window again.
    if (newProblem == problem)
        return;

    problem = newProblem;

    // Empty while no board exists, as during a reset.
    if (onProblemChanged != nullptr)
        onProblemChanged();
}

void StandaloneAudioDevice::changeListenerCallback (juce::ChangeBroadcaster*)
{
    const auto key = deviceKey (manager);

    // A device other than the one opened at the start is one the user chose
    // in the settings, and it opened.
    if (key.isNotEmpty() && key != setupWhenOpened)
    {
        setupWhenOpened = key;
        openingProblem.clear();
    }

    // Also runs when the user picked another device in the settings, which brings it back to the
    // chosen guitar inputs.
    if (manager.getCurrentAudioDevice() != nullptr)
        deviceOpened();
    else
        waitForJack ("no audio device is open", false);

    refreshProblem();
    save();
}

void StandaloneAudioDevice::audioDeviceError (const juce::String&)
{
    // Called inside the device: it is closed from the message loop.
    deviceFailed = true;
    triggerAsyncUpdate();
}

void StandaloneAudioDevice::handleAsyncUpdate()
{
    // Reads and clears the flag in one step, so several errors in a row close the device once.
    if (! deviceFailed.exchange (false))
        return;

    auto* device = manager.getCurrentAudioDevice();

    // Errors of other kinds of device do not close them.
    if (device == nullptr || device->getTypeName() != jackTypeName)
        return;

    // Not another kind of device in its place: the server's own sound card
    // is free only while it is down, and it wants it back.
    wantedJackSetup = manager.createStateXml();
    // Closing sends a change message that is delivered later. By then waitForJack() has set the
    // text about the stopped server, and the message does not replace it.
    manager.closeAudioDevice();
    waitForJack ("the JACK server stopped", true);
    refreshProblem();
    save();
}

void StandaloneAudioDevice::valueChanged (juce::Value&)
{
    save();
}

// Resets the exchange with the audio thread for each start. Only ALSA needs the request; the timer
// then looks every 250 ms for the answer, because the audio thread should not print.
void StandaloneAudioDevice::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    realtimeAnswered = false;
    realtimeWanted = device->getTypeName() == alsaTypeName;

    if (realtimeWanted)
        startTimer (250);
}

void StandaloneAudioDevice::audioDeviceStopped()
{
    inputPeaks.setNumChannels (0);
}

void StandaloneAudioDevice::audioDeviceIOCallbackWithContext (const float* const* inputChannelData,
                                                              int numInputChannels,
                                                              float* const* outputChannelData,
                                                              int numOutputChannels,
                                                              int numSamples,
                                                              const juce::AudioIODeviceCallbackContext&)
{
    inputPeaks.measure (inputChannelData, numInputChannels, numSamples);

    // The device manager adds every callback's output: this one adds nothing.
    for (int channel = 0; channel < numOutputChannels; ++channel)
        if (outputChannelData[channel] != nullptr)
            juce::FloatVectorOperations::clear (outputChannelData[channel], numSamples);

    // JUCE starts its ALSA thread at a high but not real-time priority. The
    // thread asks for real-time scheduling itself, once per start.
    if (realtimeWanted.load (std::memory_order_relaxed) && realtimeWanted.exchange (false))
    {
        sched_param parameters {};
        parameters.sched_priority = realtimePriority;
        // Returns the error code itself and does not set errno. It is stored before
        // realtimeAnswered, so the timer finds it there once the answer is announced.
        realtimeError = pthread_setschedparam (pthread_self(), SCHED_FIFO, &parameters);
        realtimeAnswered = true;
    }
}

void StandaloneAudioDevice::timerCallback()
{
    // No block has been played yet, so the timer keeps running.
    if (! realtimeAnswered)
        return;

    stopTimer();

    if (const auto error = realtimeError.load(); error != 0)
        tell ("the ALSA audio thread runs without real-time scheduling: the system refused it ("
              + juce::String (std::strerror (error)) + "); an rtprio limit for the user allows it");
}
