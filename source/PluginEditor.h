#pragma once

#include "PluginProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** The pedal face: pictures painted by the editor, with invisible controls
    laid over them that the user actually works.
*/
class VaskGrunEditor final : public juce::AudioProcessorEditor
{
public:
    /** Links the controls to the processor's parameters and sizes the window. */
    explicit VaskGrunEditor (VaskGrunProcessor&);

    /** Releases the attachments before the controls they are attached to. */
    ~VaskGrunEditor() override;

    /** Draws the face, the unlit lamp while the effect is off, the three knobs
        and the mode cap, all from the controls' current values.
    */
    void paint (juce::Graphics&) override;

    /** Places the controls over their pictures; the layout is fixed. */
    void resized() override;

    /** Links a slider to a parameter, gives it its style (linear horizontal
        or rotary) and lays it invisibly over the editor.
    */
    void setSliderComponent (juce::Slider& slider,
                             std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment>& attachment,
                             juce::String parameterID,
                             bool linear);

private:
    using SliderAttachment = juce::AudioProcessorValueTreeState::SliderAttachment;
    using ButtonAttachment = juce::AudioProcessorValueTreeState::ButtonAttachment;

    // Each attachment comes after its control, so it is released first.
    juce::Slider sustainSlider;
    std::unique_ptr<SliderAttachment> sustainAttachment;
    juce::Slider toneSlider;
    std::unique_ptr<SliderAttachment> toneAttachment;
    juce::Slider levelSlider;
    std::unique_ptr<SliderAttachment> levelAttachment;
    juce::Slider modeSlider;
    std::unique_ptr<SliderAttachment> modeAttachment;
    juce::ToggleButton onOffButton;
    std::unique_ptr<ButtonAttachment> onOffAttachment;

    juce::Image backgroundImage;
    juce::Image lightOffImage;
    juce::Image knobImage;
    juce::Image switchTopImage;

    VaskGrunProcessor& processorRef;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VaskGrunEditor)
};
