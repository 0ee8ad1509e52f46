#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_data_structures/juce_data_structures.h>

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
    device (ALSA). JACK runs at its server's rate and period. What could not
    be opened is told on stderr and by getProblem(). The settings are
    written as soon as a device opens or the input-mute choice changes, with
    the setup the device actually runs at, and with no device at all when
    none opened.

    On ALSA the audio thread is raised to real-time scheduling where the
    system allows it; a JACK server gives its clients' threads real-time
    scheduling itself when it runs so.
*/
class StandaloneAudioDevice final : private juce::ChangeListener,
                                    private juce::Value::Listener,
                                    private juce::AudioIODeviceCallback,
                                    private juce::Timer
{
public:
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

private:
    void open (std::unique_ptr<juce::XmlElement> savedSetup);
    void save();
    void setProblem (const juce::String&);

    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void valueChanged (juce::Value&) override;

    void audioDeviceAboutToStart (juce::AudioIODevice*) override;
    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData,
                                           int numInputChannels,
                                           float* const* outputChannelData,
                                           int numOutputChannels,
                                           int numSamples,
                                           const juce::AudioIODeviceCallbackContext&) override;
    void audioDeviceStopped() override {}
    void timerCallback() override;

    juce::StandalonePluginHolder& holder;
    juce::AudioDeviceManager& manager;
    juce::Value inputMuted;
    juce::String problem;
    juce::String setupWhenOpened;

    // The audio thread's request for real-time scheduling: asked for once
    // per start on ALSA, answered by the thread, reported by the timer.
    int realtimePriority = 0;
    std::atomic<bool> realtimeWanted { false };
    std::atomic<bool> realtimeAnswered { false };
    std::atomic<int> realtimeError { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StandaloneAudioDevice)
};
