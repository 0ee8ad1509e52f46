#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <functional>

/** The Standalone's JACK audio device.

    JUCE's own JACK device hides its ports, so it cannot tell the server the
    latency the pedal adds, and it restarts its callback whenever a port is
    connected. This one opens a client named after the product, registers an
    input port for each port of the chosen source client and an output port
    for each port of the chosen destination client ("in_1", "out_1" ...),
    connects those the device manager asks for, passes exactly those to the
    callback, and reports through the latency callback the server's latency
    plus the samples given to setAddedLatency().

    libjack is loaded when first needed (dlopen), not linked, so the app runs
    where JACK is not installed; libjack's own messages are silenced, since
    the app says itself what it could not open.
*/
namespace JackAudio
{
    /** The "JACK" device type. It lists no devices where libjack is missing
        or no server answers.
    */
    std::unique_ptr<juce::AudioIODeviceType> createDeviceType();

    /** Whether libjack is installed (and loads). */
    bool isInstalled();

    /** Whether a JACK server answers now: opens and closes a client, never
        starting a server. For any thread but an audio thread; false where
        libjack is missing.
    */
    bool serverAnswers();

    /** Tells the server that the device's outputs come this many samples
        later than its inputs (what the processor adds). Does nothing for a
        device of another kind. Message thread.
    */
    void setAddedLatency (juce::AudioIODevice&, int samples);

    /** Looks for a JACK server every second and a half on a thread of its
        own, while started, and calls onServerFound on the message thread
        each time one answers (until stopped). Between watches the thread
        sleeps until started again.
    */
    class ServerWatch final : private juce::Thread,
                              private juce::AsyncUpdater
    {
    public:
        static constexpr int intervalMilliseconds = 1500;

        explicit ServerWatch (std::function<void()> onServerFound);
        ~ServerWatch() override;

        void start();
        void stop();
        bool isWatching() const { return watching; }

    private:
        void run() override;
        void handleAsyncUpdate() override;

        std::function<void()> onServerFound;
        std::atomic<bool> watching { false };

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ServerWatch)
    };
} // namespace JackAudio
