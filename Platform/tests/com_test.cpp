/*
 * Exercises the COM layer: GUID text conversion, VARIANT copying and clearing, per-thread
 * initialisation counting, and server registration plus instance creation through registry entries
 * that point at shared libraries. The ComCreation fixture initialises the thread and registers the
 * fixture server before each test, then unregisters it, deletes the kOtherClass key and
 * uninitialises afterwards, so each creation test starts with exactly one registered class.
 * Failing creations are checked to reset the output pointer to null. The last test loads and
 * unloads copies of the server library and measures heap growth with mallinfo2.
 */
#include "platform/com.h"

#include <chrono>
#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <malloc.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "kelvane_test/isolated_environment.h"
#include "platform/registry.h"
#include "test_server.h"

using namespace qo::platform;
using com_fixture::ITestCounter;
using com_fixture::kCLSID_TestCounter;
using com_fixture::kIID_ITestCounter;

namespace {

// Shared reference GUID for the text tests; its canonical string is the first expectation of the
// write test.
constexpr Guid kSample = {
    0xA46FFE88, 0xD01F, 0x415E, {0x87, 0x20, 0xAF, 0xF8, 0x74, 0x0F, 0x4C, 0x24}};

// ---- Guid text ----------------------------------------------------------------

TEST(GuidText, WritesUpperCaseWithBraces) {
    // Upper-case hex in 8-4-4-4-12 groups inside braces; the IUnknown id shows every group is
    // zero-padded to full width.
    EXPECT_EQ(guidToString(kSample), "{A46FFE88-D01F-415E-8720-AFF8740F4C24}");
    EXPECT_EQ(guidToString(kIID_IUnknown), "{00000000-0000-0000-C000-000000000046}");
}

TEST(GuidText, ReadsAcceptedForms) {
    // Braced, unbraced and lower-case forms all parse to the same value, so case does not matter
    // and the braces are optional as a pair.
    for (const char* text :
         {"{A46FFE88-D01F-415E-8720-AFF8740F4C24}", "A46FFE88-D01F-415E-8720-AFF8740F4C24",
          "{a46ffe88-d01f-415e-8720-aff8740f4c24}"}) {
        Guid g{};
        ASSERT_TRUE(guidFromString(text, g)) << text;
        EXPECT_EQ(g, kSample) << text;
    }
}

TEST(GuidText, RefusesMalformedText) {
    // Each entry breaks one rule: empty, empty braces, a lone opening or closing brace, a last
    // group one digit short or long, a misplaced dash, a non-hex digit, an embedded space.
    for (const char* text :
         {"", "{}", "{A46FFE88-D01F-415E-8720-AFF8740F4C24",
          "A46FFE88-D01F-415E-8720-AFF8740F4C24}", "{A46FFE88-D01F-415E-8720-AFF8740F4C2}",
          "{A46FFE88-D01F-415E-8720-AFF8740F4C245}", "{A46FFE88D01F-415E-8720-AFF8740F4C24-}",
          "{G46FFE88-D01F-415E-8720-AFF8740F4C24}", "{A46FFE88-D01F-415E-8720-AFF8740F4C2 }"}) {
        // Seeding the output with a known value proves a failed parse leaves it untouched rather
        // than partly filled.
        Guid g = kIID_IUnknown;
        EXPECT_FALSE(guidFromString(text, g)) << text;
        EXPECT_EQ(g, kIID_IUnknown) << "output untouched on failure: " << text;
    }
}

TEST(GuidText, EqualityLooksAtEveryByte) {
    Guid other = kSample;
    // Flipping one bit in the last byte, then in data3, shows comparison covers both the byte tail
    // and a middle field.
    other.data4[7] ^= 1;
    EXPECT_NE(other, kSample);
    other = kSample;
    other.data3 ^= 1;
    EXPECT_NE(other, kSample);
}

// ---- VARIANT ----------------------------------------------------------------

TEST(VariantHelpers, CopyOfStringIsDeep) {
    Variant source;
    variantInit(&source);
    source.vt = kVT_BSTR;
    source.bstrVal = bstrFromText(u"abc");
    Variant copy;
    variantInit(&copy);
    ASSERT_EQ(variantCopy(&copy, &source), kS_OK);
    ASSERT_EQ(copy.vt, kVT_BSTR);
    EXPECT_NE(copy.bstrVal, source.bstrVal);
    // Changing the source after the copy must not show in the copy, so the string buffer was
    // duplicated, not shared.
    source.bstrVal[0] = u'x';
    EXPECT_EQ(std::u16string(copy.bstrVal), u"abc");
    variantClear(&source);
    variantClear(&copy);
    EXPECT_EQ(copy.vt, kVT_EMPTY);
}

TEST(VariantHelpers, CopyOfArrayCopiesEveryElement) {
    Variant source;
    variantInit(&source);
    source.vt = kVT_ARRAY | kVT_VARIANT;
    // A fresh three-item array holds empty variants, as the check on the untouched third item
    // shows.
    source.array = variantArrayCreate(3);
    ASSERT_NE(source.array, nullptr);
    EXPECT_EQ(source.array->items[2].vt, kVT_EMPTY);
    source.array->items[0].vt = kVT_BSTR;
    source.array->items[0].bstrVal = bstrFromText(u"first");
    source.array->items[1].vt = kVT_I4;
    source.array->items[1].intVal = -7;

    Variant copy;
    variantInit(&copy);
    // The copy gets its own array and its own string inside it, while the integer item is copied
    // by value.
    ASSERT_EQ(variantCopy(&copy, &source), kS_OK);
    ASSERT_NE(copy.array, source.array);
    ASSERT_EQ(copy.array->count, 3u);
    EXPECT_NE(copy.array->items[0].bstrVal, source.array->items[0].bstrVal);
    EXPECT_EQ(std::u16string(copy.array->items[0].bstrVal), u"first");
    EXPECT_EQ(copy.array->items[1].intVal, -7);
    // Clearing the source must leave the copy readable; had the copy shared the string, this read
    // would touch freed memory.
    variantClear(&source);
    EXPECT_EQ(std::u16string(copy.array->items[0].bstrVal), u"first");
    variantClear(&copy);
}

TEST(VariantHelpers, CopyReplacesWhatTheTargetHeld) {
    Variant target;
    variantInit(&target);
    target.vt = kVT_BSTR;
    target.bstrVal = bstrFromText(u"old");
    Variant number;
    variantInit(&number);
    number.vt = kVT_I4;
    number.intVal = 42;
    ASSERT_EQ(variantCopy(&target, &number), kS_OK); // the old string is freed (ASan)
    EXPECT_EQ(target.vt, kVT_I4);
    EXPECT_EQ(target.intVal, 42);
    // A null target is reported as kE_POINTER instead of being written through.
    EXPECT_EQ(variantCopy(nullptr, &number), kE_POINTER);
}

// ---- Apartment --------------------------------------------------------------

TEST(ComApartment, CountsPerThread) {
    // Initialisation is counted per thread: the first call returns kS_OK, a repeat kS_FALSE, and
    // each needs a matching uninitialise.
    ASSERT_FALSE(comInitializedOnThisThread());
    EXPECT_EQ(comInitialize(), kS_OK);
    EXPECT_EQ(comInitialize(), kS_FALSE);
    HRESULT other = kE_FAIL;
    bool otherBefore = true;
    // A new thread starts uninitialised and gets its own kS_OK, whatever this thread's count is.
    std::thread([&] {
        otherBefore = comInitializedOnThisThread();
        other = comInitialize();
        comUninitialize();
    }).join();
    EXPECT_FALSE(otherBefore);
    EXPECT_EQ(other, kS_OK);
    // With two initialisations here, the first uninitialise leaves the thread initialised; only
    // the second brings the count to zero.
    comUninitialize();
    EXPECT_TRUE(comInitializedOnThisThread());
    comUninitialize();
    EXPECT_FALSE(comInitializedOnThisThread());
    comUninitialize(); // one too many changes nothing
    // The surplus uninitialise left the count at zero rather than below, so this initialise is
    // again a first one.
    EXPECT_EQ(comInitialize(), kS_OK);
    comUninitialize();
}

// ---- Registration and creation ----------------------------------------------

class ComCreation : public ::testing::Test {
protected:
    void SetUp() override {
        comInitialize();
        ASSERT_EQ(comRegisterServer(COM_FIXTURE_SERVER), kS_OK);
    }
    void TearDown() override {
        // Clean-up after tests that may have removed these already.
        (void)comUnregisterServer(COM_FIXTURE_SERVER);
        (void)regDeleteKey(Hive::ClassesRoot, "CLSID\\" + guidToString(kOtherClass));
        comUninitialize();
    }
    // A class id the tests point at libraries of their choosing.
    static constexpr Guid kOtherClass = {
        0x0E7A6C11, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x77}};

    // Points kOtherClass at any library by writing the default value of its InprocServer32 key,
    // the entry creation reads.
    static void registerOther(const std::string& path) {
        ASSERT_EQ(regSetValue(Hive::ClassesRoot,
                              "CLSID\\" + guidToString(kOtherClass) + "\\InprocServer32", "",
                              RegValue::string(path)),
                  RegStatus::Ok);
    }
    // The output starts as a non-null sentinel so the check can show that a failing creation
    // resets it to null.
    static HRESULT createOther() {
        void* out = reinterpret_cast<void*>(1);
        const HRESULT hr = comCreateInstance(kOtherClass, nullptr, kIID_IUnknown, &out);
        EXPECT_EQ(out, nullptr);
        return hr;
    }
};

// Registration writes under the current user's Software\Classes tree, and the same entries read
// back through ClassesRoot: the server path, the Apartment threading model, the ProgID and the
// version-independent ProgID's CurVer.
TEST_F(ComCreation, RegistrationWritesTheUsersClasses) {
    const std::string clsid = guidToString(kCLSID_TestCounter);
    RegValue v;
    ASSERT_EQ(regGetValue(Hive::CurrentUser,
                          "Software\\Classes\\CLSID\\" + clsid + "\\InprocServer32", "", v),
              RegStatus::Ok);
    EXPECT_EQ(v.text, COM_FIXTURE_SERVER);
    ASSERT_EQ(
        regGetValue(Hive::ClassesRoot, "CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel", v),
        RegStatus::Ok);
    EXPECT_EQ(v.text, "Apartment");
    ASSERT_EQ(regGetValue(Hive::ClassesRoot, "CLSID\\" + clsid + "\\ProgID", "", v), RegStatus::Ok);
    EXPECT_EQ(v.text, com_fixture::kTestCounterProgId);
    ASSERT_EQ(regGetValue(Hive::ClassesRoot,
                          std::string(com_fixture::kTestCounterProgId) + "\\CLSID", "", v),
              RegStatus::Ok);
    EXPECT_EQ(v.text, clsid);
    ASSERT_EQ(regGetValue(Hive::ClassesRoot,
                          std::string(com_fixture::kTestCounterViProgId) + "\\CurVer", "", v),
              RegStatus::Ok);
    EXPECT_EQ(v.text, com_fixture::kTestCounterProgId);
}

// Instances keep separate totals: a reaches 7 from 5 plus 2, b starts at zero and reaches 1.
// LiveObjects counts instances across the library, 2 before b is released and 1 after.
TEST_F(ComCreation, CreatesByClassIdAndObjectsKeepTheirOwnState) {
    ComPtr<ITestCounter> a, b;
    ASSERT_EQ(comCreateInstance(kCLSID_TestCounter, nullptr, kIID_ITestCounter, a.put()), kS_OK);
    ASSERT_EQ(comCreateInstance(kCLSID_TestCounter, nullptr, kIID_ITestCounter, b.put()), kS_OK);
    std::int32_t total = 0;
    a->Add(5, &total);
    a->Add(2, &total);
    EXPECT_EQ(total, 7);
    b->Add(1, &total);
    EXPECT_EQ(total, 1);

    std::int32_t live = 0;
    a->LiveObjects(&live);
    EXPECT_EQ(live, 2);
    b.reset();
    a->LiveObjects(&live);
    EXPECT_EQ(live, 1) << "the last Release frees the object";
}

TEST_F(ComCreation, AsksTheObjectForTheRequestedInterface) {
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(comCreateInstance(kCLSID_TestCounter, nullptr, kIID_IUnknown, unknown.put()), kS_OK);
    ComPtr<ITestCounter> counter;
    EXPECT_EQ(unknown->QueryInterface(kIID_ITestCounter, counter.put()), kS_OK);
    EXPECT_TRUE(counter);

    // An interface the object lacks gives kE_NOINTERFACE with null output; an outer unknown is
    // refused as aggregation; a null output pointer gives kE_POINTER.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(comCreateInstance(kCLSID_TestCounter, nullptr, kIID_IClassFactory, &out),
              kE_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(comCreateInstance(kCLSID_TestCounter, unknown.get(), kIID_IUnknown, &out),
              kCLASS_E_NOAGGREGATION);
    EXPECT_EQ(comCreateInstance(kCLSID_TestCounter, nullptr, kIID_IUnknown, nullptr), kE_POINTER);
}

TEST_F(ComCreation, NeedsAnInitialisedThread) {
    HRESULT hr = kS_OK;
    // This fresh thread never called comInitialize, so creation fails there although the class is
    // registered.
    std::thread([&] {
        void* out = nullptr;
        hr = comCreateInstance(kCLSID_TestCounter, nullptr, kIID_IUnknown, &out);
    }).join();
    EXPECT_EQ(hr, kCO_E_NOTINITIALIZED);
}

TEST_F(ComCreation, UnregisteredClassIsNotRegistered) {
    EXPECT_EQ(createOther(), kREGDB_E_CLASSNOTREG);

    // Unregistering removes the class and ProgID keys, after which the fixture class fails like a
    // never-registered one; a second unregister still returns kS_OK.
    ASSERT_EQ(comUnregisterServer(COM_FIXTURE_SERVER), kS_OK);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(comCreateInstance(kCLSID_TestCounter, nullptr, kIID_IUnknown, &out),
              kREGDB_E_CLASSNOTREG);
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(regKeyExists(Hive::ClassesRoot, com_fixture::kTestCounterProgId));
    EXPECT_EQ(comUnregisterServer(COM_FIXTURE_SERVER), kS_OK) << "removing twice is no failure";
}

TEST_F(ComCreation, MissingLibraryIsDllNotFound) {
    const std::string dir = kelvane_test::makeTempFolder("com");
    // A missing absolute path, a bare library name and a non-ELF file all map to
    // kCO_E_DLLNOTFOUND.
    registerOther(dir + "/absent.so");
    EXPECT_EQ(createOther(), kCO_E_DLLNOTFOUND);
    // A bare name would be searched for on the library path: refused.
    registerOther("libc.so.6");
    EXPECT_EQ(createOther(), kCO_E_DLLNOTFOUND);
    // A file that is no library.
    kelvane_test::writeFile(dir + "/text.so", "not an ELF file");
    registerOther(dir + "/text.so");
    EXPECT_EQ(createOther(), kCO_E_DLLNOTFOUND);
}

TEST_F(ComCreation, LibraryWithoutTheExportIsErrorInDll) {
    // A library that loads but lacks the expected export gives kCO_E_ERRORINDLL, distinct from a
    // load failure.
    registerOther(COM_FIXTURE_NO_EXPORT);
    EXPECT_EQ(createOther(), kCO_E_ERRORINDLL);
}

TEST_F(ComCreation, ServerHooksNeedALoadableServer) {
    // Register and unregister load the server too: an absent or relative path fails to load, and a
    // library without the hooks fails either way.
    EXPECT_EQ(comRegisterServer(kelvane_test::isolatedRoot() + "/absent.so"), kCO_E_DLLNOTFOUND);
    EXPECT_EQ(comRegisterServer("relative/server.so"), kCO_E_DLLNOTFOUND);
    EXPECT_EQ(comRegisterServer(COM_FIXTURE_NO_EXPORT), kCO_E_ERRORINDLL);
    EXPECT_EQ(comUnregisterServer(COM_FIXTURE_NO_EXPORT), kCO_E_ERRORINDLL);
}

TEST_F(ComCreation, RemovalLeavesOtherClassesAlone) {
    // kOtherClass points at the same server file, yet unregistering the server removes only its
    // own classes, leaving kOtherClass and the CLSID parent key.
    registerOther(COM_FIXTURE_SERVER);
    ASSERT_EQ(comUnregisterServer(COM_FIXTURE_SERVER), kS_OK);
    EXPECT_TRUE(regKeyExists(Hive::ClassesRoot, "CLSID\\" + guidToString(kOtherClass)));
    EXPECT_TRUE(regKeyExists(Hive::ClassesRoot, "CLSID"));
}

} // namespace

// Each gateway session loads its own copy of the adapter, which creates the
// component through the COM layer linked into the copy, and unloads the copy
// when the session ends. Whatever the copy keeps (parsed registry files
// among it) must go with it, or every session leaves some heap behind.
TEST_F(ComCreation, AnUnloadedLibraryCopyLeavesNoHeapBehind) {
    // Registry files are kept parsed only once they have not changed for a
    // couple of seconds, as an installed registration has not.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    // Each cycle copies the server to a new file so dlopen maps a distinct copy; RTLD_LOCAL keeps
    // its symbols, including its COM layer, to that copy.
    const std::string folder = kelvane_test::makeTempFolder("com-copies");
    auto cycle = [&folder](int index) {
        const std::string copy = folder + "/copy" + std::to_string(index) + ".so";
        std::filesystem::copy_file(COM_FIXTURE_SERVER, copy);
        void* library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        // Calling the export through dlsym makes creation run through the COM layer inside the
        // copy.
        auto use = reinterpret_cast<HRESULT (*)()>(dlsym(library, "comFixtureCreateAndRelease"));
        ASSERT_NE(use, nullptr);
        EXPECT_EQ(use(), kS_OK);
        dlclose(library);
        unlink(copy.c_str());
    };
    // Five warm-up cycles let one-time allocations settle before the baseline.
    for (int i = 0; i < 5; ++i)
        cycle(i);
    // uordblks is the byte total of allocated heap blocks, so the difference over the cycles is
    // what the copies leave behind.
    const std::size_t before = mallinfo2().uordblks;
    constexpr int kCycles = 60;
    for (int i = 5; i < 5 + kCycles; ++i)
        cycle(i);
    const std::size_t after = mallinfo2().uordblks;
    const long growth = static_cast<long>(after) - static_cast<long>(before);
    // The 8 KiB bound absorbs noise; over 60 cycles it allows about 136 bytes per load.
    EXPECT_LT(growth, 8 * 1024) << "heap grew by " << growth << " bytes over " << kCycles
                                << " loads of a library copy";
}
