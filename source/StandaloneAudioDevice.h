#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_data_structures/juce_data_structures.h>

#include "InputMeter.h"
#include "JackAudioDevice.h"

#include <atomic>
#include <functional>

namespace juce
{
    class StandalonePluginHolder;
}

/** Opens the Standalone's audio device and keeps the settings file saying
    what is open.

    The device kept in the settings opens when its kind of device is there;
    otherwise JACK when a server answers, else the next kind that has a
    device (ALSA). JACK runs at its server's rate and period, and is told the
    latency the pedal adds. What could not be opened is told on stderr and
    by getProblem(). While no device is open it waits for a JACK server (one
    that starts later, or that stopped and starts again) and opens JACK when
    one answers. The settings are written as soon as a device opens or the
    input-mute or guitar-input choice changes, with the setup the device
    actually runs at, and with no device at all when none is open.

    The pedal plays a guitar in input 1 in both ears unless told otherwise:
    a guitar in input 2, or inputs 1 and 2 as a stereo pair.

    On ALSA the audio thread is raised to real-time scheduling where the
    system allows it; a JACK server gives its clients' threads real-time
    scheduling itself when it runs so.
*/
class StandaloneAudioDevice final : private juce::ChangeListener,
                                    private juce::Value::Listener,
                                    private juce::AudioIODeviceCallback,
                                    private juce::Timer,
                                    private juce::AsyncUpdater
{
public:
    enum class GuitarInput
    {
        first,
        second,
        stereoPair
    };

    /** Takes the kept device setup out of the settings and leaves one that
        names no device, so that the holder made next opens none of its own.
        Returns the kept setup (nullptr when there is none) for the
        constructor.
    */
    static std::unique_ptr<juce::XmlElement> takeSavedSetup (juce::PropertySet& settings);

    /** Opens a device for the holder (which must have opened none), starting
        with the saved setup, and writes the settings.
    */
    StandaloneAudioDevice (juce::StandalonePluginHolder&, std::unique_ptr<juce::XmlElement> savedSetup);

    /** Writes the settings one last time and detaches them from the holder:
        the holder's own save on destruction writes the last setup its device
        manager was asked for, opened or not.
    */
    ~StandaloneAudioDevice() override;

    /** What could not be opened, in a line for the window; empty when the
        wanted device is open.
    */
    const juce::String& getProblem() const noexcept { return problem; }

    /** Called on the message thread when getProblem() changes. */
    std::function<void()> onProblemChanged;

    GuitarInput getGuitarInput() const noexcept { return guitarInput; }

    /** Plays the inputs chosen, keeps the choice in the settings. */
    void setGuitarInput (GuitarInput);

    /** The level of the inputs played, as the audio thread last saw it. */
    InputPeaks& getInputPeaks() noexcept { return inputPeaks; }

    juce::AudioDeviceManager& getDeviceManager() noexcept { return manager; }

private:
    void open (std::unique_ptr<juce::XmlElement> savedSetup);
    bool tryToOpen (const juce::XmlElement& setup, juce::StringArray& failures);
    std::unique_ptr<juce::XmlElement> withGuitarInputs (const juce::XmlElement& setup) const;
    void deviceOpened();
    void playChosenInputs();
    void tellWhatPlays();
    bool waitForJack (const juce::String& situation, bool serverStopped);
    void jackServerFound();
    void save();
    void setProblem (const juce::String&);
    void refreshProblem();

    void handleAsyncUpdate() override;

    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void valueChanged (juce::Value&) override;

    void audioDeviceAboutToStart (juce::AudioIODevice*) override;
    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData,
                                           int numInputChannels,
                                           float* const* outputChannelData,
                                           int numOutputChannels,
                                           int numSamples,
                                           const juce::AudioIODeviceCallbackContext&) override;
    void audioDeviceStopped() override;
    void audioDeviceError (const juce::String&) override;
    void timerCallback() override;

    juce::StandalonePluginHolder& holder;
    juce::AudioDeviceManager& manager;
    juce::AudioIODeviceType* jackType = nullptr;
    juce::Value inputMuted;
    GuitarInput guitarInput = GuitarInput::first;
    juce::String problem, openingProblem, waitingProblem;
    juce::String setupWhenOpened;
    std::unique_ptr<juce::XmlElement> wantedJackSetup;
    JackAudio::ServerWatch jackWatch { [this]
                                       { jackServerFound(); } };
    std::atomic<bool> deviceFailed { false };
    InputPeaks inputPeaks;

    // The audio thread's request for real-time scheduling: asked for once
    // per start on ALSA, answered by the thread, reported by the timer.
    int realtimePriority = 0;
    std::atomic<bool> realtimeWanted { false };
    std::atomic<bool> realtimeAnswered { false };
    std::atomic<int> realtimeError { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StandaloneAudioDevice)
};
