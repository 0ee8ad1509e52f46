// vaskgrun-presets LV2_BUNDLE VST3_PRESET_FOLDER
//
// Writes the factory presets (source/FactoryPresets.h) in both formats' own
// forms: presets.ttl in the LV2 bundle, listed in its manifest.ttl, and one
// .vstpreset file per preset holding the component state the VST3 plug-in
// writes for those values. Run by the build after the LV2 bundle is made.

#include "FactoryPresets.h"
#include "PluginProcessor.h"

#include <iostream>
#include <regex>

namespace
{
    void apply (VaskGrunProcessor& processor, const FactoryPresets::Preset& preset)
    {
        const std::pair<const char*, float> values[] = {
            { "ONOFF", 1.0f },
            { "SUSTAIN", preset.sustain },
            { "TONE", preset.tone },
            { "LEVEL", preset.level },
            { "MODE", (float) preset.mode },
        };

        for (const auto& [id, value] : values)
        {
            auto* parameter = processor.parameterState.getParameter (id);
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
        }
    }

    // What the VST3 wrapper writes as the component's state: the processor's
    // state, then its own private data (the host bypass, off) and the marker
    // it looks for when it reads a state back.
    juce::MemoryBlock componentState (const FactoryPresets::Preset& preset)
    {
        VaskGrunProcessor processor;
        apply (processor, preset);

        juce::MemoryBlock state;
        processor.getStateInformation (state);

        static constexpr const char* privateDataMarker = "JUCEPrivateData";
        juce::MemoryOutputStream trailer;
        trailer.writeInt64 (0);
        juce::ValueTree privateData (privateDataMarker);
        privateData.setProperty ("Bypass", juce::var (false), nullptr);
        privateData.writeToStream (trailer);
        trailer.writeInt64 ((juce::int64) trailer.getDataSize() - (juce::int64) sizeof (juce::int64));
        trailer << privateDataMarker;

        state.append (trailer.getData(), trailer.getDataSize());
        return state;
    }

    // The audio component's class ID as the preset file spells it: its four
    // words in upper-case hexadecimal.
    juce::String componentClassId()
    {
        juce::String id;

        for (const auto word : { 0xABCDEF01u, 0x9182FAEBu, (juce::uint32) JucePlugin_ManufacturerCode, (juce::uint32) JucePlugin_PluginCode })
            id << juce::String::toHexString ((juce::int64) word).paddedLeft ('0', 8).toUpperCase();

        return id;
    }

    // The VST 3 preset file: header ("VST3", version 1, the class ID, where the
    // chunk list starts), the component state chunk, and the chunk list.
    juce::MemoryBlock vstPresetFile (const juce::MemoryBlock& state)
    {
        constexpr juce::int64 headerSize = 4 + 4 + 32 + 8;
        juce::MemoryOutputStream out;
        out.write ("VST3", 4);
        out.writeInt (1);
        out.write (componentClassId().toRawUTF8(), 32);
        out.writeInt64 (headerSize + (juce::int64) state.getSize());
        out.write (state.getData(), state.getSize());
        out.write ("List", 4);
        out.writeInt (1);
        out.write ("Comp", 4);
        out.writeInt64 (headerSize);
        out.writeInt64 ((juce::int64) state.getSize());
        return out.getMemoryBlock();
    }

    juce::String presetUri (const FactoryPresets::Preset& preset)
    {
        return juce::String (JucePlugin_LV2URI) + "/presets/" + juce::String (preset.name).toLowerCase().replaceCharacter (' ', '-');
    }

    juce::String number (float value)
    {
        return juce::String (value, 2);
    }

    juce::String lv2Presets()
    {
        juce::String ttl;
        ttl << "@prefix lv2:  <http://lv2plug.in/ns/lv2core#> .\n"
            << "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
            << "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";

        for (const auto& preset : FactoryPresets::all)
        {
            const std::pair<const char*, juce::String> ports[] = {
                { "ONOFF", "1" },
                { "SUSTAIN", number (preset.sustain) },
                { "TONE", number (preset.tone) },
                { "LEVEL", number (preset.level) },
                { "MODE", juce::String (preset.mode) },
            };

            ttl << "\n<" << presetUri (preset) << ">\n"
                << "\ta pset:Preset ;\n"
                << "\tlv2:appliesTo <" << JucePlugin_LV2URI << "> ;\n"
                << "\trdfs:label \"" << preset.name << "\" ;\n"
                << "\tlv2:port";

            for (size_t i = 0; i < std::size (ports); ++i)
                ttl << (i == 0 ? " [\n" : " , [\n")
                    << "\t\tlv2:symbol \"" << ports[i].first << "\" ;\n"
                    << "\t\tpset:value " << ports[i].second << "\n"
                    << "\t]";

            ttl << " .\n";
        }

        return ttl;
    }

    constexpr const char* manifestSectionStart = "# Factory presets (vaskgrun-presets)";

    juce::String manifestWithPresets (const juce::String& manifest)
    {
        // The framework lists the plug-in's one program as a preset without a
        // name; the factory presets take its place. An earlier run's section
        // is replaced.
        auto text = manifest.upToFirstOccurrenceOf (manifestSectionStart, false, false).toStdString();
        const std::regex programPreset ("<" + std::string (JucePlugin_LV2URI) + ":preset[0-9]+>\n(\t[^\n]*\n)*?\t[^\n]* \\.\n\n?");
        text = std::regex_replace (text, programPreset, "");

        juce::String result (text);
        result = result.trimEnd() + "\n\n" + manifestSectionStart + "\n";

        for (const auto& preset : FactoryPresets::all)
            result << "\n<" << presetUri (preset) << ">\n"
                   << "\ta pset:Preset ;\n"
                   << "\tlv2:appliesTo <" << JucePlugin_LV2URI << "> ;\n"
                   << "\trdfs:label \"" << preset.name << "\" ;\n"
                   << "\trdfs:seeAlso <presets.ttl> .\n";

        return result;
    }

    bool write (const juce::File& file, const void* data, size_t size)
    {
        if (! file.replaceWithData (data, size))
        {
            std::cerr << "vaskgrun-presets: cannot write " << file.getFullPathName() << "\n";
            return false;
        }

        return true;
    }

    bool write (const juce::File& file, const juce::String& text)
    {
        return write (file, text.toRawUTF8(), text.getNumBytesAsUTF8());
    }
} // namespace

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::cerr << "usage: vaskgrun-presets LV2_BUNDLE VST3_PRESET_FOLDER\n";
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juceInitialiser;

    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const auto bundle = cwd.getChildFile (argv[1]);
    const auto vst3Folder = cwd.getChildFile (argv[2]);
    const auto manifest = bundle.getChildFile ("manifest.ttl");

    if (! manifest.existsAsFile())
    {
        std::cerr << "vaskgrun-presets: no " << manifest.getFullPathName() << "\n";
        return 1;
    }

    // A fresh folder: a preset renamed or dropped from the table goes too.
    vst3Folder.deleteRecursively();

    if (! vst3Folder.createDirectory())
    {
        std::cerr << "vaskgrun-presets: cannot create " << vst3Folder.getFullPathName() << "\n";
        return 1;
    }

    auto written = write (bundle.getChildFile ("presets.ttl"), lv2Presets())
                   && write (manifest, manifestWithPresets (manifest.loadFileAsString()));

    for (const auto& preset : FactoryPresets::all)
    {
        const auto file = vstPresetFile (componentState (preset));
        written = written && write (vst3Folder.getChildFile (juce::String (preset.name) + ".vstpreset"), file.getData(), file.getSize());
    }

    return written ? 0 : 1;
}
