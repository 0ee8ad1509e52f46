#include "BinaryData.h"
#include "PluginEditor.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

namespace
{
    // Renders normally, but keeps every image drawn together with the
    // transform it was drawn under.
    class RecordingContext final : public juce::LowLevelGraphicsSoftwareRenderer
    {
    public:
        struct Draw
        {
            juce::Image image;
            juce::AffineTransform transform;
        };

        explicit RecordingContext (const juce::Image& target)
            : juce::LowLevelGraphicsSoftwareRenderer (target)
        {
        }

        void drawImage (const juce::Image& image, const juce::AffineTransform& transform) override
        {
            draws.push_back ({ image, transform });
            juce::LowLevelGraphicsSoftwareRenderer::drawImage (image, transform);
        }

        std::vector<Draw> draws;
    };

    // Installed on the editor, it sees every area invalidated on it, its own
    // repaints and those its children pass up, without a window.
    class RepaintRecorder final : public juce::CachedComponentImage
    {
    public:
        explicit RepaintRecorder (juce::Component& c)
            : component (c) {}

        void paint (juce::Graphics&) override {}
        void releaseResources() override {}
        bool invalidateAll() override { return invalidate (component.getLocalBounds()); }

        bool invalidate (const juce::Rectangle<int>& area) override
        {
            invalidated.add (area);
            return false;
        }

        juce::Component& component;
        juce::RectangleList<int> invalidated;
    };

    // What the host sees of one parameter: 'B'egin and 'E'nd of a gesture,
    // 'V' for each value change.
    class HostRecorder final : public juce::AudioProcessorParameter::Listener
    {
    public:
        explicit HostRecorder (juce::AudioProcessorParameter& p)
            : parameter (p) { parameter.addListener (this); }
        ~HostRecorder() override { parameter.removeListener (this); }

        void parameterValueChanged (int, float) override { events += "V"; }
        void parameterGestureChanged (int, bool starting) override { events += starting ? "B" : "E"; }

        juce::AudioProcessorParameter& parameter;
        std::string events;
    };

    juce::Image picture (const void* data, int size)
    {
        return juce::ImageCache::getFromMemory (data, size);
    }

    juce::Image knobPicture() { return picture (BinaryData::knob_png, BinaryData::knob_pngSize); }
    juce::Image lampPicture() { return picture (BinaryData::lightOff_png, BinaryData::lightOff_pngSize); }
    juce::Image capPicture() { return picture (BinaryData::switchTop_png, BinaryData::switchTop_pngSize); }
    juce::Image backgroundPicture() { return picture (BinaryData::background_png, BinaryData::background_pngSize); }

    constexpr float tolerance = 1.0e-3f;

    // The painted knob centres, and points on the controls in editor pixels.
    const juce::Point<float> knobCentres[] = { { 34.58f, 60.08f }, { 89.58f, 104.08f }, { 144.58f, 60.08f } };
    const char* const knobIDs[] = { "SUSTAIN", "TONE", "LEVEL" };
    const juce::Point<float> footSwitch { 90.0f, 265.0f };
    const juce::Rectangle<int> lampArea { 75, 163, 30, 30 };
    const juce::Rectangle<int> modeCapArea { 74, 29, 37, 22 };

    double rotationInDegrees (const juce::AffineTransform& t)
    {
        return juce::radiansToDegrees (std::atan2 ((double) t.mat10, (double) t.mat00));
    }

    void expectMaps (const juce::AffineTransform& t, juce::Point<float> from, juce::Point<float> to, const std::string& what)
    {
        const auto mapped = from.transformedBy (t);
        EXPECT_NEAR (mapped.x, to.x, tolerance) << what;
        EXPECT_NEAR (mapped.y, to.y, tolerance) << what;
    }

    class EditorTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            editor.reset (processor.createEditor());
            ASSERT_NE (dynamic_cast<VaskGrunEditor*> (editor.get()), nullptr);
            editor->setVisible (true);
        }

        juce::RangedAudioParameter& parameter (const char* id)
        {
            return *processor.parameterState.getParameter (id);
        }

        float raw (const char* id)
        {
            return processor.parameterState.getRawParameterValue (id)->load();
        }

        void setFromHost (const char* id, float rawValue)
        {
            auto& p = parameter (id);
            p.setValueNotifyingHost (p.convertTo0to1 (rawValue));
        }

        std::vector<RecordingContext::Draw> paint()
        {
            juce::Image target (juce::Image::ARGB, editor->getWidth(), editor->getHeight(), true);
            RecordingContext context (target);
            juce::Graphics g (context);
            editor->paint (g);
            return context.draws;
        }

        static std::vector<juce::AffineTransform> drawsOf (const std::vector<RecordingContext::Draw>& draws,
                                                           const juce::Image& image)
        {
            std::vector<juce::AffineTransform> result;

            for (const auto& draw : draws)
                if (draw.image == image)
                    result.push_back (draw.transform);

            return result;
        }

        // The knobs in drawing order (Sustain, Tone, Level): rotation in degrees,
        // after checking each is drawn 44.16 across around its painted centre.
        std::vector<double> knobRotations()
        {
            const auto knobs = drawsOf (paint(), knobPicture());
            std::vector<double> degrees;

            for (size_t i = 0; i < knobs.size() && i < 3; ++i)
            {
                expectMaps (knobs[i], { 46.0f, 46.0f }, knobCentres[i], knobIDs[i]);
                EXPECT_NEAR (std::hypot (knobs[i].mat00, knobs[i].mat10) * 92.0f, 44.16f, tolerance) << knobIDs[i];
                degrees.push_back (rotationInDegrees (knobs[i]));
            }

            EXPECT_EQ (knobs.size(), 3u);
            return degrees;
        }

        juce::Component& controlAt (juce::Point<float> point)
        {
            auto* control = editor->getComponentAt (point);
            EXPECT_NE (control, nullptr);
            EXPECT_NE (control, editor.get());
            return control != nullptr ? *control : *editor;
        }

        static juce::MouseEvent mouseEvent (juce::Component& target, juce::Point<float> position, juce::Point<float> downPosition, int clicks, bool dragged)
        {
            const auto now = juce::Time::getCurrentTime();
            return { juce::Desktop::getInstance().getMainMouseSource(), position, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier), juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX, juce::MouseInputSource::defaultTiltY, &target, &target, now, downPosition, now, clicks, dragged };
        }

        // Presses at a point of the editor, moves through the offsets from it,
        // and releases where the last one ends.
        void drag (juce::Point<float> start, const std::vector<juce::Point<float>>& offsets)
        {
            auto& control = controlAt (start);
            const auto down = control.getLocalPoint (editor.get(), start);
            auto position = down;

            control.mouseDown (mouseEvent (control, down, down, 1, false));

            for (auto offset : offsets)
            {
                position = down + offset;
                control.mouseDrag (mouseEvent (control, position, down, 1, true));
            }

            control.mouseUp (mouseEvent (control, position, down, 1, position != down));
        }

        void click (juce::Point<float> point) { drag (point, {}); }

        void doubleClick (juce::Point<float> point)
        {
            auto& control = controlAt (point);
            const auto local = control.getLocalPoint (editor.get(), point);
            control.mouseDoubleClick (mouseEvent (control, local, local, 2, false));
        }

        RepaintRecorder& recordRepaints()
        {
            auto* recorder = new RepaintRecorder (*editor);
            editor->setCachedComponentImage (recorder); // the editor owns it
            recorder->invalidated.clear();
            return *recorder;
        }

        VaskGrunProcessor processor;
        std::unique_ptr<juce::AudioProcessorEditor> editor;
    };
} // namespace

TEST_F (EditorTest, AtTheDefaultsTheKnobsPointUpTheLampIsLitAndTheCapIsLeft)
{
    EXPECT_EQ (editor->getWidth(), 180);
    EXPECT_EQ (editor->getHeight(), 320);
    EXPECT_TRUE (editor->isResizable());

    const auto draws = paint();
    ASSERT_FALSE (draws.empty());
    ASSERT_TRUE (draws.front().image == backgroundPicture());
    expectMaps (draws.front().transform, { 0.0f, 0.0f }, { 0.0f, 0.0f }, "background origin");
    expectMaps (draws.front().transform, { 360.0f, 640.0f }, { 180.0f, 320.0f }, "background corner");

    EXPECT_TRUE (drawsOf (draws, lampPicture()).empty());
    EXPECT_EQ (drawsOf (draws, capPicture()).size(), 1u);
    EXPECT_TRUE (draws.back().image == capPicture());
    expectMaps (draws.back().transform, { 0.0f, 0.0f }, { 74.0f, 29.0f }, "cap");

    for (auto degrees : knobRotations())
        EXPECT_NEAR (degrees, 0.0, tolerance);
}

TEST_F (EditorTest, EachKnobTurnsThreeHundredDegreesAcrossItsRange)
{
    struct Case
    {
        int knob;
        float value;
        double degrees;
    };

    const Case cases[] = {
        { 0, 0.0f, -150.0 },
        { 0, 1.0f, 150.0 },
        { 1, 0.0f, -150.0 },
        { 1, 2.5f, -75.0 },
        { 1, 10.0f, 150.0 },
        { 2, -18.0f, -150.0 },
        { 2, 18.0f, 150.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (knobIDs[c.knob]) + " = " + std::to_string (c.value));
        const auto defaultValue = parameter (knobIDs[c.knob]).convertFrom0to1 (parameter (knobIDs[c.knob]).getDefaultValue());
        setFromHost (knobIDs[c.knob], c.value);

        const auto degrees = knobRotations();
        ASSERT_EQ (degrees.size(), 3u);

        for (int knob = 0; knob < 3; ++knob)
            EXPECT_NEAR (degrees[(size_t) knob], knob == c.knob ? c.degrees : 0.0, tolerance) << knobIDs[knob];

        setFromHost (knobIDs[c.knob], defaultValue);
    }
}

TEST_F (EditorTest, TheModeCapSitsOverTheSelectedDigit)
{
    const float capX[] = { 74.0f, 81.0f, 89.0f };

    for (int mode = 0; mode < 3; ++mode)
    {
        SCOPED_TRACE ("mode " + std::to_string (mode));
        setFromHost ("MODE", (float) mode);

        const auto caps = drawsOf (paint(), capPicture());
        ASSERT_EQ (caps.size(), 1u);
        expectMaps (caps[0], { 0.0f, 0.0f }, { capX[mode], 29.0f }, "top left");
        expectMaps (caps[0], { 44.0f, 44.0f }, { capX[mode] + 22.0f, 51.0f }, "bottom right");
    }
}

TEST_F (EditorTest, TheUnlitLampCoversTheLampOnlyWhileTheEffectIsOff)
{
    struct Case
    {
        float onOff;
        bool lampDrawn;
    };

    // A host may send any value; halfway counts as on.
    for (const auto& c : { Case { 0.0f, true }, Case { 1.0f, false }, Case { 0.4f, true }, Case { 0.5f, false } })
    {
        SCOPED_TRACE ("ONOFF " + std::to_string (c.onOff));
        parameter ("ONOFF").setValueNotifyingHost (c.onOff);

        const auto lamps = drawsOf (paint(), lampPicture());
        ASSERT_EQ (lamps.size(), c.lampDrawn ? 1u : 0u);

        if (c.lampDrawn)
        {
            expectMaps (lamps[0], { 0.0f, 0.0f }, { 75.5f, 163.5f }, "top left");
            expectMaps (lamps[0], { 60.0f, 60.0f }, { 104.6f, 192.6f }, "bottom right");
        }
    }
}

TEST_F (EditorTest, KnobDragsSweepTheRangeInTwoHundredFiftyPixels)
{
    struct Case
    {
        int knob;
        juce::Point<float> grab; // from the knob's centre: anywhere on the knob will do
        float start; // as a proportion of the range
        std::vector<juce::Point<float>> path;
        float end;
    };

    const Case cases[] = {
        { 0, { 0.0f, 0.0f }, 0.0f, { { 100.0f, 0.0f }, { 250.0f, 0.0f } }, 1.0f },
        { 1, { 15.0f, 15.0f }, 0.0f, { { 0.0f, -100.0f }, { 0.0f, -250.0f } }, 1.0f },
        { 2, { -15.0f, 15.0f }, 0.0f, { { 60.0f, -60.0f }, { 125.0f, -125.0f } }, 1.0f },
        { 1, { 15.0f, -15.0f }, 0.0f, { { 125.0f, 0.0f } }, 0.5f },
        { 0, { 15.0f, 15.0f }, 0.5f, { { 125.0f, 0.0f }, { 300.0f, 0.0f }, { 310.0f, -40.0f } }, 1.0f },
        { 2, { 15.0f, -15.0f }, 0.5f, { { 0.0f, 125.0f }, { 0.0f, 260.0f } }, 0.0f },
        { 1, { -15.0f, -15.0f }, 0.5f, { { -125.0f, 0.0f }, { -200.0f, 80.0f } }, 0.0f },
    };

    for (const auto& c : cases)
    {
        const auto* id = knobIDs[c.knob];
        SCOPED_TRACE (std::string (id) + " from " + std::to_string (c.start));
        auto& p = parameter (id);
        p.setValueNotifyingHost (c.start);

        HostRecorder host (p);
        drag (knobCentres[c.knob] + c.grab, c.path);

        EXPECT_NEAR (p.getValue(), c.end, 1.0e-4f);
        // One gesture around all the value changes.
        const auto changes = (size_t) std::count (host.events.begin(), host.events.end(), 'V');
        EXPECT_EQ (host.events, "B" + std::string (changes, 'V') + "E");
    }
}

TEST_F (EditorTest, DoubleClickReturnsToneToItsDefaultInOneGesture)
{
    setFromHost ("TONE", 8.3f);
    HostRecorder host (parameter ("TONE"));

    doubleClick (knobCentres[1]);

    EXPECT_FLOAT_EQ (raw ("TONE"), 5.0f);
    EXPECT_EQ (host.events, "BVE");
    EXPECT_NEAR (knobRotations().at (1), 0.0, tolerance);
}

TEST_F (EditorTest, ClicksAcrossTheModeSelectorPickModesLeftToRight)
{
    struct Case
    {
        float x;
        int mode;
    };

    for (const auto& c : { Case { 77.0f, 0 }, Case { 90.0f, 1 }, Case { 103.0f, 2 } })
    {
        SCOPED_TRACE ("x " + std::to_string (c.x));
        setFromHost ("MODE", (float) ((c.mode + 1) % 3));
        auto& repaints = recordRepaints();

        click ({ c.x, 37.0f });

        EXPECT_EQ (raw ("MODE"), (float) c.mode);
        EXPECT_TRUE (repaints.invalidated.containsRectangle (modeCapArea));
    }
}

TEST_F (EditorTest, AClickOnTheFootSwitchFlipsTheEffect)
{
    HostRecorder host (parameter ("ONOFF"));

    for (auto expected : { 0.0f, 1.0f })
    {
        auto& repaints = recordRepaints();
        click (footSwitch);

        EXPECT_EQ (raw ("ONOFF"), expected);
        EXPECT_EQ (drawsOf (paint(), lampPicture()).size(), expected == 0.0f ? 1u : 0u);
        EXPECT_TRUE (repaints.invalidated.containsRectangle (lampArea));
    }

    EXPECT_EQ (host.events, "BVEBVE");
}

TEST_F (EditorTest, HostAutomationFromAnotherThreadMovesTheControlsAndRepaintsLampAndCap)
{
    auto& repaints = recordRepaints();

    std::thread automation ([this]
                            {
        setFromHost ("ONOFF", 0.0f);
        setFromHost ("MODE", 2.0f);
        setFromHost ("LEVEL", 18.0f); });
    automation.join();

    const auto repainted = [&repaints]
    {
        return repaints.invalidated.containsRectangle (lampArea)
               && repaints.invalidated.containsRectangle (modeCapArea);
    };

    // The attachments hand the new values to the controls on the message thread.
    for (int i = 0; i < 200 && ! repainted(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

    EXPECT_TRUE (repaints.invalidated.containsRectangle (lampArea));
    EXPECT_TRUE (repaints.invalidated.containsRectangle (modeCapArea));

    const auto draws = paint();
    EXPECT_EQ (drawsOf (draws, lampPicture()).size(), 1u);
    ASSERT_EQ (drawsOf (draws, capPicture()).size(), 1u);
    expectMaps (drawsOf (draws, capPicture())[0], { 0.0f, 0.0f }, { 89.0f, 29.0f }, "cap");
    EXPECT_NEAR (knobRotations().at (2), 150.0, tolerance);
}

TEST_F (EditorTest, OpeningAndClosingWhileAudioRunsLeavesNothingBehind)
{
    editor.reset();
    processor.prepareToPlay (48000.0, 256);

    const auto knob = knobPicture();
    const auto picturesHeld = knob.getReferenceCount();

    std::atomic<bool> running { true };
    std::thread audio ([this, &running]
                       {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;

        while (running)
        {
            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                    buffer.setSample (channel, i, 0.3f * std::sin (0.05f * (float) i));

            processor.processBlock (buffer, midi);
        } });

    constexpr int openings = 40;
    int opened = 0;

    for (int i = 0; i < openings; ++i)
    {
        editor.reset (processor.createEditorIfNeeded());

        if (editor == nullptr)
            break; // reported below; the audio thread must still be joined

        editor->setVisible (true);
        setFromHost ("MODE", (float) (i % 3));
        setFromHost ("ONOFF", (float) (i % 2));
        paint();

        processor.editorBeingDeleted (editor.get());
        editor.reset();
        ++opened;
    }

    running = false;
    audio.join();

    EXPECT_EQ (opened, openings);
    EXPECT_EQ (processor.getActiveEditor(), nullptr);
    EXPECT_EQ (knob.getReferenceCount(), picturesHeld); // each editor's copy went with it

    // Closed editors must have let go of the parameters.
    for (const auto* id : { "ONOFF", "SUSTAIN", "TONE", "LEVEL", "MODE" })
        parameter (id).setValueNotifyingHost (0.25f);
}
