/*
 * Tests the pedal's editor through what its paint draws, how its controls answer pointer and keys,
 * and what a host sees of the parameters. Parameters are set as a host would set them, the editor
 * paints into a recording context, and the recorded pictures and transforms show where knobs, lamp
 * and cap landed. EditorTest calls the controls' mouse handlers directly, while EditorOnScreen
 * sends events through the peer of a real window. Googletest builds a new processor and editor for
 * each test. Changes that reach the editor through the message queue need the dispatch loop to run
 * before they are checked.
 */
#include "../tools/screenshot/PedalSetting.h"
#include "BinaryData.h"
#include "PluginEditor.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

// Has to succeed before EditorOnScreen puts an editor on the desktop; its SetUp asserts the
// result.
bool prepareXServerForHosting();

namespace
{
    // Renders normally, but keeps every image drawn together with the
    // transform it was drawn under.
    class RecordingContext final : public juce::LowLevelGraphicsSoftwareRenderer
    {
    public:
        // Copying a juce::Image shares its pixels, so a recorded draw can still be matched to its
        // picture by identity.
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
            // Recorded first, then passed on to the software renderer, so the target image is
            // painted as well.
            draws.push_back ({ image, transform });
            juce::LowLevelGraphicsSoftwareRenderer::drawImage (image, transform);
        }

        // In painting order, which is why the tests can look for the background at the front and
        // the cap at the back.
        std::vector<Draw> draws;
    };

    // Installed on the editor, it sees every area invalidated on it, its own
    // repaints and those its children pass up, without a window.
    class RepaintRecorder final : public juce::CachedComponentImage
    {
    public:
        explicit RepaintRecorder (juce::Component& c)
            : component (c) {}

        // Draws nothing. The tests that install a recorder paint by calling the editor's paint
        // themselves, and that call does not go through the cached image.
        void paint (juce::Graphics&) override {}
        void releaseResources() override {}
        // A full repaint arrives without an area, so it is recorded as the whole local bounds and
        // ends up in the same list as the partial ones.
        bool invalidateAll() override { return invalidate (component.getLocalBounds()); }

        bool invalidate (const juce::Rectangle<int>& area) override
        {
            invalidated.add (area);
            // False tells JUCE that the repaint need go no further, so nothing is passed on to a
            // parent or a window.
            return false;
        }

        juce::Component& component;
        // A list of rectangles, so an area counts as covered even when several smaller repaints
        // make it up together.
        juce::RectangleList<int> invalidated;
    };

    // What the host sees of one parameter: 'B'egin and 'E'nd of a gesture,
    // 'V' for each value change.
    class HostRecorder final : public juce::AudioProcessorParameter::Listener
    {
    public:
        // Listens from here until destruction, so the parameter must outlive the recorder.
        // Anything set before the recorder is made stays out of the events.
        explicit HostRecorder (juce::AudioProcessorParameter& p)
            : parameter (p) { parameter.addListener (this); }
        ~HostRecorder() override { parameter.removeListener (this); }

        // The string is appended to without a lock, so a recorder suits only changes made on the
        // test's own thread.
        void parameterValueChanged (int, float) override { events += "V"; }
        void parameterGestureChanged (int, bool starting) override { events += starting ? "B" : "E"; }

        juce::AudioProcessorParameter& parameter;
        std::string events;
    };

    // ImageCache finds a picture by the address of its data, so as long as it stays cached, asking
    // again returns the same shared pixels. Comparing two juce::Image objects compares that
    // sharing and not their colours, which is what lets drawsOf recognise a picture the editor
    // took from the same cache.
    juce::Image picture (const void* data, int size)
    {
        return juce::ImageCache::getFromMemory (data, size);
    }

    juce::Image knobPicture() { return picture (BinaryData::knob_png, BinaryData::knob_pngSize); }
    juce::Image lampPicture() { return picture (BinaryData::lightOff_png, BinaryData::lightOff_pngSize); }
    juce::Image capPicture() { return picture (BinaryData::switchTop_png, BinaryData::switchTop_pngSize); }
    juce::Image backgroundPicture() { return picture (BinaryData::background_png, BinaryData::background_pngSize); }

    // Used for positions in pixels and for angles in degrees alike.
    constexpr float tolerance = 1.0e-3f;

    // The painted knob centres, and points on the controls in editor pixels.
    const juce::Point<float> knobCentres[] = { { 34.58f, 60.08f }, { 89.58f, 104.08f }, { 144.58f, 60.08f } };
    // In the same order as knobCentres, so one index picks a knob's ID and its centre.
    const char* const knobIDs[] = { "SUSTAIN", "TONE", "LEVEL" };
    const juce::Point<float> footSwitch { 90.0f, 265.0f };
    // The lamp picture's area rounded out to whole pixels: it is drawn from 75.5 to 104.6 across
    // and from 163.5 to 192.6 down, which fits in 75 to 105 and 163 to 193.
    const juce::Rectangle<int> lampArea { 75, 163, 30, 30 };
    // Covers the cap in all three positions. The cap is 22 wide with its left edge at 74, 81 or
    // 89, so the strip runs from 74 to 89 + 22 = 111, which is 37 across.
    const juce::Rectangle<int> modeCapArea { 74, 29, 37, 22 };

    double rotationInDegrees (const juce::AffineTransform& t)
    {
        // The first column of the matrix is where the picture's x axis points after the transform.
        // An even scale lengthens both parts alike and drops out of the angle. With y pointing
        // down, a positive result is a clockwise turn, and the knobs' range of -150 to 150 stays
        // clear of the jump at 180.
        return juce::radiansToDegrees (std::atan2 ((double) t.mat10, (double) t.mat00));
    }

    void expectMaps (const juce::AffineTransform& t, juce::Point<float> from, juce::Point<float> to, const std::string& what)
    {
        // Mapping chosen points checks offset, scale and rotation together, without comparing
        // matrix entries one by one.
        const auto mapped = from.transformedBy (t);
        EXPECT_NEAR (mapped.x, to.x, tolerance) << what;
        EXPECT_NEAR (mapped.y, to.y, tolerance) << what;
    }

    class EditorTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // Made with createEditor and not createEditorIfNeeded, so the processor does not
            // register it as its active editor and the fixture may simply delete it.
            editor.reset (processor.createEditor());
            ASSERT_NE (dynamic_cast<VaskGrunEditor*> (editor.get()), nullptr);
            // JUCE's getComponentAt finds nothing in a hidden component, and a hidden component
            // ignores repaints, so controlAt and recordRepaints both depend on this.
            editor->setVisible (true);
        }

        juce::RangedAudioParameter& parameter (const char* id)
        {
            // Dereferenced unchecked: the ID must be one the processor has.
            return *processor.parameterState.getParameter (id);
        }

        float raw (const char* id)
        {
            // The value in the parameter's own units, not the 0 to 1 proportion: 5 for TONE in the
            // middle of its range, where getValue gives 0.5.
            return processor.parameterState.getRawParameterValue (id)->load();
        }

        void setFromHost (const char* id, float rawValue)
        {
            auto& p = parameter (id);
            // Hosts speak in proportions from 0 to 1, so the value is converted through the
            // parameter's range first: LEVEL at 18, the top of its range, is sent as 1.
            p.setValueNotifyingHost (p.convertTo0to1 (rawValue));
        }

        std::vector<RecordingContext::Draw> paint()
        {
            // Takes the editor's current size, so the transforms that come back are in pixels of
            // the face as it is scaled at that moment.
            juce::Image target (juce::Image::ARGB, editor->getWidth(), editor->getHeight(), true);
            RecordingContext context (target);
            juce::Graphics g (context);
            // Calls only the editor's own paint. Child components are not painted, so the recorded
            // pictures are those the editor draws itself.
            editor->paint (g);
            return context.draws;
        }

        static std::vector<juce::AffineTransform> drawsOf (const std::vector<RecordingContext::Draw>& draws,
                                                           const juce::Image& image)
        {
            // Keeps the drawing order, which knobRotations relies on to tell three draws of the
            // same picture apart.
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
            // Only for a face at 100 %, since the positions and the size are compared with
            // unscaled numbers. At 200 % the test reads the transforms itself.
            const auto knobs = drawsOf (paint(), knobPicture());
            std::vector<double> degrees;

            // Stops at three so that a surplus draw cannot index past knobCentres; the count
            // itself is checked after the loop.
            for (size_t i = 0; i < knobs.size() && i < 3; ++i)
            {
                // The point (46, 46) is the middle of a picture 92 pixels across. It is the one
                // point that rotation leaves in place, so this check holds at any knob value.
                expectMaps (knobs[i], { 46.0f, 46.0f }, knobCentres[i], knobIDs[i]);
                // The length of the first matrix column is the scale whatever the rotation: 0.48 *
                // 92 = 44.16.
                EXPECT_NEAR (std::hypot (knobs[i].mat00, knobs[i].mat10) * 92.0f, 44.16f, tolerance) << knobIDs[i];
                degrees.push_back (rotationInDegrees (knobs[i]));
            }

            // EXPECT and not ASSERT, because googletest's ASSERT macros cannot be used in a
            // function that returns a value. Callers that index the result check its size or use
            // at().
            EXPECT_EQ (knobs.size(), 3u);
            return degrees;
        }

        // The point is in the editor's current pixels, so at another size a face position must be
        // multiplied by the scale first.
        juce::Component& controlAt (juce::Point<float> point)
        {
            auto* control = editor->getComponentAt (point);
            EXPECT_NE (control, nullptr);
            EXPECT_NE (control, editor.get());
            // Falls back to the editor when nothing is found: the test has already failed by then,
            // but the caller still gets a valid reference to go on with.
            return control != nullptr ? *control : *editor;
        }

        static juce::MouseEvent mouseEvent (juce::Component& target, juce::Point<float> position, juce::Point<float> downPosition, int clicks, bool dragged)
        {
            const auto now = juce::Time::getCurrentTime();
            // The left button is set for releases too, as JUCE reports a mouse-up with the buttons
            // that were held before it. The event and the press carry the same time.
            return { juce::Desktop::getInstance().getMainMouseSource(), position, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier), juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX, juce::MouseInputSource::defaultTiltY, &target, &target, now, downPosition, now, clicks, dragged };
        }

        // Presses at a point of the editor, moves through the offsets from it,
        // and releases where the last one ends.
        void drag (juce::Point<float> start, const std::vector<juce::Point<float>>& offsets)
        {
            // Looked up once, before the press. The later positions go to this same control even
            // when they lie far outside it, as JUCE does for a real drag.
            auto& control = controlAt (start);
            const auto down = control.getLocalPoint (editor.get(), start);
            auto position = down;

            control.mouseDown (mouseEvent (control, down, down, 1, false));

            for (auto offset : offsets)
            {
                // Offsets count from the press and do not add up: { 100, 0 } followed by { 250, 0
                // } ends 250 pixels to the right, not 350.
                position = down + offset;
                control.mouseDrag (mouseEvent (control, position, down, 1, true));
            }

            // With no offsets the position is still the press point, so the release is reported as
            // not dragged, which makes it a plain click.
            control.mouseUp (mouseEvent (control, position, down, 1, position != down));
        }

        void click (juce::Point<float> point) { drag (point, {}); }

        void doubleClick (juce::Point<float> point)
        {
            auto& control = controlAt (point);
            const auto local = control.getLocalPoint (editor.get(), point);
            // Calls the double-click handler alone, without the presses and releases around it.
            // The on-screen test goes through the whole sequence.
            control.mouseDoubleClick (mouseEvent (control, local, local, 2, false));
        }

        // Each call replaces the recorder before it, which the editor then deletes, so a reference
        // from an earlier call must not be used any more.
        RepaintRecorder& recordRepaints()
        {
            auto* recorder = new RepaintRecorder (*editor);
            editor->setCachedComponentImage (recorder); // the editor owns it
            // Installing a cached image makes JUCE repaint the component, and that would otherwise
            // count as a repaint of the whole face before the test has done anything.
            recorder->invalidated.clear();
            return *recorder;
        }

        // Declared before the editor so that it is destroyed after it; the editor works on this
        // processor for as long as it lives.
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
    // An assertion, because front() and back() below are undefined on an empty vector.
    ASSERT_FALSE (draws.empty());
    ASSERT_TRUE (draws.front().image == backgroundPicture());
    expectMaps (draws.front().transform, { 0.0f, 0.0f }, { 0.0f, 0.0f }, "background origin");
    // The picture holds twice the pixels of the face at 100 %, so its far corner at (360, 640)
    // lands on (180, 320).
    expectMaps (draws.front().transform, { 360.0f, 640.0f }, { 180.0f, 320.0f }, "background corner");

    // The picture looked for is the unlit lamp, laid over the background only while the effect is
    // off, so no draw of it means the lamp is lit.
    EXPECT_TRUE (drawsOf (draws, lampPicture()).empty());
    EXPECT_EQ (drawsOf (draws, capPicture()).size(), 1u);
    // The cap has to be the last picture drawn, so that no other covers it.
    EXPECT_TRUE (draws.back().image == capPicture());
    expectMaps (draws.back().transform, { 0.0f, 0.0f }, { 74.0f, 29.0f }, "cap");

    // Zero degrees is the middle of a range, and the defaults sit there: TONE at 5 of 0 to 10, for
    // example.
    for (auto degrees : knobRotations())
        EXPECT_NEAR (degrees, 0.0, tolerance);
}

TEST_F (EditorTest, EachKnobTurnsThreeHundredDegreesAcrossItsRange)
{
    struct Case
    {
        int knob;
        float value;
        // The angle is 300 times the proportion of the range, less 150. TONE at 2.5 of 0 to 10 is
        // a quarter of the way: 0.25 * 300 - 150 = -75.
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
        // Kept so the knob can be put back after the case; the next case expects every knob but
        // its own to point straight up.
        const auto defaultValue = parameter (knobIDs[c.knob]).convertFrom0to1 (parameter (knobIDs[c.knob]).getDefaultValue());
        setFromHost (knobIDs[c.knob], c.value);

        const auto degrees = knobRotations();
        // Guards the indexing below, since knobRotations returns fewer angles when draws are
        // missing.
        ASSERT_EQ (degrees.size(), 3u);

        for (int knob = 0; knob < 3; ++knob)
            EXPECT_NEAR (degrees[(size_t) knob], knob == c.knob ? c.degrees : 0.0, tolerance) << knobIDs[knob];

        setFromHost (knobIDs[c.knob], defaultValue);
    }
}

TEST_F (EditorTest, TheModeCapSitsOverTheSelectedDigit)
{
    // Left edges of the cap for modes 0, 1 and 2. The steps are 7 and 8 pixels, so the middle
    // position is listed and not worked out from the outer two.
    const float capX[] = { 74.0f, 81.0f, 89.0f };

    for (int mode = 0; mode < 3; ++mode)
    {
        SCOPED_TRACE ("mode " + std::to_string (mode));
        setFromHost ("MODE", (float) mode);

        const auto caps = drawsOf (paint(), capPicture());
        ASSERT_EQ (caps.size(), 1u);
        expectMaps (caps[0], { 0.0f, 0.0f }, { capX[mode], 29.0f }, "top left");
        // The cap's picture is 44 pixels square and drawn at half size: 22 across from capX, and
        // down from 29 to 51.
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
        // Sent as it stands, without setFromHost's conversion through the parameter's range, so
        // that 0.4 and 0.5 arrive just as a host might send them.
        parameter ("ONOFF").setValueNotifyingHost (c.onOff);

        const auto lamps = drawsOf (paint(), lampPicture());
        ASSERT_EQ (lamps.size(), c.lampDrawn ? 1u : 0u);

        if (c.lampDrawn)
        {
            expectMaps (lamps[0], { 0.0f, 0.0f }, { 75.5f, 163.5f }, "top left");
            // The 60 pixels of the picture become 29.1 on the face, a scale of 0.485 and so not
            // quite half, unlike the cap and the background.
            expectMaps (lamps[0], { 60.0f, 60.0f }, { 104.6f, 192.6f }, "bottom right");
        }
    }
}

TEST_F (EditorTest, KnobDragsSweepTheRangeInTwoHundredFiftyPixels)
{
    struct Case
    {
        int knob;
        // Only the movement from the press may count. If the value jumped to where the knob was
        // grabbed, the off-centre cases would end somewhere else.
        juce::Point<float> grab; // from the knob's centre: anywhere on the knob will do
        float start; // as a proportion of the range
        std::vector<juce::Point<float>> path;
        float end;
    };

    // Movement to the right and upwards adds up: { 125, -125 } makes 250 pixels and the whole
    // range, 125 to the right alone makes half of it. Cases starting at 0.5 reach the end after
    // 125 pixels and then move on, so the value has to stay at the limit.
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
        // Set before the recorder exists, so this change is not among the events compared below.
        p.setValueNotifyingHost (c.start);

        HostRecorder host (p);
        drag (knobCentres[c.knob] + c.grab, c.path);

        EXPECT_NEAR (p.getValue(), c.end, 1.0e-4f);
        // One gesture around all the value changes.
        const auto changes = (size_t) std::count (host.events.begin(), host.events.end(), 'V');
        // How many changes a drag makes depends on its path, so the expected string is built from
        // the count. What is fixed is a single B at the front and a single E at the back.
        EXPECT_EQ (host.events, "B" + std::string (changes, 'V') + "E");
    }
}

TEST_F (EditorTest, DoubleClickReturnsToneToItsDefaultInOneGesture)
{
    setFromHost ("TONE", 8.3f);
    HostRecorder host (parameter ("TONE"));

    doubleClick (knobCentres[1]);

    EXPECT_FLOAT_EQ (raw ("TONE"), 5.0f);
    // The whole string is compared, so a second change or a second gesture would fail here.
    EXPECT_EQ (host.events, "BVE");
    // at() throws when a knob is missing from the result, where plain indexing would read past the
    // end.
    EXPECT_NEAR (knobRotations().at (1), 0.0, tolerance);
}

TEST_F (EditorTest, ClicksAcrossTheModeSelectorPickModesLeftToRight)
{
    struct Case
    {
        float x;
        int mode;
    };

    // The three points are 13 pixels apart, one in each third of the selector.
    for (const auto& c : { Case { 77.0f, 0 }, Case { 90.0f, 1 }, Case { 103.0f, 2 } })
    {
        SCOPED_TRACE ("x " + std::to_string (c.x));
        // Starts from another mode, so that the click really changes something: 1 before picking
        // 0, 2 before picking 1, and 0 before picking 2.
        setFromHost ("MODE", (float) ((c.mode + 1) % 3));
        // Installed after the mode is set, so the repaints recorded are not those of a change made
        // directly by setFromHost.
        auto& repaints = recordRepaints();

        click ({ c.x, 37.0f });

        EXPECT_EQ (raw ("MODE"), (float) c.mode);
        // The whole strip has to be repainted, since the cap disappears from one position and
        // appears in another.
        EXPECT_TRUE (repaints.invalidated.containsRectangle (modeCapArea));
    }
}

TEST_F (EditorTest, AClickOnTheFootSwitchFlipsTheEffect)
{
    HostRecorder host (parameter ("ONOFF"));

    // The effect is on by default, so the first click turns it off and the second on again.
    for (auto expected : { 0.0f, 1.0f })
    {
        // A new recorder for each click, so that the repaint of the first cannot pass for that of
        // the second.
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
    // Joined before anything is checked. From here on only the message thread works on the
    // controls and on the recorder's list.
    automation.join();

    const auto repainted = [&repaints]
    {
        // Both areas are needed, because the two parameters may reach the editor in separate
        // messages.
        return repaints.invalidated.containsRectangle (lampArea)
               && repaints.invalidated.containsRectangle (modeCapArea);
    };

    // The attachments hand the new values to the controls on the message thread.
    for (int i = 0; i < 200 && ! repainted(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

    // Checked one by one after the wait, so that a failure tells which of the two repaints did not
    // come.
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
    // The fixture's editor goes first, so that its hold on the pictures is not part of the count
    // taken below.
    editor.reset();
    processor.prepareToPlay (48000.0, 256);

    const auto knob = knobPicture();
    // The starting count includes the cache's reference and the local one above. An editor that
    // kept a picture alive after closing would raise it.
    const auto picturesHeld = knob.getReferenceCount();

    std::atomic<bool> running { true };
    std::thread audio ([this, &running]
                       {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;

        while (running)
        {
            // Filled again each time round, because processBlock works in place and would
            // otherwise be fed its own output.
            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                    buffer.setSample (channel, i, 0.3f * std::sin (0.05f * (float) i));

            processor.processBlock (buffer, midi);
        } });

    constexpr int openings = 40;
    int opened = 0;

    for (int i = 0; i < openings; ++i)
    {
        // Unlike createEditor, this registers the editor as the processor's active one, as a
        // host's call does, so each round has to end with editorBeingDeleted.
        editor.reset (processor.createEditorIfNeeded());

        // No assertion here: returning early would destroy a thread that can still be joined, and
        // that ends the whole program.
        if (editor == nullptr)
            break; // reported below; the audio thread must still be joined

        editor->setVisible (true);
        setFromHost ("MODE", (float) (i % 3));
        setFromHost ("ONOFF", (float) (i % 2));
        paint();

        // Must come before the deletion: the processor has to forget its active editor while the
        // pointer is still valid, and only then does the next round create a new one.
        processor.editorBeingDeleted (editor.get());
        editor.reset();
        ++opened;
    }

    // The audio loop looks at the flag once per block, so the join waits for the block in hand to
    // finish.
    running = false;
    audio.join();

    EXPECT_EQ (opened, openings);
    EXPECT_EQ (processor.getActiveEditor(), nullptr);
    EXPECT_EQ (knob.getReferenceCount(), picturesHeld); // each editor's copy went with it

    // Closed editors must have let go of the parameters.
    for (const auto* id : { "ONOFF", "SUSTAIN", "TONE", "LEVEL", "MODE" })
        parameter (id).setValueNotifyingHost (0.25f);
}

//==============================================================================
// The face's size: 100 % drawn as it always was, 200 % from the pictures'
// full resolution, the size kept in the processor's saved state.
namespace
{
    using Setting = PedalSetting;

    // The three settings of the reference picture, side by side, 12 pixels apart.
    constexpr Setting referenceSettings[] = {
        { 1.0f, 0.5f, 5.0f, 0.0f, 0.0f },
        { 0.0f, 1.0f, 0.0f, 18.0f, 2.0f },
        { 1.0f, 0.3f, 7.0f, -6.0f, 1.0f },
    };

    // The largest difference of any colour channel between two pictures of one size.
    int largestDifference (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
    {
        // The pixels are read without a bounds check, so the area must lie within both pictures.
        // An empty area gives 0.
        const juce::Image::BitmapData pixelsA (a, juce::Image::BitmapData::readOnly);
        const juce::Image::BitmapData pixelsB (b, juce::Image::BitmapData::readOnly);
        int largest = 0;

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                const auto pa = pixelsA.getPixelColour (x, y);
                const auto pb = pixelsB.getPixelColour (x, y);
                // The maximum over red, green, blue and alpha, so a result of 1 means that no
                // channel of any pixel differs by more than one step.
                largest = std::max ({ largest,
                                      std::abs ((int) pa.getRed() - (int) pb.getRed()),
                                      std::abs ((int) pa.getGreen() - (int) pb.getGreen()),
                                      std::abs ((int) pa.getBlue() - (int) pb.getBlue()),
                                      std::abs ((int) pa.getAlpha() - (int) pb.getAlpha()) });
            }

        return largest;
    }

    // As a picture file keeps it: the semi-transparent corners of the face
    // lose a little in the round trip.
    juce::Image throughPng (const juce::Image& image)
    {
        // JUCE keeps colours multiplied by their alpha and PNG stores them unmultiplied, so the
        // rounding changes semi-transparent pixels slightly.
        juce::MemoryOutputStream png;
        juce::PNGImageFormat().writeImageToStream (image, png);
        return juce::ImageFileFormat::loadFrom (png.getData(), png.getDataSize());
    }

    juce::MemoryBlock savedState (VaskGrunProcessor& processor)
    {
        juce::MemoryBlock block;
        processor.getStateInformation (block);
        return block;
    }

    VaskGrunEditor& asFace (juce::AudioProcessorEditor& editor)
    {
        // A cast to a reference throws when the type is wrong, so no test goes on with some other
        // editor.
        return dynamic_cast<VaskGrunEditor&> (editor);
    }
} // namespace

TEST_F (EditorTest, AtOneHundredPerCentTheFaceIsDrawnPixelForPixelAsBefore)
{
    // Three settings drawn by the editor before it could be resized.
    const auto reference = juce::ImageFileFormat::loadFrom (juce::File (VASKGRUN_SOURCE_DIR "/tests/fixtures/face-at-100-three-settings.png"));
    ASSERT_TRUE (reference.isValid());
    // Three faces of 180 and two gaps of 12, which is 564 pixels.
    ASSERT_EQ (reference.getWidth(), 3 * 180 + 2 * 12);

    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE ("setting " + std::to_string (i));
        applyPedalSetting (processor, referenceSettings[i]);
        // The reference was read from a PNG, so the snapshot takes the same round trip. Both sides
        // then carry the same rounding and can be required to match exactly.
        const auto face = throughPng (editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f));
        ASSERT_EQ (face.getWidth(), 180);
        ASSERT_EQ (face.getHeight(), 320);

        // Each face starts 192 pixels after the one before, at 0, 192 and 384. The clipped part
        // has its own origin, so both pictures are compared from (0, 0).
        const auto part = reference.getClippedImage ({ i * (180 + 12), 0, 180, 320 });
        EXPECT_EQ (largestDifference (face, part, face.getBounds()), 0);
    }
}

TEST_F (EditorTest, AtTwoHundredPerCentTheFaceIs360By640FromThePicturesFullResolution)
{
    // The face at 100 % on a double-density screen: what 200 % must look like.
    const auto doubled = editor->createComponentSnapshot (editor->getLocalBounds(), true, 2.0f);

    // Only after the snapshot above, which has to show the face still laid out at 100 %.
    asFace (*editor).setFaceScale (2.0f);
    ASSERT_EQ (editor->getWidth(), 360);
    ASSERT_EQ (editor->getHeight(), 640);
    const auto face = editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f);
    ASSERT_EQ (face.getWidth(), 360);

    EXPECT_LE (largestDifference (face, doubled, face.getBounds()), 1);

    // Below the knobs nothing but the face picture is drawn: there it must be
    // the picture itself, pixel for pixel, not a scaled copy.
    const auto background = backgroundPicture();
    ASSERT_EQ (background.getWidth(), 360);
    // Tone, the lowest knob, ends at (104.08 + 22.08) * 2 = 252.3, above the first row compared,
    // 260. The lamp does lie in this area, but its unlit picture is not drawn while the effect is
    // on, as it is by default.
    EXPECT_EQ (largestDifference (face, background, { 0, 260, 360, 380 }), 0);

    // The controls are where their pictures are, twice as large.
    for (size_t i = 0; i < 3; ++i)
    {
        // At 200 % a knob's picture reaches 44 pixels out from its centre, so a point 40 to the
        // right and 40 down must still belong to the same control. At the old size it would fall
        // outside the picture.
        EXPECT_EQ (&controlAt (knobCentres[i] * 2.0f), &controlAt (knobCentres[i] * 2.0f + juce::Point<float> (40.0f, 40.0f))) << knobIDs[i];
        EXPECT_EQ (controlAt (knobCentres[i] * 2.0f).getTitle(), parameter (knobIDs[i]).getName (100));
    }

    EXPECT_EQ (controlAt (footSwitch * 2.0f).getTitle(), "On/Off");
    // Read directly, since knobRotations compares with the positions at 100 %.
    const auto knobs = drawsOf (paint(), knobPicture());
    ASSERT_EQ (knobs.size(), 3u);
    expectMaps (knobs[1], { 46.0f, 46.0f }, knobCentres[1] * 2.0f, "Tone's centre");
}

TEST_F (EditorTest, TheSizeMenuAndTheHostsHandleScaleTheFaceInItsShape)
{
    auto& face = asFace (*editor);
    EXPECT_TRUE (editor->isResizable());
    auto* constrainer = editor->getConstrainer();
    ASSERT_NE (constrainer, nullptr);
    EXPECT_EQ (constrainer->getMinimumWidth(), 180);
    EXPECT_EQ (constrainer->getMinimumHeight(), 320);
    EXPECT_EQ (constrainer->getMaximumWidth(), 360);
    EXPECT_EQ (constrainer->getMaximumHeight(), 640);
    EXPECT_DOUBLE_EQ (constrainer->getFixedAspectRatio(), 180.0 / 320.0);

    // The menu's items, the current size ticked; choosing one resizes.
    struct Item
    {
        juce::String text;
        bool ticked;
        std::function<void()> action;
    };

    const auto itemsOf = [&face]
    {
        std::vector<Item> items;
        // Built anew on each call, because the tick belongs to the size the face has when the menu
        // is made.
        const auto menu = face.createSizeMenu();

        // The iterator stands before the first item until next() is called, so the loop condition
        // does the stepping. Section headers are skipped, as they cannot be chosen.
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
            if (! it.getItem().isSectionHeader)
                items.push_back ({ it.getItem().text, it.getItem().isTicked, it.getItem().action });

        return items;
    };

    auto items = itemsOf();
    ASSERT_EQ (items.size(), 3u);
    EXPECT_EQ (items[0].text, "100 %");
    EXPECT_EQ (items[1].text, "150 %");
    EXPECT_EQ (items[2].text, "200 %");
    EXPECT_TRUE (items[0].ticked);
    EXPECT_FALSE (items[1].ticked);

    // Runs the item's action directly, as choosing it would, without opening a menu.
    items[1].action();
    EXPECT_EQ (editor->getWidth(), 270);
    EXPECT_EQ (editor->getHeight(), 480);
    EXPECT_FLOAT_EQ (processor.getEditorScale(), 1.5f);
    EXPECT_TRUE (itemsOf()[1].ticked);
    EXPECT_FALSE (itemsOf()[0].ticked);

    // A host's handle: any size in the range, the controls following.
    struct Case
    {
        int width, height;
        float scale;
    };

    // 300 by 533 has the face's shape to within a pixel, 300 * 320 / 180 = 533.3. 1000 by 2000 is
    // cut down to 360 by 640, scale 2, and 90 by 160 is raised to 180 by 320, scale 1.
    for (const auto& c : { Case { 300, 533, 300.0f / 180.0f }, Case { 1000, 2000, 2.0f }, Case { 90, 160, 1.0f } })
    {
        SCOPED_TRACE (std::to_string (c.width) + " x " + std::to_string (c.height));
        auto bounds = juce::Rectangle<int> (c.width, c.height);
        // Changes the bounds in place. The last four flags say which edges are being dragged, here
        // bottom and right, as with a handle in the lower right corner; the limits are too wide to
        // matter.
        constrainer->checkBounds (bounds, editor->getBounds(), { 0, 0, 10000, 10000 }, false, false, true, true);
        editor->setSize (bounds.getWidth(), bounds.getHeight());

        EXPECT_NEAR (face.getFaceScale(), c.scale, 0.01f);
        EXPECT_NEAR (processor.getEditorScale(), c.scale, 0.01f);
        EXPECT_NEAR ((float) editor->getHeight() / (float) editor->getWidth(), 320.0f / 180.0f, 0.01f);
        // Multiplied by the scale in force, since controlAt expects the editor's pixels.
        EXPECT_EQ (controlAt (knobCentres[1] * face.getFaceScale()).getTitle(), "Tone");
    }
}

TEST_F (EditorTest, TheSizeIsKeptInTheSavedStateAndAnOlderStateOpensAtOneHundredPerCent)
{
    asFace (*editor).setFaceScale (1.5f);
    // Both states come from the same processor, one after the other, so they differ in the size
    // alone.
    const auto at150 = savedState (processor);
    asFace (*editor).setFaceScale (1.0f);
    const auto at100 = savedState (processor);

    {
        VaskGrunProcessor restored;
        restored.setStateInformation (at150.getData(), (int) at150.getSize());
        // Declared after the processor it belongs to, so it is destroyed first.
        std::unique_ptr<juce::AudioProcessorEditor> reopened (restored.createEditor());
        EXPECT_EQ (reopened->getWidth(), 270);
        EXPECT_EQ (reopened->getHeight(), 480);
    }

    // States written before the size was kept, and at 100 %, hold none: they
    // open at 100 %, and leave an instance's size as it is.
    juce::MemoryBlock firstRelease;
    ASSERT_TRUE (juce::File (VASKGRUN_SOURCE_DIR "/tests/fixtures/state-v1.bin").loadFileAsData (firstRelease));
    EXPECT_EQ (at100.toString().indexOf ("editorScale"), -1);

    // One of the two blocks is const and the other is not; the cast gives the list a single
    // pointer type.
    for (const auto* state : { static_cast<const juce::MemoryBlock*> (&firstRelease), &at100 })
    {
        VaskGrunProcessor restored;
        restored.setStateInformation (state->getData(), (int) state->getSize());
        std::unique_ptr<juce::AudioProcessorEditor> reopened (restored.createEditor());
        EXPECT_EQ (reopened->getWidth(), 180);
        EXPECT_EQ (reopened->getHeight(), 320);
    }

    // A size that is not one the face can take is ignored, the rest restored.
    for (const auto* garbage : { "abc", "5", "0.5", "-1.5", "nan", "1e0", "", "1.5.5", "99999999999999999999" })
    {
        SCOPED_TRACE (garbage);
        // Starts from the state saved at 150 %, which is known to restore, so that only the
        // replaced attribute can be the cause of a different size.
        auto xml = juce::AudioProcessor::getXmlFromBinary (at150.getData(), (int) at150.getSize());
        ASSERT_NE (xml, nullptr);
        xml->setAttribute ("editorScale", garbage);
        // Differs from TONE's default of 5, so finding 7.25 afterwards shows that a refused size
        // does not stop the parameters from being restored.
        xml->getChildByName ("parameters")->getChildByAttribute ("id", "TONE")->setAttribute ("value", 7.25);
        juce::MemoryBlock state;
        juce::AudioProcessor::copyXmlToBinary (*xml, state);

        VaskGrunProcessor restored;
        restored.setStateInformation (state.getData(), (int) state.getSize());
        EXPECT_FLOAT_EQ (restored.getEditorScale(), 1.0f);
        EXPECT_FLOAT_EQ (restored.parameterState.getRawParameterValue ("TONE")->load(), 7.25f);
    }
}

TEST_F (EditorTest, AStateRestoredWhileTheEditorIsOpenResizesIt)
{
    VaskGrunProcessor other;
    // Set on a processor without an editor: the size belongs to the processor's state and needs no
    // open face.
    other.setEditorScale (2.0f);
    const auto at200 = savedState (other);

    processor.setStateInformation (at200.getData(), (int) at200.getSize());

    // The processor tells the editor on the message thread.
    for (int i = 0; i < 200 && editor->getWidth() != 360; ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

    EXPECT_EQ (editor->getWidth(), 360);
    EXPECT_EQ (editor->getHeight(), 640);
}

//==============================================================================
// The face in a window of its own, worked through the window as the
// desktop's events reach it: the pointer's path, the keyboard focus, a screen
// reader's handlers. These need a display; ctest runs them under xvfb-run.
namespace
{
    class EditorOnScreen : public EditorTest
    {
    protected:
        void SetUp() override
        {
            // Skipping here returns before the base SetUp has made an editor. Googletest then
            // leaves out the test's body but still calls TearDown.
            if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
                GTEST_SKIP() << "needs a display: ctest runs these once more under xvfb-run";

            ASSERT_TRUE (prepareXServerForHosting());

            // The real pointer away from the window, so that only these
            // tests move over it.
            juce::Desktop::setMousePosition ({ 1500, 1500 });
            // The processor and editor are made only now, once a display is known to be there.
            EditorTest::SetUp();
            editor->setTopLeftPosition (0, 0);
            editor->addToDesktop (0);
            editor->setVisible (true);
            // The peer exists only while the component is on the desktop, so it is fetched after
            // addToDesktop, and the pointer is of no use after removeFromDesktop.
            peer = editor->getPeer();
            ASSERT_NE (peer, nullptr);
            pump();
        }

        void TearDown() override
        {
            // Null when SetUp was skipped before it made an editor.
            if (editor != nullptr)
            {
                // JUCE's mouse source belongs to the desktop and outlives the test, so the pointer
                // leaves the controls before the window goes.
                moveTo (away);
                editor->removeFromDesktop();
            }
        }

        // Long enough to deliver messages already waiting, such as a parameter change on its way
        // to its control.
        static void pump() { juce::MessageManager::getInstance()->runDispatchLoopUntil (20); }

        void pointer (juce::Point<float> facePoint, juce::ModifierKeys buttons)
        {
            // Points are given in pixels of the face at 100 % and scaled here, so the same numbers
            // serve at any size.
            const auto scale = asFace (*editor).getFaceScale();
            // The peer is told only the position and the buttons held. JUCE works out presses,
            // drags and releases by comparing the buttons with those of the event before.
            peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, facePoint * scale, buttons, juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, juce::Time::currentTimeMillis());
        }

        void moveTo (juce::Point<float> facePoint) { pointer (facePoint, {}); }
        void press (juce::Point<float> facePoint) { pointer (facePoint, juce::ModifierKeys::leftButtonModifier); }
        // The same event as moveTo: it counts as a release only because a button was down before
        // it.
        void release (juce::Point<float> facePoint) { pointer (facePoint, {}); }

        bool key (int keyCode)
        {
            // Goes to the component with the keyboard focus, so a test has to set the focus first.
            // The result tells whether the key was used.
            const auto used = peer->handleKeyPress (juce::KeyPress (keyCode));
            pump();
            return used;
        }

        const ValueLabel& label() { return asFace (*editor).getValueLabel(); }

        // The face's background between the controls, and outside the window.
        const juce::Point<float> betweenControls { 90.0f, 215.0f };
        const juce::Point<float> away { 170.0f, 318.0f };
        juce::ComponentPeer* peer = nullptr;
    };

    struct ValueCase
    {
        const char* id;
        float value;
        juce::Point<float> point;
        const char* name;
        // The text with its unit, where there is one. MODE reads one higher than its value, so 1
        // is shown as "2".
        const char* valueText;
    };

    // The name and value as a host shows them: the parameter's name, its
    // text and its unit.
    const ValueCase valueCases[] = {
        { "SUSTAIN", 0.62f, { 34.58f, 60.08f }, "Sustain", "0.62" },
        { "SUSTAIN", 0.0f, { 20.0f, 45.0f }, "Sustain", "0.00" },
        { "TONE", 6.5f, { 89.58f, 104.08f }, "Tone", "6.50" },
        { "LEVEL", 3.0f, { 144.58f, 60.08f }, "Output level", "3.00 dB" },
        { "LEVEL", -18.0f, { 160.0f, 75.0f }, "Output level", "-18.00 dB" },
        { "MODE", 1.0f, { 90.0f, 37.0f }, "Mode", "2" },
        { "MODE", 0.0f, { 77.0f, 37.0f }, "Mode", "1" },
        { "ONOFF", 0.0f, { 90.0f, 265.0f }, "On/Off", "Off" },
        { "ONOFF", 1.0f, { 70.0f, 245.0f }, "On/Off", "On" },
    };
} // namespace

TEST_F (EditorOnScreen, TheValueLabelNamesTheControlUnderThePointerAndGoesWhenItLeaves)
{
    for (float scale : { 1.0f, 1.5f })
    {
        asFace (*editor).setFaceScale (scale);
        pump();

        for (const auto& c : valueCases)
        {
            SCOPED_TRACE (std::string (c.id) + " = " + std::to_string (c.value) + " at " + std::to_string (scale));
            setFromHost (c.id, c.value);
            pump();

            // Starts each case on the bare face, so a label left from the case before would be
            // noticed.
            moveTo (betweenControls);
            EXPECT_EQ (label().getControlShown(), nullptr);
            EXPECT_FALSE (label().isVisible());

            moveTo (c.point);
            EXPECT_TRUE (label().isVisible());
            EXPECT_EQ (label().getText(), juce::String (c.name) + " " + c.valueText);
            // moveTo scales the point itself and controlAt does not, hence the multiplication here
            // only.
            EXPECT_EQ (label().getControlShown(), &controlAt (c.point * scale));

            // Below the control, within the face.
            const auto plate = label().getBoundsInParent();
            const auto control = label().getControlShown()->getBoundsInParent();
            // The label must not cover the control it names, at either size.
            EXPECT_GE (plate.getY(), control.getBottom());
            EXPECT_GE (plate.getX(), 0);
            EXPECT_LE (plate.getRight(), editor->getWidth());

            // A value that changes while the pointer is there shows at once.
            auto& p = parameter (c.id);
            // Picks the far end of the range, so the value is sure to change: anything above the
            // middle goes to 0, the rest to 1.
            p.setValueNotifyingHost (p.getValue() > 0.5f ? 0.0f : 1.0f);
            pump();
            // Put together from the parameter and not from the table, since the value is now one
            // the table does not list. A unit is added only where there is one.
            EXPECT_EQ (label().getText(), juce::String (c.name) + " " + p.getCurrentValueAsText() + (p.getLabel().isEmpty() ? "" : " " + p.getLabel()));

            moveTo (away);
            EXPECT_FALSE (label().isVisible());
            EXPECT_EQ (label().getText(), "");
        }
    }
}

TEST_F (EditorOnScreen, TheLabelStaysThroughADragAndADoubleClickStillReturnsToTheDefault)
{
    setFromHost ("TONE", 5.0f);
    const juce::Point<float> tone { 89.58f, 104.08f };

    moveTo (tone);
    press (tone);
    EXPECT_EQ (label().getText(), "Tone 5.00");

    // Off the knob, to the right and up: the drag goes on, the label with it.
    pointer (tone + juce::Point<float> (60.0f, -15.0f), juce::ModifierKeys::leftButtonModifier);
    // 60 pixels to the right and 15 up count as 75 of the 250 for the full range: 75 / 250 * 10 =
    // 3, so TONE goes from 5 to 8. The tolerance leaves room for one step of 0.01.
    EXPECT_NEAR (raw ("TONE"), 5.0f + 75.0f / 250.0f * 10.0f, 0.011f);
    EXPECT_TRUE (label().isVisible());
    EXPECT_EQ (label().getText(), "Tone " + parameter ("TONE").getCurrentValueAsText());

    release (tone + juce::Point<float> (60.0f, -15.0f));
    // The button was let go away from the knob, so nothing is under the pointer to keep the label
    // up.
    EXPECT_FALSE (label().isVisible());

    HostRecorder host (parameter ("TONE"));
    moveTo (tone);
    // Two quick presses at one point, sent through the peer, so that JUCE itself has to recognise
    // the double click.
    press (tone);
    release (tone);
    press (tone);
    release (tone);
    EXPECT_FLOAT_EQ (raw ("TONE"), 5.0f);
    EXPECT_EQ (label().getText(), "Tone 5.00");
    // Searched for and not compared whole, because the presses may add gestures of their own that
    // change no value.
    EXPECT_NE (host.events.find ("BVE"), std::string::npos) << host.events;
}

TEST_F (EditorOnScreen, EachControlTellsAScreenReaderItsNameAndValue)
{
    for (const auto& c : valueCases)
    {
        SCOPED_TRACE (std::string (c.id) + " = " + std::to_string (c.value));
        setFromHost (c.id, c.value);
        pump();

        auto& control = controlAt (c.point);
        auto* handler = control.getAccessibilityHandler();
        ASSERT_NE (handler, nullptr);
        EXPECT_EQ (handler->getTitle(), c.name);
        ASSERT_NE (handler->getValueInterface(), nullptr);
        // The spoken value includes the unit, just as the label does.
        EXPECT_EQ (handler->getValueInterface()->getCurrentValueAsString(), c.valueText);
        // The ID is made a juce::String for the comparison; two plain char pointers would be
        // compared by address.
        EXPECT_EQ (handler->getRole(), juce::String (c.id) == "ONOFF" ? juce::AccessibilityRole::toggleButton : juce::AccessibilityRole::slider);
        EXPECT_TRUE (control.getWantsKeyboardFocus());

        // The label says the same.
        moveTo (c.point);
        EXPECT_EQ (label().getText(), handler->getTitle() + " " + handler->getValueInterface()->getCurrentValueAsString());
        moveTo (away);
    }
}

TEST_F (EditorOnScreen, KeysMoveTheFocusedControlByItsSteps)
{
    struct Step
    {
        int key;
        float expected;
    };

    struct Case
    {
        const char* id;
        juce::Point<float> point;
        float start;
        // The steps build on each other: each key starts from the value the one before it left.
        std::vector<Step> steps;
    };

    // Arrow keys move the knobs by 0.01. Page keys move SUSTAIN by 0.1 and TONE and LEVEL by 1, so
    // LEVEL goes from 2.99 to 3.99. Home and End go to the limits, and a further key in the same
    // direction has to leave the value there.
    const Case cases[] = {
        { "SUSTAIN", { 34.58f, 60.08f }, 0.5f, { { juce::KeyPress::upKey, 0.51f }, { juce::KeyPress::rightKey, 0.52f }, { juce::KeyPress::downKey, 0.51f }, { juce::KeyPress::leftKey, 0.5f }, { juce::KeyPress::pageUpKey, 0.6f }, { juce::KeyPress::pageDownKey, 0.5f }, { juce::KeyPress::endKey, 1.0f }, { juce::KeyPress::upKey, 1.0f }, { juce::KeyPress::homeKey, 0.0f } } },
        { "TONE", { 89.58f, 104.08f }, 6.5f, { { juce::KeyPress::upKey, 6.51f }, { juce::KeyPress::pageDownKey, 5.51f }, { juce::KeyPress::endKey, 10.0f }, { juce::KeyPress::pageUpKey, 10.0f } } },
        { "LEVEL", { 144.58f, 60.08f }, 3.0f, { { juce::KeyPress::downKey, 2.99f }, { juce::KeyPress::pageUpKey, 3.99f }, { juce::KeyPress::homeKey, -18.0f }, { juce::KeyPress::downKey, -18.0f } } },
        { "MODE", { 90.0f, 37.0f }, 0.0f, { { juce::KeyPress::rightKey, 1.0f }, { juce::KeyPress::upKey, 2.0f }, { juce::KeyPress::upKey, 2.0f }, { juce::KeyPress::homeKey, 0.0f }, { juce::KeyPress::endKey, 2.0f } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id);
        setFromHost (c.id, c.start);
        auto& control = controlAt (c.point);
        control.grabKeyboardFocus();
        pump();
        // Without the focus the keys would go elsewhere and every step below would fail for the
        // wrong reason.
        ASSERT_TRUE (control.hasKeyboardFocus (false));

        for (const auto& step : c.steps)
        {
            SCOPED_TRACE ("key " + std::to_string (step.key));
            // A new recorder for each key, so the events are those of that one press.
            HostRecorder host (parameter (c.id));
            // True even at the end of the range, where the key changes nothing but must still
            // count as used.
            EXPECT_TRUE (key (step.key));
            EXPECT_NEAR (raw (c.id), step.expected, 1.0e-4f);

            // Each press is one change the host is told of as a gesture, and
            // the label shows the value while the pointer is elsewhere.
            if (host.events.find ('V') != std::string::npos)
            {
                // At the end of the range no value change is reported, so there is no gesture to
                // compare.
                EXPECT_EQ (host.events, "BVE");
            }

            EXPECT_EQ (label().getControlShown(), &control);
            EXPECT_EQ (label().getText(), control.getTitle() + " " + parameter (c.id).getCurrentValueAsText() + (parameter (c.id).getLabel().isEmpty() ? "" : " " + parameter (c.id).getLabel()));
        }
    }

    // The foot-switch flips with Space; Tab goes on through the controls in
    // the host's order, and the label follows the focus.
    auto& footSwitch = controlAt ({ 90.0f, 265.0f });
    footSwitch.grabKeyboardFocus();
    pump();
    ASSERT_TRUE (footSwitch.hasKeyboardFocus (false));
    EXPECT_TRUE (key (juce::KeyPress::spaceKey));
    // The effect is on by default, so the first press of Space turns it off.
    EXPECT_EQ (raw ("ONOFF"), 0.0f);
    EXPECT_EQ (label().getText(), "On/Off Off");

    // Starts from a known control, so that the next one in Tab order is Tone.
    auto& sustain = controlAt ({ 34.58f, 60.08f });
    sustain.grabKeyboardFocus();
    pump();
    key (juce::KeyPress::tabKey);
    EXPECT_EQ (controlAt ({ 89.58f, 104.08f }).hasKeyboardFocus (false), true);
    EXPECT_TRUE (label().getText().startsWith ("Tone "));

    // The pointer on another control takes the label over.
    moveTo ({ 144.58f, 60.08f });
    // Tone still has the keyboard focus here, so the control under the pointer comes before the
    // focused one.
    EXPECT_TRUE (label().getText().startsWith ("Output level "));
    moveTo (away);
    // The label does not go back to the focused control when the pointer leaves; it hides.
    EXPECT_FALSE (label().isVisible());
}
