#include "PluginProcessor.h"

namespace
{
    constexpr const char* stateTag = "VaskGrunState";

    juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
    {
        using Range = juce::NormalisableRange<float>;

        return {
            std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "ONOFF", 0 }, "On/Off", true),
            std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "SUSTAIN", 0 }, "Sustain", Range (0.0f, 1.0f, 0.01f), 0.5f, juce::String()),
            std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "TONE", 0 }, "Tone", Range (0.0f, 10.0f, 0.01f), 5.0f, juce::String()),
            std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "LEVEL", 0 }, "Output level", Range (-18.0f, 18.0f, 0.01f), 0.0f, "dB"),
            std::make_unique<juce::AudioParameterInt> (juce::ParameterID { "MODE", 0 }, "Mode", 0, 2, 0),
        };
    }
} // namespace

VaskGrunProcessor::VaskGrunProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    , parameterState (*this, nullptr, "parameters", createParameterLayout())
{
}

VaskGrunProcessor::~VaskGrunProcessor() = default;

const juce::String VaskGrunProcessor::getName() const { return "Vask Grun"; }

void VaskGrunProcessor::prepareToPlay (double, int)
{
}

void VaskGrunProcessor::releaseResources()
{
}

void VaskGrunProcessor::processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&)
{
    // Audio passes through unchanged until the signal chain is in place.
}

double VaskGrunProcessor::getTailLengthSeconds() const { return 0.0; }
bool VaskGrunProcessor::acceptsMidi() const { return false; }
bool VaskGrunProcessor::producesMidi() const { return false; }
bool VaskGrunProcessor::isMidiEffect() const { return false; }

juce::AudioProcessorEditor* VaskGrunProcessor::createEditor()
{
    // A stand-in until the pedal-face editor exists.
    return new juce::GenericAudioProcessorEditor (*this);
}

bool VaskGrunProcessor::hasEditor() const { return true; }

int VaskGrunProcessor::getNumPrograms() { return 1; }
int VaskGrunProcessor::getCurrentProgram() { return 0; }
void VaskGrunProcessor::setCurrentProgram (int) {}
const juce::String VaskGrunProcessor::getProgramName (int) { return {}; }
void VaskGrunProcessor::changeProgramName (int, const juce::String&) {}

void VaskGrunProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    juce::XmlElement root (stateTag);
    root.setAttribute ("version", 1);

    if (auto parameters = parameterState.copyState().createXml())
        root.addChildElement (parameters.release());

    copyXmlToBinary (root, destData);
}

void VaskGrunProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 0)
        return;

    const auto xml = getXmlFromBinary (data, sizeInBytes);

    if (xml == nullptr || ! xml->hasTagName (stateTag))
        return;

    const auto* parameters = xml->getChildByName (parameterState.state.getType());

    if (parameters == nullptr)
        return;

    // Each parameter is set on its own, so a state that lacks one (or holds
    // nonsense for it) leaves that parameter as it was instead of resetting it.
    for (const auto* child : parameters->getChildIterator())
    {
        auto* parameter = parameterState.getParameter (child->getStringAttribute ("id"));
        const auto valueText = child->getStringAttribute ("value").trim();

        if (parameter == nullptr || valueText.isEmpty() || ! valueText.containsOnly ("0123456789+-.eE"))
            continue;

        const auto value = valueText.getDoubleValue();

        if (std::isfinite (value))
            parameter->setValueNotifyingHost (parameter->convertTo0to1 ((float) value));
    }
}

bool VaskGrunProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto output = layouts.getMainOutputChannelSet();

    if (output != juce::AudioChannelSet::mono() && output != juce::AudioChannelSet::stereo())
        return false;

    return layouts.getMainInputChannelSet() == output;
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VaskGrunProcessor();
}
