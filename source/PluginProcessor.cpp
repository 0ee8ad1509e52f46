#include "PluginProcessor.h"
#include "FaceSize.h"
#include "PluginEditor.h"
#include "SavedState.h"

#include "BinaryData.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

namespace
{
    constexpr const char* stateTag = "VaskGrunState";
    constexpr const char* editorScaleAttribute = "editorScale";

    std::atomic<bool> switchesSmoothlyByDefault { true };
    std::atomic<int> toneStepByDefault { VaskGrunProcessor::defaultToneStepSamples };

    bool sameBits (float a, float b) noexcept
    {
        return std::memcmp (&a, &b, sizeof (float)) == 0;
    }

    // from + gain * (to - from), with exactly `from` at 0 and `to` at 1.
    void mix (float* to, const float* from, const float* gains, int numSamples) noexcept
    {
        for (int i = 0; i < numSamples; ++i)
        {
            const auto gain = gains[i];

            if (gain == 0.0f)
                to[i] = from[i];
            else if (gain != 1.0f)
                to[i] = from[i] + gain * (to[i] - from[i]);
        }
    }

    juce::RangedAudioParameter& parameterOf (juce::AudioProcessorValueTreeState& state, const char* id)
    {
        auto* parameter = state.getParameter (id);
        jassert (parameter != nullptr);
        return *parameter;
    }

    // The value in the parameter's own range, as the value tree holds it.
    float currentValue (const juce::RangedAudioParameter& parameter) noexcept
    {
        return parameter.convertFrom0to1 (parameter.getValue());
    }

    // The filters need their frequencies below half the sample rate; at low
    // sample rates the top of the tone sweep is limited to just below it.
    float limitToNyquist (float frequency, double sampleRate)
    {
        return juce::jmin (frequency, (float) (0.49 * sampleRate));
    }

    bool isFinite (float sample) noexcept
    {
        // Checked on the bits, so it survives fast-math optimisation.
        uint32_t bits;
        std::memcpy (&bits, &sample, sizeof (bits));
        return (bits & 0x7f800000u) != 0x7f800000u;
    }

    /** The 3-way Mode switch: positions 0, 1 and 2 as saved and automated,
        printed as the pedal prints them, 1, 2 and 3. Discrete, so that hosts
        show a switch with three named positions rather than a slider.
    */
    class ModeSwitch final : public juce::AudioParameterInt
    {
    public:
        ModeSwitch()
            : juce::AudioParameterInt (juce::ParameterID { "MODE", 0 },
                                       "Mode",
                                       0,
                                       2,
                                       0,
                                       juce::AudioParameterIntAttributes()
                                           .withStringFromValueFunction ([] (int position, int)
                                                                         { return juce::String (position + 1); })
                                           .withValueFromStringFunction ([] (const juce::String& text)
                                                                         { return text.trim().getIntValue() - 1; }))
        {
        }

        bool isDiscrete() const override { return true; }
    };

    juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
    {
        using Range = juce::NormalisableRange<float>;

        return {
            std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "ONOFF", 0 }, "On/Off", true),
            std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "SUSTAIN", 0 }, "Sustain", Range (0.0f, 1.0f, 0.01f), 0.5f, juce::String()),
            std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "TONE", 0 }, "Tone", Range (0.0f, 10.0f, 0.01f), 5.0f, juce::String()),
            std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "LEVEL", 0 }, "Output level", Range (-18.0f, 18.0f, 0.01f), 0.0f, "dB"),
            std::make_unique<ModeSwitch>(),
        };
    }
} // namespace

VaskGrunProcessor::VaskGrunProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    , parameterState (*this, nullptr, "parameters", createParameterLayout())
    , onOffParameter (parameterOf (parameterState, "ONOFF"))
    , sustainParameter (parameterOf (parameterState, "SUSTAIN"))
    , toneParameter (parameterOf (parameterState, "TONE"))
    , levelParameter (parameterOf (parameterState, "LEVEL"))
    , modeParameter (parameterOf (parameterState, "MODE"))
{
    // The parameter tree copies the parameters' values into its value tree on
    // a timer of its own, two to fifty times a second for as long as the
    // plug-in lives, idle or not. Nothing reads that copy between saves: the
    // saved state takes each parameter's own value (and copyState flushes
    // first), the editor's attachments listen to the parameters. So the
    // timer is stopped, and an idle plug-in's threads sleep. (The timer is a
    // private base of the tree: only a C-style cast reaches it.)
    ((juce::Timer&) parameterState).stopTimer();
}

VaskGrunProcessor::~VaskGrunProcessor() = default;

const juce::String VaskGrunProcessor::getName() const { return "Vask Grun"; }

void VaskGrunProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    // Hosts set these before preparing; tools that drive the processor
    // directly may not, and the filters are designed from getSampleRate().
    setRateAndBufferSizeDetails (sampleRate, samplesPerBlock);

    // The pedal is as many channels as both sides have: a mono input spread
    // to a stereo output, or a stereo input taken to a mono output, runs one.
    const auto pedalChannels = juce::jmin (getTotalNumInputChannels(), getTotalNumOutputChannels());
    const juce::dsp::ProcessSpec processSpec { sampleRate,
                                               (juce::uint32) juce::jmax (0, samplesPerBlock),
                                               (juce::uint32) juce::jmax (0, pedalChannels) };

    loadModel();
    networkStage.prepare (sampleRate, samplesPerBlock, (int) processSpec.numChannels, lstmLeft, lstmRight);
    networkStage.reset();
    setLatencySamples (networkStage.getLatencySamples());
    networkStage.startAtRest (currentValue (sustainParameter), lstmLeft, lstmRight);

    toneFilters.reset();
    preparedChannels = processSpec.numChannels;

    switchesSmoothly = switchesSmoothlyByDefault.load();
    toneStepSamples = toneStepByDefault.load();
    switchFade.prepare (sampleRate, switchFadeSeconds, true);
    voicingFade.prepare (sampleRate, voicingFadeSeconds, true);
    switchSettled = false;
    appliedVoicing = (int) currentValue (modeParameter);
    appliedTone = blockTone = currentValue (toneParameter);

    const auto scratchLength = juce::jmax (1, samplesPerBlock);
    dryScratch.setSize ((int) preparedChannels, scratchLength);
    outgoingScratch.setSize (juce::jmin (2, (int) preparedChannels), scratchLength);
    switchGains.assign ((size_t) scratchLength, 0.0f);
    voicingGains.assign ((size_t) scratchLength, 0.0f);

    // The Level starts where it is set: it ramps only when it moves, never
    // as a fade-in at the start of playback or a render.
    outputGain.setGainLinear (levelGain());
    outputGain.prepare (processSpec);
    outputGain.setRampDurationSeconds (0.1);
}

float VaskGrunProcessor::levelGain() const noexcept
{
    return juce::Decibels::decibelsToGain (currentValue (levelParameter));
}

void VaskGrunProcessor::loadModel()
{
    const auto text = modelDocumentOverride.isNotEmpty()
                          ? modelDocumentOverride
                          : juce::MemoryInputStream (BinaryData::vasker_model_json,
                                                     (size_t) BinaryData::vasker_model_jsonSize,
                                                     false)
                                .readEntireStreamAsString();

    try
    {
        const auto document = nlohmann::json::parse (text.toStdString());
        lstmLeft.reset();
        lstmLeft.load_json (document);
        lstmRight.reset();
        lstmRight.load_json (document);
        modelLoadError = {};
    }
    catch (const std::exception& error)
    {
        // Never let a bad document reach the host: run with zero weights,
        // which pass the audio through the network stage unchanged.
        lstmLeft = RT_LSTM();
        lstmRight = RT_LSTM();
        modelLoadError = error.what();
    }
}

void VaskGrunProcessor::setModelDocument (const juce::String& jsonText)
{
    modelDocumentOverride = jsonText;
}

void VaskGrunProcessor::releaseResources()
{
}

void VaskGrunProcessor::setSwitchesSmoothly (bool shouldSwitchSmoothly) noexcept
{
    switchesSmoothlyByDefault = shouldSwitchSmoothly;
}

void VaskGrunProcessor::setToneStepSamples (int numSamples) noexcept
{
    toneStepByDefault = juce::jmax (1, numSamples);
}

void VaskGrunProcessor::updateToneFilters (float t, int voicing)
{
    const auto d = t - 5.0f;
    const auto bright = t > 5.0f;
    float lowPassFrequency, lowShelfGain, highShelfGain, highShelfCorner;
    float peakFrequency, peakQuality, peakGain;

    if (voicing == 2)
    {
        const auto k1 = 1.2f - 0.4f;
        const auto k2 = 3.0f - 0.8f;
        lowPassFrequency = bright ? 20000.0f : t * 19000.0f / 5.0f + 1000.0f;
        lowShelfGain = bright ? 1.2f - d * k1 / 5.0f : 1.2f;
        highShelfGain = bright ? 0.8f + d * k2 / 5.0f : 0.8f;
        peakFrequency = 780.0f;
        peakQuality = 1.6f;
        peakGain = 0.4f;
        highShelfCorner = 2400.0f;
    }
    else
    {
        lowPassFrequency = bright ? 20000.0f : 19400.0f * t / 5.0f + 600.0f;
        lowShelfGain = bright ? 1.0f - d * 0.6f / 5.0f : 1.0f;
        highShelfGain = bright ? 1.0f + d * 0.5f / 5.0f : 1.0f;

        if (voicing == 1)
        {
            peakFrequency = t * -2400.0f / 10.0f + 3600.0f;
            peakQuality = 1.7f;
            peakGain = 0.3f;
            highShelfCorner = 2400.0f;
        }
        else
        {
            peakFrequency = 1000.0f;
            peakQuality = 1.2f;
            peakGain = 1.0f;
            highShelfCorner = 2000.0f;
        }
    }

    // The array factories compute the same designs as the framework's
    // coefficient factories, without allocating a new object every block.
    using Designs = juce::dsp::IIR::ArrayCoefficients<float>;
    const auto fs = getSampleRate();

    toneFilters.getCoefficients (0) = Designs::makeLowPass (fs, limitToNyquist (lowPassFrequency, fs));
    toneFilters.getCoefficients (1) = Designs::makeLowShelf (fs, limitToNyquist (630.0f, fs), 0.7f, lowShelfGain);
    toneFilters.getCoefficients (2) = Designs::makeHighShelf (fs, limitToNyquist (highShelfCorner, fs), 0.7f, highShelfGain);
    toneFilters.getCoefficients (3) = Designs::makePeakFilter (fs, limitToNyquist (peakFrequency, fs), peakQuality, peakGain);
}

const juce::dsp::IIR::Coefficients<float>& VaskGrunProcessor::getToneFilterCoefficients (int stage) const noexcept
{
    switch (stage)
    {
        case 0:
            return toneFilters.getCoefficients (0);
        case 1:
            return toneFilters.getCoefficients (1);
        case 2:
            return toneFilters.getCoefficients (2);
        default:
            return toneFilters.getCoefficients (3);
    }
}

void VaskGrunProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    render (buffer, false);
}

void VaskGrunProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    render (buffer, true);
}

void VaskGrunProcessor::render (juce::AudioBuffer<float>& buffer, bool hostBypassed) noexcept
{
    juce::ScopedNoDenormals noDenormals;

    const auto footSwitchOn = currentValue (onOffParameter) != 0.0f;
    sustainValue = currentValue (sustainParameter);
    const auto tone = currentValue (toneParameter);
    const auto voicing = (int) currentValue (modeParameter);

    if (preparedChannels == 0)
        return; // not prepared: nothing to run the audio through

    const auto wantsOn = footSwitchOn && ! hostBypassed;

    // A Mode change waits for one still fading to end: from there the
    // voicing it left goes on in the outgoing filters while it fades out.
    if (voicing != appliedVoicing && ! voicingFade.isMoving())
    {
        if (switchesSmoothly)
        {
            toneFilters.keepAsOutgoing();
            voicingFade.reset (false);
            voicingFade.setTarget (true);
        }

        appliedVoicing = voicing;
    }

    if (! switchesSmoothly)
        appliedTone = tone;

    blockTone = tone;
    updateToneFilters (appliedTone, appliedVoicing);
    outputGain.setGainLinear (levelGain());

    auto pedal = takeInputs (buffer);

    if (! switchSettled)
    {
        // The first block after preparing starts in the state it asks for.
        switchFade.reset (wantsOn);
        switchSettled = true;
    }

    switchFade.setTarget (wantsOn);

    if (! switchesSmoothly)
        renderCutting (pedal, wantsOn);
    else if (switchFade.isAtOne())
        renderCutting (pedal, true);
    else if (switchFade.isAtZero())
        renderResting (pedal);
    else
        renderCrossfading (pedal);

    effectOn = switchesSmoothly ? ! switchFade.isAtZero() : wantsOn;
    spreadToOutputs (buffer);
}

void VaskGrunProcessor::renderCutting (juce::AudioBuffer<float>& pedal, bool on) noexcept
{
    // Off, the audio passes untouched but as late as the latency the host
    // compensates for, so that switching does not move the track in time.
    networkStage.delayUnprocessed (pedal, ! on);

    if (on)
        processPedal (pedal);
}

void VaskGrunProcessor::renderResting (juce::AudioBuffer<float>& pedal) noexcept
{
    networkStage.delayUnprocessed (pedal, true);

    const auto numSamples = pedal.getNumSamples();
    const auto chunk = dryScratch.getNumSamples();

    for (int start = 0; start < numSamples; start += chunk)
    {
        const auto length = juce::jmin (chunk, numSamples - start);
        juce::AudioBuffer<float> silence (dryScratch.getArrayOfWritePointers(), pedal.getNumChannels(), 0, length);
        silence.clear();
        processPedal (silence);
    }
}

void VaskGrunProcessor::renderCrossfading (juce::AudioBuffer<float>& pedal) noexcept
{
    const auto numSamples = pedal.getNumSamples();
    const auto numChannels = pedal.getNumChannels();
    const auto chunk = dryScratch.getNumSamples();

    for (int start = 0; start < numSamples; start += chunk)
    {
        const auto length = juce::jmin (chunk, numSamples - start);
        juce::AudioBuffer<float> wet (pedal.getArrayOfWritePointers(), numChannels, start, length);
        juce::AudioBuffer<float> dry (dryScratch.getArrayOfWritePointers(), numChannels, 0, length);

        for (int channel = 0; channel < numChannels; ++channel)
            dry.copyFrom (channel, 0, wet, channel, 0, length);

        networkStage.delayUnprocessed (dry, true);
        switchFade.advance (switchGains.data(), length);

        // The pedal's input fades with its output, as if the guitar's volume
        // were rolled up or down: no step reaches the networks.
        for (int channel = 0; channel < numChannels; ++channel)
        {
            auto* samples = wet.getWritePointer (channel);

            for (int i = 0; i < length; ++i)
                samples[i] = switchGains[(size_t) i] == 0.0f ? 0.0f : samples[i] * switchGains[(size_t) i];
        }

        processPedal (wet);

        for (int channel = 0; channel < numChannels; ++channel)
            mix (wet.getWritePointer (channel), dry.getReadPointer (channel), switchGains.data(), length);
    }
}

juce::AudioBuffer<float> VaskGrunProcessor::takeInputs (juce::AudioBuffer<float>& buffer) noexcept
{
    const auto numInputs = getTotalNumInputChannels();
    const auto numSamples = buffer.getNumSamples();

    // Stereo in, mono out: the pedal plays what the inputs carry. Ardour's
    // mono tracks with strict I/O hand over the track and a silent second
    // input, so a digitally silent input is left out; two that both sound
    // are mixed, so that neither side is lost.
    if (numInputs == 2 && preparedChannels == 1 && buffer.getNumChannels() >= 2)
    {
        const auto isSilent = [&buffer, numSamples] (int channel)
        {
            const auto* samples = buffer.getReadPointer (channel);
            return std::all_of (samples, samples + numSamples, [] (float sample)
                                { return sample == 0.0f; });
        };

        if (isSilent (0))
            buffer.copyFrom (0, 0, buffer, 1, 0, numSamples);
        else if (! isSilent (1))
        {
            buffer.addFrom (0, 0, buffer, 1, 0, numSamples);
            buffer.applyGain (0, 0, numSamples, 0.5f);
        }
    }

    // A view of the pedal's own channels, on the host's memory (no allocation).
    return { buffer.getArrayOfWritePointers(), juce::jmin ((int) preparedChannels, buffer.getNumChannels()), numSamples };
}

void VaskGrunProcessor::spreadToOutputs (juce::AudioBuffer<float>& buffer) noexcept
{
    // Mono in, stereo out: the one pedal on both sides.
    for (int channel = (int) preparedChannels; channel < juce::jmin (getTotalNumOutputChannels(), buffer.getNumChannels()); ++channel)
        buffer.copyFrom (channel, 0, buffer, 0, 0, buffer.getNumSamples());
}

void VaskGrunProcessor::processPedal (juce::AudioBuffer<float>& buffer) noexcept
{
    const auto numSamples = buffer.getNumSamples();
    const auto numChannels = buffer.getNumChannels();

    // A stray NaN or infinity would stick in the networks' and filters' state
    // for good; it is heard as silence instead. Finite samples are limited to
    // the range the network is built for (60 dB above full scale), so the skip
    // connection, filters and gain after it can never leave the float range.
    constexpr auto largest = RT_LSTM::largestInput;

    for (int channel = 0; channel < numChannels; ++channel)
    {
        auto* samples = buffer.getWritePointer (channel);

        for (int i = 0; i < numSamples; ++i)
            samples[i] = isFinite (samples[i]) ? juce::jlimit (-largest, largest, samples[i]) : 0.0f;
    }

    networkStage.process (buffer, sustainValue, lstmLeft, lstmRight);

    // A mono guitar on a stereo track: the same signal into filters in the
    // same state gives the same result, so one channel serves both.
    const auto numToFilter = juce::jmin (numChannels, (int) preparedChannels, 2);
    const auto channelsAlike = numToFilter == 2
                               && std::memcmp (buffer.getReadPointer (0), buffer.getReadPointer (1), sizeof (float) * (size_t) numSamples) == 0
                               && toneFilters.channelsInSameState (voicingFade.isMoving());
    const auto numToRun = channelsAlike ? 1 : numToFilter;

    runToneFilters (buffer, numToRun);

    auto block = juce::dsp::AudioBlock<float> (buffer).getSubsetChannelBlock (0, (size_t) numToRun);
    outputGain.process (juce::dsp::ProcessContextReplacing<float> (block));

    if (channelsAlike)
    {
        buffer.copyFrom (1, 0, buffer, 0, 0, numSamples);
        toneFilters.copyLeftStateToRight();
    }
}

void VaskGrunProcessor::runToneFilters (juce::AudioBuffer<float>& buffer, int numChannels) noexcept
{
    const auto numSamples = buffer.getNumSamples();
    const auto toneMoves = ! sameBits (blockTone, appliedTone);

    if (! toneMoves && ! voicingFade.isMoving())
    {
        for (int channel = 0; channel < numChannels; ++channel)
            toneFilters.process (buffer.getWritePointer (channel), numSamples, channel);

        return;
    }

    // Tone glides from where the last block left it to the new value, the
    // filters designed anew every few samples; a Mode change fades from the
    // outgoing voicing's filters to the current one's.
    const auto fromTone = appliedTone;
    const auto step = juce::jmin (toneMoves ? toneStepSamples : numSamples, outgoingScratch.getNumSamples());

    for (int start = 0; start < numSamples; start += step)
    {
        const auto length = juce::jmin (step, numSamples - start);

        if (toneMoves)
        {
            const auto end = start + length;
            appliedTone = end == numSamples ? blockTone : fromTone + (blockTone - fromTone) * (float) end / (float) numSamples;
            updateToneFilters (appliedTone, appliedVoicing);
        }

        if (! voicingFade.isMoving())
        {
            for (int channel = 0; channel < numChannels; ++channel)
                toneFilters.process (buffer.getWritePointer (channel) + start, length, channel);

            continue;
        }

        voicingFade.advance (voicingGains.data(), length);

        for (int channel = 0; channel < numChannels; ++channel)
        {
            auto* samples = buffer.getWritePointer (channel) + start;
            auto* outgoing = outgoingScratch.getWritePointer (channel);
            std::copy (samples, samples + length, outgoing);
            toneFilters.processOutgoing (outgoing, length, channel);
            toneFilters.process (samples, length, channel);
            mix (samples, outgoing, voicingGains.data(), length);
        }
    }

    appliedTone = blockTone;
}

//==============================================================================
void VaskGrunProcessor::ToneFilters::reset() noexcept
{
    for (auto* set : { &states, &outgoingStates })
        for (auto& channel : *set)
            for (auto& stage : channel)
                stage.fill (0.0f);
}

VaskGrunProcessor::ToneFilters::StageCoefficients VaskGrunProcessor::ToneFilters::getCurrentCoefficients() const noexcept
{
    StageCoefficients result;

    for (int stage = 0; stage < numStages; ++stage)
    {
        const auto* c = coefficients[(size_t) stage].getRawCoefficients();
        result[(size_t) stage] = { c[0], c[1], c[2], c[3], c[4] };
    }

    return result;
}

void VaskGrunProcessor::ToneFilters::process (float* samples, int numSamples, int channel) noexcept
{
    run (getCurrentCoefficients(), states[(size_t) channel], samples, numSamples);
}

void VaskGrunProcessor::ToneFilters::processOutgoing (float* samples, int numSamples, int channel) noexcept
{
    run (outgoingCoefficients, outgoingStates[(size_t) channel], samples, numSamples);
}

void VaskGrunProcessor::ToneFilters::keepAsOutgoing() noexcept
{
    outgoingCoefficients = getCurrentCoefficients();
    outgoingStates = states;
}

void VaskGrunProcessor::ToneFilters::run (const StageCoefficients& c, ChannelState& channelState, float* samples, int numSamples) noexcept
{
    // Each sample through all four stages before the next: the stages'
    // recurrences do not wait on each other, so they run side by side. Per
    // stage the arithmetic is that of JUCE's filters (transposed direct form
    // II), so the sound is the same to the bit as running them one by one.
    float b0[numStages], b1[numStages], b2[numStages], a1[numStages], a2[numStages];
    float lv1[numStages], lv2[numStages];

    for (int stage = 0; stage < numStages; ++stage)
    {
        b0[stage] = c[(size_t) stage][0];
        b1[stage] = c[(size_t) stage][1];
        b2[stage] = c[(size_t) stage][2];
        a1[stage] = c[(size_t) stage][3];
        a2[stage] = c[(size_t) stage][4];
        lv1[stage] = channelState[(size_t) stage][0];
        lv2[stage] = channelState[(size_t) stage][1];
    }

    for (int i = 0; i < numSamples; ++i)
    {
        auto value = samples[i];

        for (int stage = 0; stage < numStages; ++stage)
        {
            const auto input = value;
            value = (input * b0[stage]) + lv1[stage];
            lv1[stage] = (input * b1[stage]) - (value * a1[stage]) + lv2[stage];
            lv2[stage] = (input * b2[stage]) - (value * a2[stage]);
        }

        samples[i] = value;
    }

    for (int stage = 0; stage < numStages; ++stage)
    {
        juce::dsp::util::snapToZero (lv1[stage]);
        juce::dsp::util::snapToZero (lv2[stage]);
        channelState[(size_t) stage] = { lv1[stage], lv2[stage] };
    }
}

bool VaskGrunProcessor::ToneFilters::channelsInSameState (bool includingOutgoing) const noexcept
{
    return std::memcmp (states[0].data(), states[1].data(), sizeof (states[0])) == 0
           && (! includingOutgoing || std::memcmp (outgoingStates[0].data(), outgoingStates[1].data(), sizeof (outgoingStates[0])) == 0);
}

void VaskGrunProcessor::ToneFilters::copyLeftStateToRight() noexcept
{
    states[1] = states[0];
    outgoingStates[1] = outgoingStates[0];
}

double VaskGrunProcessor::getTailLengthSeconds() const { return 0.0; }
bool VaskGrunProcessor::acceptsMidi() const { return false; }
bool VaskGrunProcessor::producesMidi() const { return false; }
bool VaskGrunProcessor::isMidiEffect() const { return false; }

juce::AudioProcessorEditor* VaskGrunProcessor::createEditor()
{
    return new VaskGrunEditor (*this);
}

bool VaskGrunProcessor::hasEditor() const { return true; }

void VaskGrunProcessor::setEditorScale (float scale) noexcept
{
    editorScale = FaceSize::limited (scale);
}

int VaskGrunProcessor::getNumPrograms() { return 1; }
int VaskGrunProcessor::getCurrentProgram() { return 0; }
void VaskGrunProcessor::setCurrentProgram (int) {}
const juce::String VaskGrunProcessor::getProgramName (int) { return {}; }
void VaskGrunProcessor::changeProgramName (int, const juce::String&) {}

void VaskGrunProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    juce::XmlElement root (stateTag);
    root.setAttribute ("version", 1);

    // Written only when it is not the default, so that a state at 100 % is
    // the same as ever, and one without it (an older state, a factory preset)
    // leaves the size as it is.
    if (const auto scale = getEditorScale(); scale != FaceSize::smallestScale)
        root.setAttribute (editorScaleAttribute, FaceSize::toText (scale));

    // Each parameter's own value: the value tree's copy may not yet have
    // followed a change a host made on its audio thread.
    auto state = parameterState.copyState();

    for (auto* parameter : getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
            state.getChildWithProperty ("id", ranged->paramID).setProperty ("value", currentValue (*ranged), nullptr);

    if (auto parameters = state.createXml())
        root.addChildElement (parameters.release());

    copyXmlToBinary (root, destData);
}

void VaskGrunProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 0)
        return;

    // Read by our own checked reader: JUCE's XML parser reads past the end of
    // invalid UTF-8 and recurses once per nesting level.
    const auto contents = SavedState::read (data,
                                            (size_t) sizeInBytes,
                                            stateTag,
                                            parameterState.state.getType().toString().toStdString());

    if (! contents)
        return;

    if (const auto scaleText = SavedState::rootAttribute (*contents, editorScaleAttribute))
    {
        const auto scale = FaceSize::fromText (juce::String::fromUTF8 (scaleText->data(), (int) scaleText->size()));

        if (scale && *scale != getEditorScale())
        {
            setEditorScale (*scale);
            editorScaleRestored.sendChangeMessage();
        }
    }

    // Each parameter is set on its own, so a state that lacks one (or holds
    // nonsense for it) leaves that parameter as it was instead of resetting it.
    for (const auto& entry : contents->parameters)
    {
        auto* parameter = parameterState.getParameter (juce::String::fromUTF8 (entry.id.data(), (int) entry.id.size()));
        const auto valueText = juce::String::fromUTF8 (entry.value.data(), (int) entry.value.size()).trim();

        if (parameter == nullptr || valueText.isEmpty() || ! valueText.containsOnly ("0123456789+-.eE"))
            continue;

        const auto value = valueText.getDoubleValue();

        if (std::isfinite (value))
            parameter->setValueNotifyingHost (parameter->convertTo0to1 ((float) value));
    }
}

bool VaskGrunProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    // Mono or stereo on either side, in any pairing: a mono guitar into a
    // stereo track, a stereo track, or a mono track whose host hands over two
    // inputs for its one output.
    const auto monoOrStereo = [] (const juce::AudioChannelSet& set)
    { return set == juce::AudioChannelSet::mono() || set == juce::AudioChannelSet::stereo(); };

    return monoOrStereo (layouts.getMainInputChannelSet()) && monoOrStereo (layouts.getMainOutputChannelSet());
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VaskGrunProcessor();
}
