#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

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

    /** Owns the five host parameters; the editor attaches its controls here. */
    juce::AudioProcessorValueTreeState parameterState;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VaskGrunProcessor)
};
