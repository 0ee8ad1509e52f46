#pragma once

#include "Crossfade.h"
#include "NetworkStage.h"
#include "RT_LSTM.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <vector>

/** The Vask Grun fuzz pedal: the processor that the host's plug-in wrapper
    creates, drives and destroys.
*/
class VaskGrunProcessor final : public juce::AudioProcessor
{
public:
    VaskGrunProcessor();
    ~VaskGrunProcessor() override;

    const juce::String getName() const override;

    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;

    /** The host's bypass: as with the foot-switch off, the audio untouched,
        delayed by the reported latency, after the same crossfade. */
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlockBypassed;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    /** Writes the parameter values, so that a host project reopens with the
        same settings.
    */
    void getStateInformation (juce::MemoryBlock& destData) override;

    /** Restores parameter values written by getStateInformation. Anything that
        is not this plug-in's own state is ignored and leaves the parameters as
        they were.
    */
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    /** Makes the next prepareToPlay load this model document instead of the
        embedded one, e.g. to audition a newly trained model. The text is copied;
        an empty text returns to the embedded model.
    */
    void setModelDocument (const juce::String& jsonText);

    /** Why the last prepareToPlay could not load the model, or an empty string
        if it loaded. After a failure both networks hold zero weights, so the
        network stage passes audio through unchanged.
    */
    const juce::String& getModelLoadError() const noexcept { return modelLoadError; }

    /** The coefficients the tone filters currently run with, by stage:
        0 low-pass, 1 low shelf, 2 high shelf, 3 peak. For inspection only.
    */
    const juce::dsp::IIR::Coefficients<float>& getToneFilterCoefficients (int stage) const noexcept;

    /** The stage that runs the networks. For inspection only. */
    const NetworkStage& getNetworkStage() const noexcept { return networkStage; }

    /** How long the foot-switch's and the host bypass's crossfade between the
        dry signal and the pedal takes. */
    static constexpr double switchFadeSeconds = 0.010;

    /** How long a Mode change's crossfade between the two voicings takes. */
    static constexpr double voicingFadeSeconds = 0.005;

    /** While Tone moves, the filters are designed anew every this many
        samples, on the way from the last block's value to the new one. */
    static constexpr int defaultToneStepSamples = 16;

    /** For comparisons: with false, instances prepared from now on switch as
        the pedal did before it crossfaded: the foot-switch and the host's
        bypass cut and freeze the pedal, Mode changes at once and Tone steps
        once per block.
    */
    static void setSwitchesSmoothly (bool shouldSwitchSmoothly) noexcept;

    /** For comparisons: instances prepared from now on design the filters
        every this many samples while Tone moves (1: every sample). */
    static void setToneStepSamples (int numSamples) noexcept;

    /** True while the pedal is heard: on, or on its way in or out. */
    bool isSounding() const noexcept { return effectOn; }

    /** The size the editor opens at, as a scale of its layout (FaceSize); kept
        in the saved state. */
    float getEditorScale() const noexcept { return editorScale.load(); }

    /** Set by the editor whenever its size changes. */
    void setEditorScale (float scale) noexcept;

    /** Tells an open editor, on the message thread, that a restored state
        brought another size. */
    juce::ChangeBroadcaster editorScaleRestored;

    /** Owns the five host parameters; the editor attaches its controls here. */
    juce::AudioProcessorValueTreeState parameterState;

private:
    /** The four tone filters (biquads) for up to two channels. The arithmetic
        is JUCE's IIR filter's, to the bit; the state is kept here, so that a
        stereo pair fed the same signal in the same state can run one channel
        and hand its result and state to the other.
    */
    class ToneFilters
    {
    public:
        static constexpr int numStages = 4;

        void reset() noexcept;

        juce::dsp::IIR::Coefficients<float>& getCoefficients (int stage) noexcept { return coefficients[(size_t) stage]; }
        const juce::dsp::IIR::Coefficients<float>& getCoefficients (int stage) const noexcept { return coefficients[(size_t) stage]; }

        /** Runs one channel's samples through the four stages, in place. */
        void process (float* samples, int numSamples, int channel) noexcept;

        /** True when the right channel's filters are in the left one's state
            (and, while a Mode change fades, the outgoing voicing's too). */
        bool channelsInSameState (bool includingOutgoing) const noexcept;

        void copyLeftStateToRight() noexcept;

        /** The filters as they are become the outgoing voicing's, which
            processOutgoing() goes on running while a Mode change fades. */
        void keepAsOutgoing() noexcept;

        void processOutgoing (float* samples, int numSamples, int channel) noexcept;

    private:
        using StageCoefficients = std::array<std::array<float, 5>, numStages>; // b0, b1, b2, a1, a2
        using ChannelState = std::array<std::array<float, 2>, numStages>;

        static void run (const StageCoefficients&, ChannelState&, float* samples, int numSamples) noexcept;
        StageCoefficients getCurrentCoefficients() const noexcept;

        std::array<juce::dsp::IIR::Coefficients<float>, numStages> coefficients;
        std::array<ChannelState, 2> states {};
        StageCoefficients outgoingCoefficients {};
        std::array<ChannelState, 2> outgoingStates {};
    };

    void loadModel();
    juce::AudioBuffer<float> takeInputs (juce::AudioBuffer<float>& buffer) noexcept;
    void spreadToOutputs (juce::AudioBuffer<float>& buffer) noexcept;
    void render (juce::AudioBuffer<float>& buffer, bool hostBypassed) noexcept;
    void renderCutting (juce::AudioBuffer<float>& pedal, bool on) noexcept;
    void renderResting (juce::AudioBuffer<float>& pedal) noexcept;
    void renderCrossfading (juce::AudioBuffer<float>& pedal) noexcept;
    void processPedal (juce::AudioBuffer<float>& pedal) noexcept;
    void runToneFilters (juce::AudioBuffer<float>& pedal, int numChannels) noexcept;
    float levelGain() const noexcept;
    void updateToneFilters (float tone, int voicing);

    RT_LSTM lstmLeft;
    RT_LSTM lstmRight;
    float sustainValue = 0.5f;
    ToneFilters toneFilters;
    juce::dsp::Gain<float> outputGain;
    bool effectOn = true;

    // The switch: 0 the dry signal, 1 the pedal. Off, the pedal goes on
    // running, fed silence (as a true-bypass pedal's circuit is): it comes
    // to rest, where the channels' rest shortcut runs it for next to
    // nothing, and it is at rest when it is switched on again.
    Crossfade switchFade;
    bool switchSettled = false; // false until the first block after preparing
    // A Mode change: 0 the outgoing voicing, 1 the current one.
    Crossfade voicingFade;
    int appliedVoicing = 0;
    float appliedTone = 5.0f; // where the filters were designed at the end of the last block
    float blockTone = 5.0f; // where this block's Tone goes to
    bool switchesSmoothly = true;
    int toneStepSamples = defaultToneStepSamples;
    juce::AudioBuffer<float> dryScratch, outgoingScratch;
    std::vector<float> switchGains, voicingGains;

    // Resolved once, so the audio thread never looks parameters up by name.
    // The audio thread reads each parameter's own value, which a host's
    // change sets at once, while the value tree's copy of it may follow on
    // the message thread (the format wrappers tell listeners there).
    juce::RangedAudioParameter& onOffParameter;
    juce::RangedAudioParameter& sustainParameter;
    juce::RangedAudioParameter& toneParameter;
    juce::RangedAudioParameter& levelParameter;
    juce::RangedAudioParameter& modeParameter;

    // Runs the networks at the internal rate that makes them sound alike at
    // every host rate.
    NetworkStage networkStage;

    std::atomic<float> editorScale { 1.0f };

    juce::uint32 preparedChannels = 0;
    juce::String modelDocumentOverride;
    juce::String modelLoadError;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VaskGrunProcessor)
};
