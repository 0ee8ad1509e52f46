#include "PluginEditor.h"

#include "BinaryData.h"

namespace
{
    // The pictures are made at double resolution; these place them on the
    // 180 × 320 face, whose own painted knobs, slot and lamp they must cover.
    constexpr float lampScale = 0.485f;
    constexpr float lampX = 75.5f;
    constexpr float lampY = 163.5f;
    constexpr float knobScale = 0.48f;
    constexpr float knobCentre = 46.0f;
    constexpr float capScale = 0.5f;
    constexpr float capY = 29.0f;

    // 0.0174533 rounded to single precision: the knob pictures were lined up
    // with this factor, not with the exact pi / 180.
    constexpr double radiansPerDegree = 0.017453299835324287;
    static_assert (radiansPerDegree == (double) 0.0174533f);

    // What the lamp and the mode cap can cover. Both lie outside the controls
    // that change them, so those controls' own repaints would miss them.
    const juce::Rectangle<int> lampArea { 75, 163, 30, 30 };
    const juce::Rectangle<int> modeCapArea { 74, 29, 37, 22 };

    float knobAngle (double degrees)
    {
        return (float) (degrees * radiansPerDegree);
    }

    juce::AffineTransform knobTransform (float angle, float x, float y)
    {
        return juce::AffineTransform::rotation (angle, knobCentre, knobCentre)
            .scaled (knobScale)
            .translated (x, y);
    }
} // namespace

VaskGrunEditor::VaskGrunEditor (VaskGrunProcessor& p)
    : juce::AudioProcessorEditor (p)
    , processorRef (p)
{
    setSliderComponent (sustainSlider, sustainAttachment, "SUSTAIN", false);
    setSliderComponent (toneSlider, toneAttachment, "TONE", false);
    setSliderComponent (levelSlider, levelAttachment, "LEVEL", false);
    setSliderComponent (modeSlider, modeAttachment, "MODE", true);

    onOffAttachment = std::make_unique<ButtonAttachment> (processorRef.parameterState, "ONOFF", onOffButton);
    addAndMakeVisible (onOffButton);
    onOffButton.setAlpha (0.0f);

    backgroundImage = juce::ImageCache::getFromMemory (BinaryData::background_png, BinaryData::background_pngSize);
    lightOffImage = juce::ImageCache::getFromMemory (BinaryData::lightOff_png, BinaryData::lightOff_pngSize);
    knobImage = juce::ImageCache::getFromMemory (BinaryData::knob_png, BinaryData::knob_pngSize);
    switchTopImage = juce::ImageCache::getFromMemory (BinaryData::switchTop_png, BinaryData::switchTop_pngSize);

    setSize (180, 320);

    // The attachments move the controls on the message thread for host
    // changes too, so these also catch automation.
    onOffButton.onStateChange = [this]
    { repaint (lampArea); };
    modeSlider.onValueChange = [this]
    { repaint (modeCapArea); };
}

VaskGrunEditor::~VaskGrunEditor() = default;

void VaskGrunEditor::setSliderComponent (juce::Slider& slider,
                                         std::unique_ptr<SliderAttachment>& attachment,
                                         juce::String parameterID,
                                         bool linear)
{
    attachment = std::make_unique<SliderAttachment> (processorRef.parameterState, parameterID, slider);
    slider.setSliderStyle (linear ? juce::Slider::LinearHorizontal : juce::Slider::RotaryHorizontalVerticalDrag);
    slider.setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
    addAndMakeVisible (slider);
    slider.setAlpha (0.0f);
}

void VaskGrunEditor::paint (juce::Graphics& g)
{
    if (backgroundImage.isValid())
    {
        auto transform = juce::AffineTransform();

        if (backgroundImage.getWidth() > 0 && backgroundImage.getHeight() > 0)
            transform = juce::AffineTransform::scale ((float) getWidth() / (float) backgroundImage.getWidth(),
                                                      (float) getHeight() / (float) backgroundImage.getHeight());

        g.drawImageTransformed (backgroundImage, transform, false);
    }

    // The face shows the lamp lit; the unlit picture covers it while off.
    if (! onOffButton.getToggleState() && lightOffImage.isValid())
        g.drawImageTransformed (lightOffImage,
                                juce::AffineTransform::scale (lampScale).translated (lampX, lampY),
                                false);

    if (knobImage.isValid())
    {
        // Each knob sweeps 300 degrees, pointing straight up mid-range.
        const auto sustainAngle = knobAngle (sustainSlider.getValue() * 300.0 - 150.0);
        const auto toneAngle = knobAngle (toneSlider.getValue() * 300.0 / 10.0 - 150.0);
        const auto levelAngle = knobAngle ((levelSlider.getValue() + 18.0) * 300.0 / 36.0 - 150.0);

        g.drawImageTransformed (knobImage, knobTransform (sustainAngle, 12.5f, 38.0f), false);
        g.drawImageTransformed (knobImage, knobTransform (toneAngle, 67.5f, 82.0f), false);
        g.drawImageTransformed (knobImage, knobTransform (levelAngle, 122.5f, 38.0f), false);
    }

    float capX = 0.0f;

    switch ((int) modeSlider.getValue())
    {
        case 0:
            capX = 74.0f;
            break;
        case 1:
            capX = 81.0f;
            break;
        case 2:
            capX = 89.0f;
            break;
        default:
            return;
    }

    if (switchTopImage.isValid())
        g.drawImageTransformed (switchTopImage,
                                juce::AffineTransform::scale (capScale).translated (capX, capY),
                                false);
}

void VaskGrunEditor::resized()
{
    sustainSlider.setBounds (13, 38, 46, 46);
    toneSlider.setBounds (68, 82, 46, 46);
    levelSlider.setBounds (123, 38, 46, 46);
    modeSlider.setBounds (74, 31, 32, 12);
    onOffButton.setBounds (65, 240, 50, 50);
}
