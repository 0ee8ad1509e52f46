// A small Windows VST3 host that loads the built "Vask Grun.vst3" module the
// way a DAW does (LoadLibrary, InitDll, GetPluginFactory, the interfaces of
// the VST3 SDK) and checks what a host sees of it. Cross-built with MinGW-w64
// and run under Wine by ctest.
//
//   vaskgrun_vst3_module_test "<path>/Vask Grun.vst3"
//
// Prints one line per check and exits with 1 if any failed.

#define INIT_CLASS_IID
#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>
#include <pluginterfaces/vst/ivstunits.h>
#include <pluginterfaces/vst/vsttypes.h>
#undef INIT_CLASS_IID

#include <windows.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace
{
    //==============================================================================
    int failures = 0;

    // Prints and flushes at once, so the lines already written survive if the plug-in crashes the
    // process later. A failure is counted and the run goes on; main turns the count into the exit
    // code.
    void expect (bool ok, const std::string& what)
    {
        std::printf ("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
        std::fflush (stdout);

        if (! ok)
            ++failures;
    }

    // Naming the first type at the call converts the actual value before the comparison:
    // expectEqual<std::string> (info.vendor, ...) compares characters, where two char arrays would
    // compare as addresses. The second type is deduced from the argument.
    template <typename Actual, typename Expected>
    void expectEqual (const Actual& actual, const Expected& expected, const std::string& what)
    {
        expect (actual == expected, what);
    }

    // Copies ASCII units and turns each other UTF-16 unit into '?', so a surrogate pair gives two
    // of them. That is enough here because the expected texts are plain ASCII, and an unexpected
    // character still makes the comparison fail. The text must be zero-terminated.
    std::string toUtf8 (const char16* text)
    {
        std::string result;

        for (; *text != 0; ++text)
            result += *text < 0x80 ? (char) *text : '?';

        return result;
    }

    // The first byte is written without a leading space, the others with one, so the bytes 1 and
    // 239 give "01 EF".
    std::string hex (const unsigned char* bytes, size_t size)
    {
        std::string result;
        // Room for a space, two hex digits and the terminator, the longest piece written per byte.
        char digits[4];

        for (size_t i = 0; i < size; ++i)
        {
            std::snprintf (digits, sizeof (digits), i == 0 ? "%02X" : " %02X", bytes[i]);
            result += digits;
        }

        return result;
    }

    // True when every byte after the text's terminator is zero.
    template <size_t size>
    bool isZeroAfterText (const char8 (&text)[size])
    {
        // strnlen stops at the array's end, so a field with no terminator gives length == size,
        // and the min below makes the tested range empty. With nine characters in a 64-byte field,
        // bytes 10 to 63 are tested.
        const auto length = strnlen (text, size);
        return std::all_of (text + std::min (length + 1, size), text + size, [] (char8 c)
                            { return c == 0; });
    }

    //==============================================================================
    // Objects the host hands to the plug-in live on the stack here, so their
    // reference counts are nominal.
    template <typename Interface>
    struct HostObject : public Interface
    {
        // Answers for the base interface and for the one interface being implemented. Other
        // identifiers get a null pointer with kNoInterface, so the caller can't be left with a
        // stale pointer.
        tresult PLUGIN_API queryInterface (const TUID iid, void** object) override
        {
            if (FUnknownPrivate::iidEqual (iid, FUnknown::iid) || FUnknownPrivate::iidEqual (iid, Interface::iid))
            {
                *object = this;
                return kResultOk;
            }

            *object = nullptr;
            return kNoInterface;
        }

        // The count never changes and nothing is deleted through it, so the object must outlive
        // whatever the plug-in does with its pointer. In main the host is declared before the
        // instance that keeps using it.
        uint32 PLUGIN_API addRef() override { return 1; }
        uint32 PLUGIN_API release() override { return 1; }
    };

    // The host context passed to both halves of the plug-in when they are initialised. It has a
    // name but makes no objects for them.
    struct TestHostApplication final : public HostObject<IHostApplication>
    {
        tresult PLUGIN_API getName (String128 name) override
        {
            const char text[] = "Vask Grun module test";
            // std::end of the array lies past the terminator, so the 21 characters and the closing
            // zero are copied, each widened to a UTF-16 unit. The 22 units fit the 128 of
            // String128.
            std::copy (std::begin (text), std::end (text), name);
            return kResultOk;
        }

        // Hosts create message and attribute objects here. This one declines, and clears the
        // pointer so that a caller who tests the pointer instead of the result also sees the
        // refusal.
        tresult PLUGIN_API createInstance (TUID, TUID, void** object) override
        {
            *object = nullptr;
            return kResultFalse;
        }
    };

    // A growable byte stream, as hosts use for the component's state.
    struct MemoryStream final : public HostObject<IBStream>
    {
        std::vector<unsigned char> bytes;
        // Shared by read, write, seek and tell. Whoever hands the same stream to a second reader
        // has to set it back to zero first, as loadState does.
        int64 position = 0;

        // A short read is not an error: with 10 bytes stored and the position at 8, a request for
        // 4 copies 2, reports 2 and returns kResultOk. The caller learns of the end from
        // numBytesRead.
        tresult PLUGIN_API read (void* buffer, int32 numBytes, int32* numBytesRead) override
        {
            // A seek may leave the position past the end; the difference is then negative and the
            // clamp turns it into zero bytes available.
            const auto available = std::max<int64> (0, (int64) bytes.size() - position);
            const auto count = (int32) std::min<int64> (std::max (numBytes, 0), available);
            std::memcpy (buffer, bytes.data() + position, (size_t) count);
            position += count;

            if (numBytesRead != nullptr)
                *numBytesRead = count;

            return kResultOk;
        }

        // Overwrites from the current position and grows the vector just when the write passes its
        // end. With 10 bytes stored, writing 4 at position 8 replaces two bytes and extends the
        // stream to 12.
        tresult PLUGIN_API write (void* buffer, int32 numBytes, int32* numBytesWritten) override
        {
            if (numBytes < 0)
                return kInvalidArgument;

            if ((size_t) (position + numBytes) > bytes.size())
                bytes.resize ((size_t) (position + numBytes));

            std::memcpy (bytes.data() + position, buffer, (size_t) numBytes);
            position += numBytes;

            if (numBytesWritten != nullptr)
                *numBytesWritten = numBytes;

            return kResultOk;
        }

        tresult PLUGIN_API seek (int64 offset, int32 mode, int64* result) override
        {
            // A mode other than set or current counts from the end, so an offset of 0 there lands
            // just past the last byte.
            const int64 base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? position
                                                                           : (int64) bytes.size();

            // Checked before the position is assigned, so a refused seek leaves the stream where
            // it was. A target past the end is accepted.
            if (base + offset < 0)
                return kInvalidArgument;

            position = base + offset;

            if (result != nullptr)
                *result = position;

            return kResultOk;
        }

        tresult PLUGIN_API tell (int64* result) override
        {
            if (result == nullptr)
                return kInvalidArgument;

            *result = position;
            return kResultOk;
        }
    };

    // One parameter value at the start of a block.
    struct ValueQueue final : public HostObject<IParamValueQueue>
    {
        ParamID id = 0;
        ParamValue value = 0;

        ParamID PLUGIN_API getParameterId() override { return id; }
        // There is one point per queue, so the plug-in takes the value as set from the first
        // sample of the block and has nothing to ramp towards.
        int32 PLUGIN_API getPointCount() override { return 1; }

        tresult PLUGIN_API getPoint (int32 index, int32& sampleOffset, ParamValue& pointValue) override
        {
            if (index != 0)
                return kInvalidArgument;

            sampleOffset = 0;
            pointValue = value;
            return kResultOk;
        }

        // The queue carries values from the host to the plug-in, so additions by the plug-in are
        // refused.
        tresult PLUGIN_API addPoint (int32, ParamValue, int32&) override { return kResultFalse; }
    };

    // The parameter changes for one block. The queues sit in a fixed array, so the pointers given
    // out by getParameterData stay valid for as long as this object lives.
    struct ParameterChanges final : public HostObject<IParameterChanges>
    {
        std::array<ValueQueue, 8> queues;
        // The number of queues in use; entries from this index on are unset and are not shown to
        // the plug-in.
        int32 count = 0;

        // Appends a queue without looking for an earlier one with the same identifier. There is
        // room for eight calls per object; the largest use, in checkState, makes six.
        void set (ParamID id, ParamValue value)
        {
            queues[(size_t) count].id = id;
            queues[(size_t) count].value = value;
            ++count;
        }

        int32 PLUGIN_API getParameterCount() override { return count; }

        IParamValueQueue* PLUGIN_API getParameterData (int32 index) override
        {
            return index >= 0 && index < count ? &queues[(size_t) index] : nullptr;
        }

        IParamValueQueue* PLUGIN_API addParameterData (const ParamID&, int32&) override { return nullptr; }
    };

    //==============================================================================
    // What the module must show a Windows host.
    constexpr ParamID onOffId = 75360016, sustainId = 1013575171, toneId = 2580850,
                      levelId = 72328036, modeId = 2372003, bypassId = 1652125811;

    // One row of the table that the controller's answers are compared with.
    struct ExpectedParameter
    {
        ParamID id;
        const char* title;
        const char* units;
        // Counts the steps between positions, not the positions: 0 is continuous, 1 a two-way
        // switch, 2 a switch with three positions.
        int32 stepCount;
        // Normalised to 0..1, as the VST3 interfaces pass it, not in the parameter's own units.
        double defaultValue;
    };

    // The order matters: row i is compared with the controller's parameter i, and parameterValues
    // returns its values in this order, which checkState relies on when it matches them to
    // identifiers.
    const ExpectedParameter expectedParameters[] = {
        { onOffId, "On/Off", "", 1, 1.0 },
        { sustainId, "Sustain", "", 0, 0.5 },
        { toneId, "Tone", "", 0, 0.5 },
        { levelId, "Output level", "dB", 0, 0.5 },
        { modeId, "Mode", "", 2, 0.0 }, // a switch with three positions
        { bypassId, "Bypass", "", 1, 0.0 },
    };

    // One row per factory class, in the order of the factory's class index.
    struct ExpectedClass
    {
        const char* category;
        unsigned char cid[16];
    };

    // Class identifiers in the SDK's COM byte order, as Windows hosts store them.
    const ExpectedClass expectedClasses[] = {
        { "Audio Module Class", { 0x01, 0xEF, 0xCD, 0xAB, 0x82, 0x91, 0xEB, 0xFA, 0x47, 0x72, 0x6E, 0x76, 0x4D, 0x31, 0x38, 0x32 } },
        { "Component Controller Class", { 0x01, 0xEF, 0xCD, 0xAB, 0x34, 0x12, 0xCD, 0xAB, 0x47, 0x72, 0x6E, 0x76, 0x4D, 0x31, 0x38, 0x32 } },
    };

    // What JUCE 7.0.5's wrapper does: it offers these two classes, reports its
    // SDK as 3.7.2, and hands every GetPluginFactory call one shared factory,
    // counting a reference per call.
    constexpr const char* expectedSdkVersion = "VST 3.7.2";
    // Selects which reference counts main expects. When false, both calls share one object, so the
    // second pointer's release leaves 1; when true, it would leave 0.
    constexpr bool eachCallMakesANewFactory = false;

    // Names for the two rows used outside the table. Instance creates its two objects from them,
    // so swapping the rows would swap which class is asked for which interface.
    const auto& componentCid = expectedClasses[0].cid;
    const auto& controllerCid = expectedClasses[1].cid;

    using FactoryFunction = IPluginFactory*(PLUGIN_API*) ();
    using EntryFunction = bool (PLUGIN_API*)();

    //==============================================================================
    void checkImageHeaders (HMODULE module)
    {
        // A loaded module's handle is the address its image is mapped at, so the relative
        // addresses in the headers can be added to it directly, without going through the section
        // table as in a file on disk.
        const auto* base = reinterpret_cast<const unsigned char*> (module);
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*> (base);
        const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*> (base + dos->e_lfanew);
        expectEqual<int> (nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64, "the module is x86-64 code");

        const auto& exportEntry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
        const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*> (base + exportEntry.VirtualAddress);
        // An array of relative addresses, one for each exported name, which need the module's base
        // added in turn.
        const auto* nameOffsets = reinterpret_cast<const DWORD*> (base + exports->AddressOfNames);

        // A set, so the comparison below does not depend on the order in which the linker wrote
        // the names.
        std::set<std::string> exportNames;

        for (DWORD i = 0; i < exports->NumberOfNames; ++i)
            exportNames.insert (reinterpret_cast<const char*> (base + nameOffsets[i]));

        // This count covers the address table, where functions exported by ordinal alone also
        // appear. Checked together with the three names, it shows that nothing is exported without
        // a name.
        expectEqual<DWORD> (exports->NumberOfFunctions, 3, "the module exports three functions");
        expect (exportNames == std::set<std::string> { "ExitDll", "GetPluginFactory", "InitDll" },
                "they are GetPluginFactory, InitDll and ExitDll");
        expectEqual<std::string> (reinterpret_cast<const char*> (base + exports->Name), "Vask Grun.vst3", "the export directory names the module \"Vask Grun.vst3\"");

        // Each imported DLL is looked up in this folder. A runtime DLL of the compiler that had
        // been linked dynamically would be missing there, and the module would then need it
        // shipped alongside.
        wchar_t systemFolder[MAX_PATH];
        GetSystemDirectoryW (systemFolder, MAX_PATH);

        const auto& importEntry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];

        // The import table has no length of its own; a zeroed descriptor ends it, which the test
        // on Name detects.
        for (const auto* import = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*> (base + importEntry.VirtualAddress);
             import->Name != 0;
             ++import)
        {
            const std::string dllName = reinterpret_cast<const char*> (base + import->Name);
            // Widening byte by byte is enough for DLL names in ASCII.
            const std::wstring path = std::wstring (systemFolder) + L"\\" + std::wstring (dllName.begin(), dllName.end());
            // Asks just for the file's attributes, so the DLL is tested for being there without
            // being loaded.
            expect (GetFileAttributesW (path.c_str()) != INVALID_FILE_ATTRIBUTES,
                    "imports " + dllName + ", a system DLL");
        }
    }

    void checkVersionResource (HMODULE module, const std::wstring& modulePath)
    {
        DWORD ignored = 0;
        // The size is 0 when the file has no version resource. The vector is then empty, the check
        // below fails without reading, and the function returns before any query.
        std::vector<unsigned char> info (GetFileVersionInfoSizeW (modulePath.c_str(), &ignored));
        expect (! info.empty() && GetFileVersionInfoW (modulePath.c_str(), 0, (DWORD) info.size(), info.data()),
                "the module has a version resource");

        if (info.empty())
            return;

        // VerQueryValueW points this into the info buffer, as it does the other results below.
        // Nothing has to be freed, but the pointers are good just while info lives.
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT size = 0;
        // The version is packed into 16-bit halves: 1.2.3 would be 0x00010002 in the upper word
        // pair and 0x00030000 in the lower, whose low half is the fourth number, 0.
        expect (VerQueryValueW (info.data(), L"\\", (void**) &fixed, &size) && fixed != nullptr
                    && fixed->dwFileVersionMS == (DWORD) ((VASKGRUN_VERSION_MAJOR << 16) | VASKGRUN_VERSION_MINOR)
                    && fixed->dwFileVersionLS == (DWORD) (VASKGRUN_VERSION_PATCH << 16),
                std::string ("its fixed file version is ") + VASKGRUN_VERSION + ".0");

        // A list of pairs of 16-bit numbers, language then code page. The size test makes sure
        // that at least one whole pair of 4 bytes is present before it is read.
        WORD* translation = nullptr;
        expect (VerQueryValueW (info.data(), L"\\VarFileInfo\\Translation", (void**) &translation, &size)
                    && size >= 4 && translation[0] == 0x0409 && translation[1] == 1252,
                "its language is US English, code page 1252");

        // Putting L"" in front of the version macro joins two literals into one wide one, so the
        // same macro serves the narrow and the wide comparisons.
        const std::pair<const wchar_t*, const wchar_t*> strings[] = {
            { L"CompanyName", L"morvelda3" },
            { L"FileDescription", L"Vask Grun" },
            { L"FileVersion", L"" VASKGRUN_VERSION },
            { L"ProductName", L"Vask Grun" },
            { L"ProductVersion", L"" VASKGRUN_VERSION },
        };

        for (const auto& [key, expected] : strings)
        {
            // The block name is the language and code page in hex: 0x0409 for US English and 1252,
            // which is 0x04E4. It has to agree with the translation pair checked above, since that
            // pair is how readers find the block.
            const auto query = std::wstring (L"\\StringFileInfo\\040904E4\\") + key;
            // Fresh for each key, so a key that is missing leaves null here and can't pass with
            // the previous key's text.
            wchar_t* value = nullptr;
            const bool found = VerQueryValueW (info.data(), query.c_str(), (void**) &value, &size) && value != nullptr;
            expect (found && std::wstring (value) == expected,
                    "version " + std::string (key, key + wcslen (key)) + " is \"" + std::string (expected, expected + wcslen (expected)) + "\"");
        }

        // Type 24 is RT_MANIFEST, and 2 is the identifier under which a DLL's manifest is kept; a
        // program's uses 1.
        const auto manifest = FindResourceW (module, MAKEINTRESOURCEW (2), MAKEINTRESOURCEW (24));
        std::string manifestText;

        if (manifest != nullptr)
        {
            const auto* data = static_cast<const char*> (LockResource (LoadResource (module, manifest)));
            // Resource data carries no promise of a terminator, so the length comes from
            // SizeofResource.
            manifestText.assign (data, SizeofResource (module, manifest));
        }

        // Without a manifest the text is empty and this check fails. The search is for the exact
        // spelling, including the single quotes.
        expect (manifestText.find ("requestedExecutionLevel level='asInvoker'") != std::string::npos,
                "its manifest requests the asInvoker execution level");
    }

    //==============================================================================
    void checkFactory (IPluginFactory* factory)
    {
        PFactoryInfo info;
        // Filled with a non-zero pattern so that the zero-padding check further down can tell
        // fields the factory cleared from bytes it never touched. A zeroed structure would pass
        // either way.
        std::memset (&info, 0xAB, sizeof (info));
        expectEqual (factory->getFactoryInfo (&info), kResultOk, "the factory gives its information");
        expectEqual<std::string> (info.vendor, "morvelda3", "factory vendor is \"morvelda3\"");
        expectEqual<std::string> (info.url, "", "factory URL is empty");
        expectEqual<std::string> (info.email, "", "factory e-mail is empty");
        expectEqual<int32> (info.flags, PFactoryInfo::kUnicode, "factory flags are 16 (Unicode)");
        // Reading stops at the terminator, so leftovers behind it would go unseen by the string
        // comparisons above; here the padding itself is checked.
        expect (isZeroAfterText (info.vendor) && isZeroAfterText (info.url) && isZeroAfterText (info.email),
                "the rest of the factory's text fields is zero");
        expectEqual (factory->getFactoryInfo (nullptr), kInvalidArgument, "no factory information into a null pointer");

        const auto classCount = factory->countClasses();
        expectEqual<int32> (classCount, 2, "the factory offers two classes");

        IPluginFactory2* factory2 = nullptr;
        IPluginFactory3* factory3 = nullptr;
        // A successful query adds a reference to the factory for each pointer. Both are released
        // at the end of this function, because main goes on to check the factory's exact count.
        expectEqual (factory->queryInterface (IPluginFactory2::iid, (void**) &factory2), kResultOk, "the factory speaks IPluginFactory2");
        expectEqual (factory->queryInterface (IPluginFactory3::iid, (void**) &factory3), kResultOk, "the factory speaks IPluginFactory3");

        if (factory2 == nullptr || factory3 == nullptr)
            return;

        // Limited to the table's two rows, so a factory with more classes fails the count check
        // above but does not index past expectedClasses.
        for (int32 index = 0; index < std::min<int32> (classCount, 2); ++index)
        {
            const auto& expected = expectedClasses[index];
            const auto prefix = "class " + std::to_string (index) + ": ";

            PClassInfo plain {};
            expectEqual (factory->getClassInfo (index, &plain), kResultOk, prefix + "plain information");
            // Identifiers are 16 raw bytes, not text, so they are compared by length; a string
            // comparison would stop at a zero byte. The actual bytes are put in the message, which
            // shows them when the check fails.
            expect (std::memcmp (plain.cid, expected.cid, 16) == 0, prefix + "identifier " + hex (reinterpret_cast<const unsigned char*> (plain.cid), 16));
            expectEqual<std::string> (plain.category, expected.category, prefix + "category \"" + expected.category + "\"");
            expectEqual<std::string> (plain.name, "Vask Grun", prefix + "name \"Vask Grun\"");
            expectEqual<int32> (plain.cardinality, PClassInfo::kManyInstances, prefix + "many instances");

            PClassInfo2 extended {};
            expectEqual (factory2->getClassInfo2 (index, &extended), kResultOk, prefix + "extended information");
            // Building a std::string on one side of each comparison makes it compare text and not
            // the addresses of the arrays.
            expect (std::memcmp (extended.cid, expected.cid, 16) == 0 && extended.category == std::string (expected.category)
                        && extended.name == std::string ("Vask Grun"),
                    prefix + "extended identifier, category and name agree");
            expectEqual<std::string> (extended.subCategories, "Fx", prefix + "sub-category \"Fx\"");
            expectEqual<uint32> (extended.classFlags, 0, prefix + "class flags 0");
            expectEqual<std::string> (extended.vendor, "morvelda3", prefix + "vendor \"morvelda3\"");
            expectEqual<std::string> (extended.version, VASKGRUN_VERSION, prefix + "version \"" VASKGRUN_VERSION "\"");
            expectEqual<std::string> (extended.sdkVersion, expectedSdkVersion, prefix + "SDK version \"" + expectedSdkVersion + "\"");

            PClassInfoW unicode {};
            expectEqual (factory3->getClassInfoUnicode (index, &unicode), kResultOk, prefix + "Unicode information");
            // In this structure the identifier, category and sub-categories are still 8-bit, while
            // the name, vendor and versions are UTF-16 and go through toUtf8 first.
            expect (std::memcmp (unicode.cid, expected.cid, 16) == 0 && unicode.category == std::string (expected.category)
                        && toUtf8 (unicode.name) == "Vask Grun" && toUtf8 (unicode.vendor) == "morvelda3"
                        && toUtf8 (unicode.version) == VASKGRUN_VERSION && toUtf8 (unicode.sdkVersion) == expectedSdkVersion
                        && unicode.subCategories == std::string ("Fx") && unicode.classFlags == 0,
                    prefix + "Unicode information carries the same texts");
        }

        // A host that asks past the table gets a clear answer, not a read past its end.
        PClassInfo plain {};
        PClassInfo2 extended {};
        PClassInfoW unicode {};

        // With two classes these are 2, 1002 and -1: the first index past the end, one far past
        // it, and one that a check of the upper bound alone would let through.
        for (const auto index : { classCount, classCount + 1000, (int32) -1 })
        {
            expect (factory->getClassInfo (index, &plain) == kInvalidArgument
                        && factory2->getClassInfo2 (index, &extended) == kInvalidArgument
                        && factory3->getClassInfoUnicode (index, &unicode) == kInvalidArgument,
                    "no class information for index " + std::to_string (index));
        }

        expectEqual (factory->getClassInfo (0, nullptr), kInvalidArgument, "no class information into a null pointer");

        // Gives back the two references taken by queryInterface, so the counts in main come out.
        factory2->release();
        factory3->release();
    }

    //==============================================================================
    // A component and its edit controller, created, initialised and connected
    // the way hosts do it.
    struct Instance
    {
        // Each of the five pointers holds a reference of its own, taken in create and given back
        // in destroy. There is no destructor, so whoever creates an instance has to call destroy.
        IComponent* component = nullptr;
        IAudioProcessor* processor = nullptr;
        IEditController* controller = nullptr;
        IConnectionPoint* componentConnection = nullptr;
        IConnectionPoint* controllerConnection = nullptr;

        // Works in stages: create both objects, ask them for their further interfaces, initialise
        // both, then connect each to the other. The final chain stops at the first call that
        // fails, so nothing is connected unless both sides are initialised.
        bool create (IPluginFactory* factory, FUnknown* hostContext)
        {
            // The interface takes the class identifier as a character pointer, though it points at
            // 16 raw bytes; hence the cast.
            factory->createInstance (reinterpret_cast<FIDString> (componentCid), IComponent::iid, (void**) &component);
            factory->createInstance (reinterpret_cast<FIDString> (controllerCid), IEditController::iid, (void**) &controller);

            if (component == nullptr || controller == nullptr)
                return false;

            // The audio processor is a further interface of the component, not an object of its
            // own, so it is queried and not created.
            component->queryInterface (IAudioProcessor::iid, (void**) &processor);
            component->queryInterface (IConnectionPoint::iid, (void**) &componentConnection);
            controller->queryInterface (IConnectionPoint::iid, (void**) &controllerConnection);

            if (processor == nullptr || componentConnection == nullptr || controllerConnection == nullptr)
                return false;

            return component->initialize (hostContext) == kResultOk
                   && controller->initialize (hostContext) == kResultOk
                   && componentConnection->connect (controllerConnection) == kResultOk
                   && controllerConnection->connect (componentConnection) == kResultOk;
        }

        // Releases everything and returns the components' last reference counts.
        std::pair<uint32, uint32> destroy()
        {
            // Undoes create in reverse: disconnect both ways, terminate the controller and then
            // the component, and give up the references last. The pointers must all be set, so
            // this belongs after a successful create.
            componentConnection->disconnect (controllerConnection);
            controllerConnection->disconnect (componentConnection);
            controller->terminate();
            component->terminate();
            componentConnection->release();
            controllerConnection->release();
            processor->release();
            // These come after the other three releases, so that each returns the object's final
            // count; 0 means no reference was left behind. Braces evaluate from left to right, so
            // the controller goes first.
            return { controller->release(), component->release() };
        }

        // Asks the component alone, as that is the side whose state a host stores. The bytes are
        // returned as a copy and outlive the stream.
        std::vector<unsigned char> saveState()
        {
            MemoryStream stream;
            component->getState (&stream);
            return stream.bytes;
        }

        // Gives the same bytes to both halves, as a host does when it opens a project. The results
        // are not looked at, because checkState also passes damaged data, which may be refused; it
        // judges by the parameter values afterwards.
        void loadState (const std::vector<unsigned char>& bytes)
        {
            MemoryStream stream;
            stream.bytes = bytes;
            component->setState (&stream);
            // The component has read the stream forward; without this rewind the controller would
            // start wherever that reading stopped.
            stream.position = 0;
            controller->setComponentState (&stream);
        }

        // Read from the controller, so after loadState this shows what a host's own display of the
        // parameters would show, in the order of expectedParameters.
        std::vector<double> parameterValues()
        {
            std::vector<double> values;

            for (const auto& parameter : expectedParameters)
                values.push_back (controller->getParamNormalized (parameter.id));

            return values;
        }
    };

    //==============================================================================
    void checkBusesAndFormats (Instance& instance)
    {
        auto* component = instance.component;
        auto* processor = instance.processor;

        expectEqual<int32> (component->getBusCount (kAudio, kInput), 1, "one audio input bus");
        expectEqual<int32> (component->getBusCount (kAudio, kOutput), 1, "one audio output bus");
        // Counts can't cancel out, so a sum of 0 means there is neither an event input nor an
        // event output.
        expectEqual<int32> (component->getBusCount (kEvent, kInput) + component->getBusCount (kEvent, kOutput), 0, "no event (MIDI) buses");

        // Starts as an empty arrangement, so a call that fails without writing can't look like
        // stereo on the input check.
        SpeakerArrangement arrangement = 0;
        processor->getBusArrangement (kInput, 0, arrangement);
        expectEqual<SpeakerArrangement> (arrangement, SpeakerArr::kStereo, "the input defaults to stereo");
        processor->getBusArrangement (kOutput, 0, arrangement);
        expectEqual<SpeakerArrangement> (arrangement, SpeakerArr::kStereo, "the output defaults to stereo");

        // A pair of input and output arrangements and whether the plug-in should take it.
        struct LayoutCase
        {
            SpeakerArrangement in, out;
            bool accepted;
            const char* name;
        };

        const LayoutCase layouts[] = {
            { SpeakerArr::kMono, SpeakerArr::kMono, true, "mono in, mono out" },
            { SpeakerArr::kStereo, SpeakerArr::kStereo, true, "stereo in, stereo out" },
            { SpeakerArr::kMono, SpeakerArr::kStereo, true, "mono in, stereo out" },
            { SpeakerArr::kStereo, SpeakerArr::kMono, true, "stereo in, mono out" },
            { SpeakerArr::k51, SpeakerArr::k51, false, "5.1 in, 5.1 out" },
        };

        // Copied and not referenced, because setBusArrangements takes pointers to non-const
        // arrangements and the table is const.
        for (auto layout : layouts)
        {
            const bool accepted = processor->setBusArrangements (&layout.in, 1, &layout.out, 1) == kResultTrue;
            expect (accepted == layout.accepted, std::string (layout.name) + (layout.accepted ? " is accepted" : " is refused"));
        }

        expectEqual (processor->canProcessSampleSize (kSample32), kResultTrue, "32-bit float processing");
        expect (processor->canProcessSampleSize (kSample64) != kResultTrue, "no double-precision processing");
        // Asked before any setupProcessing or setActive on this instance. Once processing has
        // started, checkProcessing expects a figure above zero, so this check has to run before
        // it.
        expectEqual<uint32> (processor->getLatencySamples(), 0, "no latency");
        expectEqual<uint32> (processor->getTailSamples(), kNoTail, "no tail");

        TUID controllerClass {};
        component->getControllerClassId (controllerClass);
        expect (std::memcmp (controllerClass, controllerCid, 16) == 0, "the component names its controller class");
    }

    void checkParameters (IEditController* controller)
    {
        const auto count = controller->getParameterCount();
        expectEqual<int32> (count, 6, "six parameters: the five controls and the wrapper's Bypass");

        // Limited to the table's six rows; a different count has already failed above and must not
        // lead to reading past the table.
        for (int32 index = 0; index < std::min<int32> (count, 6); ++index)
        {
            const auto& expected = expectedParameters[index];
            ParameterInfo info {};
            controller->getParameterInfo (index, info);

            const auto prefix = "parameter " + std::to_string (index) + " (" + expected.title + "): ";
            expectEqual<ParamID> (info.id, expected.id, prefix + "number " + std::to_string (expected.id));
            expectEqual<std::string> (toUtf8 (info.title), expected.title, prefix + "title");
            expectEqual<std::string> (toUtf8 (info.units), expected.units, prefix + "units \"" + expected.units + "\"");
            expectEqual<int32> (info.stepCount, expected.stepCount, prefix + "step count " + std::to_string (expected.stepCount));
            expect (std::abs (info.defaultNormalizedValue - expected.defaultValue) < 1.0e-6, prefix + "default");
            expect ((info.flags & ParameterInfo::kCanAutomate) != 0, prefix + "automatable");
            // Compares both ways: the flag must be set on the Bypass parameter and clear on the
            // other five, so a second parameter marked as bypass fails too.
            expectEqual<bool> ((info.flags & ParameterInfo::kIsBypass) != 0, expected.id == bypassId, prefix + (expected.id == bypassId ? "is the host bypass" : "is not a bypass"));
            expectEqual<bool> ((info.flags & ParameterInfo::kIsList) != 0, expected.id == modeId, prefix + (expected.id == modeId ? "is a list of named positions" : "is not a list"));
        }

        bool anyProgramChange = false;

        // Runs over the controller's full count, not just the six known rows, so an extra
        // parameter that changes programs is caught as well.
        for (int32 index = 0; index < count; ++index)
        {
            ParameterInfo info {};
            controller->getParameterInfo (index, info);
            anyProgramChange = anyProgramChange || (info.flags & ParameterInfo::kIsProgramChange) != 0;
        }

        expect (! anyProgramChange, "no parameter changes programs");
    }

    // The one program has no name and nothing to select it: hosts see no
    // program list, from the component or from the controller.
    void checkPrograms (Instance& instance)
    {
        // A host may ask either half for unit information, so both go through the same checks by
        // way of their common base interface.
        const std::pair<FUnknown*, const char*> sides[] = { { instance.component, "component" },
                                                            { instance.controller, "controller" } };

        for (const auto& [side, name] : sides)
        {
            const auto prefix = std::string ("programs (") + name + "): ";
            IUnitInfo* units = nullptr;
            expect (side->queryInterface (IUnitInfo::iid, (void**) &units) == kResultOk && units != nullptr, prefix + "unit information");

            if (units == nullptr)
                continue;

            expectEqual<int32> (units->getProgramListCount(), 0, prefix + "no program list");

            UnitInfo root {};
            // Unit 0 has to exist even without programs, since the root unit is what parameters
            // belong to. What must be absent is its link to a program list.
            expect (units->getUnitInfo (0, root) == kResultTrue && root.id == kRootUnitId && root.programListId == kNoProgramListId,
                    prefix + "the root unit links to no program list");

            // JUCE's wrapper numbers its list 'prst'.
            constexpr ProgramListID wrapperListId = 0x70727374;
            ProgramListInfo list {};
            String128 programName {};
            // A count of zero might still hide a list that answers when asked directly, so both
            // calls are made anyway: by index, and by the identifier the wrapper would use.
            expect (units->getProgramListInfo (0, list) != kResultTrue
                        && units->getProgramName (wrapperListId, 0, programName) != kResultTrue,
                    prefix + "asked for a list or a program name anyway, it has none");

            units->release();
        }
    }

    //==============================================================================
    constexpr int blockSize = 256;

    // A test signal and the buffers it passes through. Because each sample of the tone can be
    // worked out again from its position, the expected output of a delayed signal needs no stored
    // history.
    struct Audio
    {
        std::vector<std::vector<float>> input, output;
        // The number of samples generated so far. After nextBlock it is the start of the next
        // block, so the current block began at phase - blockSize.
        int64 phase = 0;

        explicit Audio (int numChannels)
            : input ((size_t) numChannels, std::vector<float> (blockSize)), output ((size_t) numChannels, std::vector<float> (blockSize))
        {
        }

        // A 220 Hz tone, a little different per channel; silence before it starts.
        static float tone (size_t channel, int64 n)
        {
            // The first channel peaks at 0.3 and the second at 0.2, so swapped or duplicated
            // channels don't match. Negative positions are silence, which is what a delayed output
            // holds before the tone has reached it.
            return n < 0 ? 0.0f : (0.3f - 0.1f * (float) channel) * (float) std::sin (2.0 * 3.14159265358979 * 220.0 * (double) n / 48000.0);
        }

        // Advances by a full block whatever number of samples processBlock then asks the plug-in
        // to handle, and keeps the tone continuous from block to block.
        void nextBlock()
        {
            for (size_t channel = 0; channel < input.size(); ++channel)
                for (int i = 0; i < blockSize; ++i)
                    input[channel][(size_t) i] = tone (channel, phase + i);

            phase += blockSize;
        }

        // The output is the input as it came, `latency` samples late.
        bool outputIsInputDelayedBy (int64 latency) const
        {
            // Compared exactly, with no tolerance: the expected value comes from the same formula
            // at the same position, and an unchanged sound keeps its bits. After three blocks
            // phase is 768; for a latency of 4 the first output sample must be tone (channel,
            // 508).
            for (size_t channel = 0; channel < output.size(); ++channel)
                for (int i = 0; i < blockSize; ++i)
                    if (output[channel][(size_t) i] != tone (channel, phase - blockSize + i - latency))
                        return false;

            return true;
        }

        bool outputIsFinite() const
        {
            for (const auto& channel : output)
                for (auto sample : channel)
                    if (! std::isfinite (sample))
                        return false;

            return true;
        }

        float outputPeak() const
        {
            float peak = 0.0f;

            for (const auto& channel : output)
                for (auto sample : channel)
                    peak = std::max (peak, std::abs (sample));

            return peak;
        }

        // Compares samples at the same index, without shifting for latency. An untouched but late
        // signal is what outputIsInputDelayedBy is for.
        float largestDifference() const
        {
            float largest = 0.0f;

            for (size_t channel = 0; channel < input.size(); ++channel)
                for (size_t i = 0; i < input[channel].size(); ++i)
                    largest = std::max (largest, std::abs (output[channel][i] - input[channel][i]));

            return largest;
        }
    };

    // Generates the next input block and runs it through the plug-in, with null for changes when
    // no parameter moves. Passing numSamples as 0 still fills valid buffers, so just the length
    // given to the plug-in differs.
    tresult processBlock (IAudioProcessor* processor, Audio& audio, ParameterChanges* changes, int numSamples = blockSize)
    {
        audio.nextBlock();

        std::vector<float*> inputs, outputs;

        for (size_t channel = 0; channel < audio.input.size(); ++channel)
        {
            // The pointers lead into the vectors of audio, whose sizes are fixed at construction,
            // so they hold for the whole call.
            inputs.push_back (audio.input[channel].data());
            outputs.push_back (audio.output[channel].data());
        }

        AudioBusBuffers inputBus {}, outputBus {};
        // Input and output get the same number of channels, which matches startProcessing, where
        // one arrangement is used for both buses.
        inputBus.numChannels = outputBus.numChannels = (int32) inputs.size();
        inputBus.channelBuffers32 = inputs.data();
        outputBus.channelBuffers32 = outputs.data();

        ProcessData data {};
        data.processMode = kRealtime;
        data.symbolicSampleSize = kSample32;
        data.numSamples = numSamples;
        data.numInputs = data.numOutputs = 1;
        data.inputs = &inputBus;
        data.outputs = &outputBus;
        data.inputParameterChanges = changes;
        return processor->process (data);
    }

    // The order is the one VST3 asks for: arrangement, setup and bus activation while the
    // component is inactive, then setActive, then setProcessing. The maximum block size in the
    // setup is blockSize, which no later block exceeds.
    void startProcessing (Instance& instance, SpeakerArrangement arrangement)
    {
        instance.processor->setBusArrangements (&arrangement, 1, &arrangement, 1);
        ProcessSetup setup { kRealtime, kSample32, blockSize, 48000.0 };
        instance.processor->setupProcessing (setup);
        instance.component->activateBus (kAudio, kInput, 0, true);
        instance.component->activateBus (kAudio, kOutput, 0, true);
        instance.component->setActive (true);
        instance.processor->setProcessing (true);
    }

    // The reverse of starting. The component has to be inactive again before another arrangement
    // can be set.
    void stopProcessing (Instance& instance)
    {
        instance.processor->setProcessing (false);
        instance.component->setActive (false);
    }

    // Runs one instance through stereo and then mono. The parameter values carry over between the
    // rounds: each ends with the pedal on and Bypass off, which is the state the next round begins
    // from.
    void checkProcessing (Instance& instance)
    {
        for (const auto [arrangement, name] : { std::pair<SpeakerArrangement, const char*> { SpeakerArr::kStereo, "stereo" },
                                                std::pair<SpeakerArrangement, const char*> { SpeakerArr::kMono, "mono" } })
        {
            startProcessing (instance, arrangement);
            const std::string prefix = std::string (name) + ": ";
            Audio audio (arrangement == SpeakerArr::kStereo ? 2 : 1);

            // Collects the results of the 24 blocks, with the call written first in the condition
            // so that a failed block does not stop the later ones from running. The blocks make
            // 6144 samples, 0.128 s at 48 kHz, where the fade-in takes 4800.
            bool processed = true;

            // Past the output level's 0.1 s fade-in.
            for (int block = 0; block < 24; ++block)
                processed = processBlock (instance.processor, audio, nullptr) == kResultOk && processed;

            expect (processed && audio.outputIsFinite(), prefix + "blocks process to finite audio");
            expect (audio.largestDifference() > 0.05f && audio.outputPeak() > 0.05f, prefix + "the pedal changes the sound when on");

            // Off, the sound passes unchanged, as late as the reported latency.
            const auto latency = (int64) instance.processor->getLatencySamples();
            // Read while the component is active, since the figure was 0 before processing was set
            // up. The value is then used as the delay in the comparisons below.
            expect (latency > 0 && latency < blockSize, prefix + "the oversampling's latency is reported");

            // Switching crossfades over 10 ms (480 samples): it ends within the
            // second block after the switch.
            ParameterChanges footSwitchOff;
            footSwitchOff.set (onOffId, 0.0);
            processBlock (instance.processor, audio, &footSwitchOff);
            // Checked on the very block that carries the switch: were the pedal cut at its first
            // sample, this block would already equal the delayed input.
            expect (! audio.outputIsInputDelayedBy (latency), prefix + "the foot-switch fades the pedal out, not cuts it");
            processBlock (instance.processor, audio, nullptr);
            // Two blocks cover 512 samples, past the fade's 480, so the third after the switch is
            // the first that is wholly unchanged and it is the one compared.
            processBlock (instance.processor, audio, nullptr);
            expect (audio.outputIsInputDelayedBy (latency), prefix + "with the foot-switch off the sound passes unchanged");

            ParameterChanges hostBypass;
            // Both changes arrive in one block, with the pedal off until then. The sound was
            // already passing unchanged, so it has to stay so from the first sample, with no wait
            // for a fade.
            hostBypass.set (onOffId, 1.0);
            hostBypass.set (bypassId, 1.0);
            processBlock (instance.processor, audio, &hostBypass);
            expect (audio.outputIsInputDelayedBy (latency), prefix + "with the host's Bypass on the sound passes unchanged");

            ParameterChanges backOn;
            // Lifting Bypass is enough, because the block before also set On/Off back to 1.
            backOn.set (bypassId, 0.0);
            processBlock (instance.processor, audio, &backOn);
            processBlock (instance.processor, audio, nullptr);
            expect (audio.largestDifference() > 0.05f && audio.outputPeak() > 0.05f, prefix + "switched back on, the pedal works again");

            // Hosts may send an empty block to deliver parameters without audio, so this must
            // succeed. It comes last because it moves the test tone on by a block that the plug-in
            // never hears.
            expectEqual (processBlock (instance.processor, audio, nullptr, 0), kResultOk, prefix + "a block of no samples");

            stopProcessing (instance);
        }
    }

    //==============================================================================
    std::int64_t readInt64 (const unsigned char* bytes)
    {
        std::int64_t value = 0;
        std::memcpy (&value, bytes, 8); // little-endian, as on every Windows machine
        return value;
    }

    // Searches the half-open range from begin to end. A text that starts inside the range but runs
    // past its end does not count, so text in a neighbouring part can't satisfy the check.
    bool contains (const std::vector<unsigned char>& bytes, size_t begin, size_t end, const std::string& text)
    {
        return std::search (bytes.begin() + (std::ptrdiff_t) begin, bytes.begin() + (std::ptrdiff_t) end, text.begin(), text.end())
               != bytes.begin() + (std::ptrdiff_t) end;
    }

    // Reads the blob from its end: processor part, 8 reserved bytes, private part, its size in 8
    // bytes, then the 15-character marker. The fixed pieces add up to 31 bytes. With a processor
    // part of 100 and a private part of 40 the total is 171.
    void checkStateLayout (const std::vector<unsigned char>& blob)
    {
        const std::string marker = "JUCEPrivateData";
        const auto size = blob.size();
        // The length is tested first, so the comparison 15 bytes back from the end is not tried on
        // a blob that is too short.
        expect (size > 31 && std::equal (marker.begin(), marker.end(), blob.end() - 15), "the state ends with \"JUCEPrivateData\"");

        if (size <= 31)
            return;

        // The size field starts 23 bytes from the end: its own 8 and the marker's 15. In the
        // example of 171 bytes that is offset 148.
        const auto privateSize = readInt64 (blob.data() + size - 23);
        expect (privateSize > 0 && (size_t) privateSize + 31 <= size, "the private part's recorded size fits the blob");

        // Needed before the unsigned subtractions below, which would wrap round to huge offsets if
        // the recorded size did not fit.
        if (privateSize <= 0 || (size_t) privateSize + 31 > size)
            return;

        // For 171 bytes and a private part of 40 this gives 108, and the line below gives 100 for
        // the processor's part.
        const auto privateStart = size - 23 - (size_t) privateSize;
        const auto processorSize = privateStart - 8;
        expectEqual<std::int64_t> (readInt64 (blob.data() + processorSize), 0, "the 8 reserved bytes before it are zero");
        expect (contains (blob, privateStart, privateStart + (size_t) privateSize, marker)
                    && contains (blob, privateStart, privateStart + (size_t) privateSize, "Bypass"),
                "the private part is a \"JUCEPrivateData\" tree with \"Bypass\"");
        expect (processorSize > 0 && contains (blob, 0, processorSize, "VaskGrunState"),
                "the processor's part comes first and holds the pedal's settings");
    }

    // Follows a project being saved and reopened: one instance is set and saved, a second is
    // restored from its bytes and compared, and a third is given damaged bytes and must keep its
    // defaults.
    void checkState (IPluginFactory* factory, FUnknown* hostContext)
    {
        Instance original;
        expect (original.create (factory, hostContext), "state: a first instance is created");

        // Each value differs from the default in expectedParameters, so a restore that did nothing
        // could not pass for a working one.
        const std::pair<ParamID, double> settings[] = {
            { sustainId, 0.83 },
            { toneId, 0.2 },
            { levelId, 0.7 },
            { modeId, 1.0 },
            { onOffId, 0.0 },
            { bypassId, 1.0 },
        };

        // Settings arrive as a host sends automation: through the audio process.
        startProcessing (original, SpeakerArr::kStereo);
        ParameterChanges changes;

        for (const auto& [id, value] : settings)
            changes.set (id, value);

        Audio audio (2);
        // One block is enough to deliver all six changes; the audio itself is not looked at.
        processBlock (original.processor, audio, &changes);
        stopProcessing (original);

        const auto blob = original.saveState();
        checkStateLayout (blob);

        Instance restored;
        expect (restored.create (factory, hostContext), "state: a fresh instance is created");
        // Taken before loading, from an instance nobody has touched. It is the reference for the
        // damaged-state check further down.
        const auto defaults = restored.parameterValues();
        restored.loadState (blob);

        const auto values = restored.parameterValues();
        bool allRestored = true;

        for (size_t i = 0; i < values.size(); ++i)
        {
            // Values come back in the table's order while settings has its own, so they are
            // matched by identifier. All six identifiers appear in settings, so the search finds
            // an entry.
            const auto id = expectedParameters[i].id;
            const auto setting = std::find_if (std::begin (settings), std::end (settings), [id] (auto& s)
                                               { return s.first == id; });
            allRestored = allRestored && std::abs (values[i] - setting->second) < 1.0e-6;
        }

        expect (allRestored, "restoring the state brings back all five controls and the Bypass switch");
        // Goes further than the parameter values: the saved bytes must be equal, so anything else
        // kept in the state has to survive the round trip as well.
        expect (restored.saveState() == blob, "the restored instance saves the same state");

        // Hosts sometimes hand over damaged or foreign data: it must change nothing.
        Instance untouched;
        expect (untouched.create (factory, hostContext), "state: a third instance is created");

        // Nothing but an empty private part and the marker: the framework hands
        // the processor a negative size.
        std::vector<unsigned char> onlyTrailer (8, 0);
        // Together 23 bytes: a recorded private size of 0 and the marker. Taking away the 23, the
        // 0 and the 8 reserved bytes leaves -8 for the processor's part.
        onlyTrailer.insert (onlyTrailer.end(), { 'J', 'U', 'C', 'E', 'P', 'r', 'i', 'v', 'a', 't', 'e', 'D', 'a', 't', 'a' });

        // A recorded private size larger than the state would send a reader
        // far outside it.
        auto withPrivateSize = [&blob] (std::int64_t privateSize)
        {
            // Works on a copy and replaces just the 8-byte size field, so the marker stays valid
            // and the bytes still look like a genuine state.
            auto bytes = blob;
            std::memcpy (bytes.data() + bytes.size() - 23, &privateSize, 8);
            return bytes;
        };

        // The largest private size that fits is the blob's size less 31, so the case of size less
        // 30 is one byte too many and would leave -1 for the processor. The others are empty,
        // patterned, cut in half, or record a size equal to the blob's, enormous or negative.
        const std::vector<std::vector<unsigned char>> garbage = {
            {},
            std::vector<unsigned char> (64, 0xA5),
            std::vector<unsigned char> (blob.begin(), blob.begin() + (std::ptrdiff_t) blob.size() / 2),
            onlyTrailer,
            withPrivateSize ((std::int64_t) blob.size() - 30),
            withPrivateSize ((std::int64_t) blob.size()),
            withPrivateSize (0x7F7F7F7F7F7F7F7F),
            withPrivateSize (-1),
        };

        // All go into the same instance in turn, so one comparison at the end covers the lot.
        for (const auto& bytes : garbage)
            untouched.loadState (bytes);

        expect (untouched.parameterValues() == defaults, "empty, random, truncated, trailer-only or oversized state leaves every parameter as it was");

        // Destroyed at the end, after the last use of any of them, so three instances have been
        // alive side by side in one module.
        for (auto* instance : { &original, &restored, &untouched })
        {
            const auto counts = instance->destroy();
            expect (counts.first == 0 && counts.second == 0, "state: an instance is released to zero references");
        }
    }

    //==============================================================================
    void checkEditor (IEditController* controller)
    {
        // The view arrives with one reference that belongs to the caller, which is why the release
        // below is expected to return 0.
        auto* view = controller->createView (ViewType::kEditor);
        expect (view != nullptr, "the controller creates an editor view");

        if (view == nullptr)
            return;

        expectEqual (view->isPlatformTypeSupported (kPlatformTypeHWND), kResultTrue, "the editor view opens in a Windows window");

        ViewRect size;
        // Asked without attaching the view to a window, as a host does to make its own window the
        // right size beforehand.
        view->getSize (&size);
        expect (size.getWidth() == 180 && size.getHeight() == 320, "the editor is 180 by 320");
        expectEqual<uint32> (view->release(), 0, "the editor view is released to zero references");
    }

    //==============================================================================
    // The editor in a real Windows window (needs a display: ctest runs this
    // part under Xvfb). The window's pixels are saved as a BMP for a person
    // to look at, and checked for a painted picture.
    LRESULT CALLBACK hostWindowProcedure (HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        // The host window needs no behaviour of its own. The wide version matches the class, which
        // is registered with RegisterClassW.
        return DefWindowProcW (window, message, wParam, lParam);
    }

    // Keeps the thread's message queue moving for about the given time. The editor's painting and
    // timers are driven by messages on this thread, so a plain sleep would leave its window blank.
    void pumpMessages (DWORD milliseconds)
    {
        const auto end = GetTickCount() + milliseconds;

        while (GetTickCount() < end)
        {
            MSG message;

            // Empties the queue before sleeping. The null window handle takes in messages for all
            // windows of this thread, the editor's child window among them.
            while (PeekMessageW (&message, nullptr, 0, 0, PM_REMOVE))
            {
                TranslateMessage (&message);
                DispatchMessageW (&message);
            }

            Sleep (10);
        }
    }

    // Copies what the window shows into 32-bit pixels, top row first.
    std::vector<std::uint32_t> capture (HWND window, int width, int height)
    {
        BITMAPINFO info {};
        info.bmiHeader.biSize = sizeof (info.bmiHeader);
        info.bmiHeader.biWidth = width;
        // A negative height asks for rows from top to bottom; a positive one would give the
        // picture upside down for code that expects the top row first.
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;

        void* bits = nullptr;
        auto* windowDc = GetDC (window);
        auto* memoryDc = CreateCompatibleDC (windowDc);
        auto* bitmap = CreateDIBSection (windowDc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        // Kept so that it can be put back: a bitmap can't be deleted while it is selected into a
        // device context.
        auto* previous = SelectObject (memoryDc, bitmap);
        BitBlt (memoryDc, 0, 0, width, height, windowDc, 0, 0, SRCCOPY);
        // GDI may hold drawing calls back in a batch. They must be finished before the bitmap's
        // memory is read directly.
        GdiFlush();

        // Copied out before the bitmap is deleted, because it owns this memory. Rows of 32-bit
        // pixels need no padding, so width times height pixels lie together without gaps.
        std::vector<std::uint32_t> pixels (static_cast<const std::uint32_t*> (bits),
                                           static_cast<const std::uint32_t*> (bits) + width * height);
        SelectObject (memoryDc, previous);
        DeleteObject (bitmap);
        DeleteDC (memoryDc);
        ReleaseDC (window, windowDc);
        return pixels;
    }

    // Writes the two headers and then the pixels as they are, which works because capture delivers
    // the layout described here: 32 bits, uncompressed, top row first.
    void writeBmp (const std::string& path, const std::vector<std::uint32_t>& pixels, int width, int height)
    {
        BITMAPINFOHEADER header {};
        header.biSize = sizeof (header);
        header.biWidth = width;
        header.biHeight = -height;
        header.biPlanes = 1;
        header.biBitCount = 32;
        header.biCompression = BI_RGB;

        BITMAPFILEHEADER fileHeader {};
        fileHeader.bfType = 0x4D42; // "BM"
        // 14 and 40 bytes, so the pixels start at 54. For 180 by 320 pixels the file size below
        // comes to 54 + 230400 = 230454.
        fileHeader.bfOffBits = sizeof (fileHeader) + sizeof (header);
        fileHeader.bfSize = fileHeader.bfOffBits + (DWORD) (pixels.size() * 4);

        // Binary mode matters: text mode on Windows would insert a byte before each one that looks
        // like a line feed.
        if (auto* file = std::fopen (path.c_str(), "wb"))
        {
            std::fwrite (&fileHeader, sizeof (fileHeader), 1, file);
            std::fwrite (&header, sizeof (header), 1, file);
            std::fwrite (pixels.data(), 4, pixels.size(), file);
            std::fclose (file);
        }
    }

    // Plays the host through the life of an open editor: make a window, attach the view, let it
    // paint, look at the pixels, detach, release, and close the window last.
    void checkEditorInWindow (IEditController* controller, const std::string& screenshotPath)
    {
        WNDCLASSW windowClass {};
        windowClass.lpfnWndProc = hostWindowProcedure;
        windowClass.hInstance = GetModuleHandleW (nullptr);
        windowClass.lpszClassName = L"VaskGrunTestHostWindow";
        RegisterClassW (&windowClass);

        auto* window = CreateWindowExW (0, windowClass.lpszClassName, L"Vask Grun", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 400, 500, nullptr, nullptr, windowClass.hInstance, nullptr);
        expect (window != nullptr, "editor: the host opens a window");

        auto* view = controller->createView (ViewType::kEditor);

        if (window == nullptr || view == nullptr)
            return;

        expectEqual (view->attached (window, kPlatformTypeHWND), kResultOk, "editor: the view attaches to the host's window");
        // Time for the child window to be created, laid out and painted before it is captured.
        pumpMessages (1500);

        // The host window has no children of its own, so the first child found is the one the view
        // added when it was attached.
        auto* editorWindow = GetWindow (window, GW_CHILD);
        // Stays zero when there is no child window, so the size check fails without asking for the
        // rectangle of a null window.
        RECT bounds {};

        if (editorWindow != nullptr)
            GetClientRect (editorWindow, &bounds);

        expect (editorWindow != nullptr && bounds.right == 180 && bounds.bottom == 320,
                "editor: a 180 by 320 child window shows the pedal");

        if (editorWindow != nullptr)
        {
            const auto pixels = capture (editorWindow, 180, 320);
            writeBmp (screenshotPath, pixels, 180, 320);

            const std::set<std::uint32_t> colours (pixels.begin(), pixels.end());
            // The mask drops the top byte, which holds no colour in this format. A window left
            // black would have a single colour and all 57600 pixels dark, and so would fail on
            // both counts.
            const auto dark = std::count_if (pixels.begin(), pixels.end(), [] (std::uint32_t p)
                                             { return (p & 0xFFFFFF) < 0x101010; });
            expect (colours.size() > 500 && dark < (std::ptrdiff_t) pixels.size() / 2,
                    "editor: the window shows a painted picture (" + std::to_string (colours.size()) + " colours), saved to " + screenshotPath);
        }

        // The view has to let go of the parent before the host destroys it, since destroying a
        // window destroys its children too.
        expectEqual (view->removed(), kResultOk, "editor: the view detaches");
        expectEqual<uint32> (view->release(), 0, "editor: the view is released to zero references");
        DestroyWindow (window);
        // Lets the messages that follow the closing be handled while the module's code is still
        // loaded.
        pumpMessages (100);
    }
} // namespace

//==============================================================================
int main (int argc, char** argv)
{
    // With the extra arguments the program checks the editor in a window and leaves out the image,
    // resource, factory, audio and state checks; those run when the bundle path stands alone.
    const bool editorOnly = argc == 4 && std::string (argv[2]) == "--open-editor";

    if (argc != 2 && ! editorOnly)
    {
        std::fprintf (stderr, "usage: %s <path of the \"Vask Grun.vst3\" bundle> [--open-editor <screenshot.bmp>]\n", argv[0]);
        // Differs from the 1 that failed checks give, so a wrong command line can be told from a
        // faulty module.
        return 2;
    }

    const std::string bundle = argv[1];
    // The argument is the bundle folder; the DLL lies inside it in the folder VST3 sets for 64-bit
    // Windows, under the bundle's own name.
    const std::string modulePathUtf8 = bundle + "\\Contents\\x86_64-win\\Vask Grun.vst3";
    const std::wstring modulePath (modulePathUtf8.begin(), modulePathUtf8.end());

    auto* module = LoadLibraryW (modulePath.c_str());
    expect (module != nullptr, "the module loads: " + modulePathUtf8);

    if (module == nullptr)
        return 1;

    if (! editorOnly)
    {
        // Both work from the mapped image and the file on disk and call none of the module's
        // functions, so they can come before InitDll.
        checkImageHeaders (module);
        checkVersionResource (module, modulePath);
    }

    const auto initDll = reinterpret_cast<EntryFunction> (GetProcAddress (module, "InitDll"));
    const auto exitDll = reinterpret_cast<EntryFunction> (GetProcAddress (module, "ExitDll"));
    const auto getPluginFactory = reinterpret_cast<FactoryFunction> (GetProcAddress (module, "GetPluginFactory"));
    expect (initDll != nullptr && exitDll != nullptr && getPluginFactory != nullptr, "the three entry points are found");

    if (initDll == nullptr || exitDll == nullptr || getPluginFactory == nullptr)
        return 1;

    // Has to come before the first GetPluginFactory, as the module sets itself up here; ExitDll is
    // its counterpart at the end.
    expect (initDll(), "InitDll returns true");

    auto* factory = getPluginFactory();
    expect (factory != nullptr, "GetPluginFactory gives a factory");

    if (factory == nullptr)
        return 1;

    // Both calls return the new count, so 2 followed by 1 shows that the factory started at 1 and
    // is back there.
    expect (factory->addRef() == 2 && factory->release() == 1, "a new factory starts with one reference");

    // Kept as a pointer of its own even when it equals the first, because the call took another
    // reference that has to be released separately.
    auto* secondFactory = getPluginFactory();

    if (eachCallMakesANewFactory)
    {
        expect (secondFactory != factory, "a second GetPluginFactory call gives a second factory");
        expect (secondFactory->addRef() == 2 && secondFactory->release() == 1, "it too starts with one reference");
    }
    else
    {
        expect (secondFactory == factory, "a second GetPluginFactory call gives the same factory");
        // Two calls have left two references, so adding one gives 3 and releasing it gives 2
        // again.
        expect (factory->addRef() == 3 && factory->release() == 2, "which then counts two references");
    }

    if (! editorOnly)
        checkFactory (factory);

    // Declared before the instance and alive until main returns, since the plug-in holds a pointer
    // to it that no reference count protects.
    TestHostApplication host;
    Instance instance;
    expect (instance.create (factory, &host), "the component and the controller are created, initialised and connected");

    // The 13 remaining bytes are zero, and the identifier matches neither class of the factory.
    unsigned char unknownCid[16] = { 1, 2, 3 };
    FUnknown* unknown = nullptr;
    // The pointer is tested as well as the result, so a factory that reports failure but still
    // hands out an object is caught.
    expect (factory->createInstance (reinterpret_cast<FIDString> (unknownCid), FUnknown::iid, (void**) &unknown) != kResultOk
                && unknown == nullptr,
            "an unknown class identifier creates nothing");

    if (editorOnly && instance.controller != nullptr)
    {
        checkEditorInWindow (instance.controller, argv[3]);
        const auto counts = instance.destroy();
        expect (counts.first == 0 && counts.second == 0, "the controller and the component are released to zero references");
    }
    else if (instance.processor != nullptr && instance.controller != nullptr)
    {
        // The order counts: this check expects no latency and the default arrangements, both of
        // which change once checkProcessing sets the instance up.
        checkBusesAndFormats (instance);
        checkParameters (instance.controller);
        checkPrograms (instance);
        checkProcessing (instance);
        checkEditor (instance.controller);

        const auto counts = instance.destroy();
        expect (counts.first == 0 && counts.second == 0, "the controller and the component are released to zero references");

        // Runs after the first instance is gone and makes three of its own, so no setting left
        // over from the checks above can reach it.
        checkState (factory, &host);
    }

    // Both pointers name one object here, so the first release leaves the other reference, and the
    // one below brings the count to 0.
    expectEqual<uint32> (secondFactory->release(), eachCallMakesANewFactory ? 0 : 1, "the second factory reference is released");
    expectEqual<uint32> (factory->release(), 0, "the factory is released to zero references");

    // After the last release a host may ask again and must get a working factory.
    auto* againFactory = getPluginFactory();
    // The checks run from left to right, so the release is the last use; its result of 0 shows
    // that the new factory again started with a single reference.
    expect (againFactory != nullptr && againFactory->countClasses() == 2 && againFactory->release() == 0,
            "after the last release GetPluginFactory makes a working factory again");

    // Called once the references taken in main are back and before the module is unloaded, as its
    // code must still be there to clean up.
    expect (exitDll(), "ExitDll returns true");
    expect (FreeLibrary (module) != 0, "the module unloads");

    // The text built for the failure count is a temporary that lives to the end of this statement,
    // so its c_str stays valid for the printf.
    std::printf ("%s\n", failures == 0 ? "all checks passed" : (std::to_string (failures) + " checks failed").c_str());
    return failures == 0 ? 0 : 1;
}
