// The component as its callers see it: registered, created by class
// identifier through the platform's COM layer and called through the
// interface.
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "kelvane_test/isolated_environment.h"
#include "mztqocapi/imztqocapinqd.h"
#include "platform/codepage.h"
#include "platform/registry.h"
#include "test_support.h"

using namespace qo::platform;
using nqd_test::Arg;
using nqd_test::take;

namespace {

// Path of the built library, set by the build. It is used both to register the server and to
// dlopen the module directly.
constexpr const char* kLibrary = MZTQOCAPI_LIBRARY;

constexpr int kNotAvailable = 5004;
constexpr int kBadArgument = 5005;

// realpath resolves symbolic links and relative parts. If it fails, the configured path is used
// unchanged. Registration is expected to record this resolved form in InprocServer32.
std::string libraryRealPath() {
    char resolved[PATH_MAX];
    return realpath(kLibrary, resolved) != nullptr ? resolved : kLibrary;
}

// A VT_NULL variant, which the tests pass as "no title" to the encode and decode members.
Variant nullVariant() {
    Variant v;
    variantInit(&v);
    v.vt = kVT_NULL;
    return v;
}

// Each test starts with COM initialised, the server registered and one fresh object in object_.
// TearDown releases that object before COM is uninitialised, and removes any system code-page
// value a test wrote, so later tests see the default again.
class Component : public ::testing::Test {
protected:
    void SetUp() override {
        comInitialize();
        ASSERT_EQ(comRegisterServer(kLibrary), kS_OK);
        object_ = create();
        ASSERT_TRUE(object_);
    }
    void TearDown() override {
        object_.reset();
        // Cleanup only: a value a test removed itself is not there any more.
        (void)regDeleteValue(Hive::LocalMachine, kSystemCodePageKey, kSystemCodePageValue);
        comUninitialize();
    }

    static ComPtr<IMZTQoCAPINQD> create() {
        ComPtr<IMZTQoCAPINQD> object;
        EXPECT_EQ(comCreateInstance(kCLSID_MZTQoCAPINQD, nullptr, kIID_IMZTQoCAPINQD, object.put()),
                  kS_OK);
        return object;
    }

    // Reads the object's last status through GetErrorCode, from the fixture object unless another
    // is given. It starts at -1 so that a call which never writes the value shows up.
    std::int32_t lastError(IMZTQoCAPINQD* o = nullptr) {
        std::int32_t code = -1;
        EXPECT_EQ((o != nullptr ? o : object_.get())->GetErrorCode(&code), kS_OK);
        return code;
    }

    // RQXCAPIEncode shows the bytes a string argument became.
    std::optional<std::u16string> encode(const char16_t* text, const Variant& title) {
        Arg data(text);
        // The out-parameter starts as a non-null sentinel, so a result of nullopt proves that the
        // member itself wrote null rather than leaving the value untouched.
        Bstr out = reinterpret_cast<Bstr>(1);
        EXPECT_EQ(object_->RQXCAPIEncode(data.get(), title, &out), kS_OK);
        return take(out);
    }

    ComPtr<IMZTQoCAPINQD> object_;
};

// ---- Registration and creation ----------------------------------------------

TEST_F(Component, RegistrationWritesTheUsersClassesWithTheLibrarysOwnPath) {
    // Every class, ProgID and AppID entry must appear under the current user's Software\Classes,
    // with the exact default or named value listed here.
    const std::string clsid = guidToString(kCLSID_MZTQoCAPINQD);
    const std::string appId = guidToString(mztqocapi::kAPPID_MZTQoCAPIATLNQD);
    struct Expected {
        std::string key, name, value;
    };
    const Expected entries[] = {
        {"CLSID\\" + clsid, "", "MZTQoCAPINQD Class"},
        {"CLSID\\" + clsid + "\\InprocServer32", "", libraryRealPath()},
        {"CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel", "Apartment"},
        {"CLSID\\" + clsid + "\\ProgID", "", "MZTQoCAPIATLNQD.MZTQoCAPINQD.1"},
        {"CLSID\\" + clsid + "\\VersionIndependentProgID", "", "MZTQoCAPIATLNQD.MZTQoCAPINQD"},
        {"CLSID\\" + clsid, "AppID", appId},
        {"CLSID\\" + clsid + "\\MiscStatus\\1", "", "131473"},
        {"MZTQoCAPIATLNQD.MZTQoCAPINQD.1", "", "MZTQoCAPINQD Class"},
        {"MZTQoCAPIATLNQD.MZTQoCAPINQD.1\\CLSID", "", clsid},
        {"MZTQoCAPIATLNQD.MZTQoCAPINQD\\CLSID", "", clsid},
        {"MZTQoCAPIATLNQD.MZTQoCAPINQD\\CurVer", "", "MZTQoCAPIATLNQD.MZTQoCAPINQD.1"},
        {"AppID\\" + appId, "", "MZTQoCAPIATLNQD"},
    };
    for (const Expected& e : entries) {
        RegValue v;
        // Written for the current user, not the machine.
        ASSERT_EQ(regGetValue(Hive::CurrentUser, "Software\\Classes\\" + e.key, e.name, v),
                  RegStatus::Ok)
            << e.key << " " << e.name;
        EXPECT_EQ(v.text, e.value) << e.key << " " << e.name;
    }
    // The Programmable key is only checked for presence, and through the ClassesRoot hive.
    EXPECT_TRUE(regKeyExists(Hive::ClassesRoot, "CLSID\\" + clsid + "\\Programmable"));
}

TEST_F(Component, UnregisteredClassCannotBeCreated) {
    // The object is released before unregistering, so no live instance is left while the class is
    // removed.
    object_.reset();
    ASSERT_EQ(comUnregisterServer(kLibrary), kS_OK);
    // The sentinel shows that the failed creation writes null into the out pointer.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(comCreateInstance(kCLSID_MZTQoCAPINQD, nullptr, kIID_IMZTQoCAPINQD, &out),
              kREGDB_E_CLASSNOTREG);
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(regKeyExists(Hive::ClassesRoot, "MZTQoCAPIATLNQD.MZTQoCAPINQD"));
    // The application identifier outlives the class, as on Windows.
    EXPECT_TRUE(regKeyExists(Hive::ClassesRoot,
                             "AppID\\" + guidToString(mztqocapi::kAPPID_MZTQoCAPIATLNQD)));

    // Registering again both shows that the class recovers and leaves the server registered for
    // the tests that follow.
    ASSERT_EQ(comRegisterServer(kLibrary), kS_OK);
    EXPECT_TRUE(create());
}

TEST_F(Component, AnswersForItsInterfaceAndIUnknownOnly) {
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(comCreateInstance(kCLSID_MZTQoCAPINQD, nullptr, kIID_IUnknown, unknown.put()), kS_OK);
    ComPtr<IMZTQoCAPINQD> typed;
    EXPECT_EQ(unknown->QueryInterface(kIID_IMZTQoCAPINQD, typed.put()), kS_OK);
    ComPtr<IUnknown> again;
    EXPECT_EQ(typed->QueryInterface(kIID_IUnknown, again.put()), kS_OK);
    // QueryInterface for IUnknown through the typed pointer must return the same pointer as the
    // original IUnknown, which is COM's identity rule.
    EXPECT_EQ(again.get(), unknown.get()) << "one identity";

    // The well-known IDispatch identifier, written out here.
    const Guid kIID_IDispatch = {
        0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    // The class factory, IDispatch and the type library identifier must all be refused, each time
    // with the out pointer set to null.
    for (const Guid& refused :
         {kIID_IClassFactory, kIID_IDispatch, mztqocapi::kLIBID_MZTQoCAPIATLNQDLib}) {
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(unknown->QueryInterface(refused, &out), kE_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
    // A null out pointer yields E_POINTER, and creating the object with an outer unknown is
    // refused with CLASS_E_NOAGGREGATION.
    EXPECT_EQ(unknown->QueryInterface(kIID_IUnknown, nullptr), kE_POINTER);
    void* out = nullptr;
    EXPECT_EQ(comCreateInstance(kCLSID_MZTQoCAPINQD, unknown.get(), kIID_IUnknown, &out),
              kCLASS_E_NOAGGREGATION);
}

TEST_F(Component, ModuleExportsOnlyItsEntryPoints) {
    // The library is opened directly, bypassing COM, to inspect its exported symbols and call its
    // entry points.
    void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr);
    for (const char* name :
         {"DllGetClassObject", "DllRegisterServer", "DllUnregisterServer", "DllCanUnloadNow"})
        EXPECT_NE(dlsym(handle, name), nullptr) << name;
    // The common runtime linked into it stays private to it.
    for (const char* name : {"QoLogInit", "QoLogPrint", "base64Encode", "QoDlg_SetLanguage"})
        EXPECT_EQ(dlsym(handle, name), nullptr) << name;

    using GetClassObject = HRESULT (*)(const Guid*, const Guid*, void**);
    using CanUnload = HRESULT (*)();
    auto getClassObject = reinterpret_cast<GetClassObject>(dlsym(handle, "DllGetClassObject"));
    auto canUnload = reinterpret_cast<CanUnload>(dlsym(handle, "DllCanUnloadNow"));
    void* out = reinterpret_cast<void*>(1);
    // Asking for the AppID in place of the class identifier is answered as "class not available"
    // and nulls the out pointer.
    EXPECT_EQ(getClassObject(&mztqocapi::kAPPID_MZTQoCAPIATLNQD, &kIID_IClassFactory, &out),
              kCLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    // A null out pointer is rejected before any factory is handed out.
    EXPECT_EQ(getClassObject(&kCLSID_MZTQoCAPINQD, &kIID_IClassFactory, nullptr), kE_POINTER);

    IClassFactory* factory = nullptr;
    ASSERT_EQ(getClassObject(&kCLSID_MZTQoCAPINQD, &kIID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
              kS_OK);
    // DllCanUnloadNow answers S_FALSE while an object lives or a server lock is held. The factory
    // reference held here does not count, because the call answers S_OK once the object is gone
    // even though the factory is still referenced.
    EXPECT_EQ(canUnload(), kS_FALSE) << "the fixture's object is alive";
    object_.reset();
    EXPECT_EQ(canUnload(), kS_OK);
    factory->LockServer(true);
    EXPECT_EQ(canUnload(), kS_FALSE);
    factory->LockServer(false);
    EXPECT_EQ(canUnload(), kS_OK);
    factory->Release();
    dlclose(handle);
}

// ---- Defaults and properties ------------------------------------------------

TEST_F(Component, NewObjectStartsWithTheDefaults) {
    // A new object reports status 0, and each integer property has the starting value listed in
    // the table below.
    EXPECT_EQ(lastError(), 0);
    struct IntProperty {
        const char* name;
        HRESULT (IMZTQoCAPINQD::*get)(std::int32_t*);
        std::int32_t initial;
    };
    for (const IntProperty& p :
         {IntProperty{"providerType", &IMZTQoCAPINQD::get_providerType, 1},
          IntProperty{"KeySpec", &IMZTQoCAPINQD::get_KeySpec, 1},
          IntProperty{"GenKeyFlags", &IMZTQoCAPINQD::get_GenKeyFlags, 0},
          IntProperty{"DeleteRequestCert", &IMZTQoCAPINQD::get_DeleteRequestCert, 0},
          IntProperty{"WriteCertToCSP", &IMZTQoCAPINQD::get_WriteCertToCSP, 0}}) {
        // -99 is a value no property starts with, so a getter that fails to write its
        // out-parameter is caught.
        std::int32_t value = -99;
        EXPECT_EQ((object_.get()->*p.get)(&value), kS_OK) << p.name;
        EXPECT_EQ(value, p.initial) << p.name;
    }
    for (auto get : {&IMZTQoCAPINQD::get_HashAlgorithm, &IMZTQoCAPINQD::get_providerName,
                     &IMZTQoCAPINQD::get_friendlyName}) {
        // All three string properties start as null COM strings, not empty ones.
        Bstr out = reinterpret_cast<Bstr>(1);
        EXPECT_EQ((object_.get()->*get)(&out), kS_OK);
        EXPECT_EQ(out, nullptr);
    }
}

TEST_F(Component, IntegerPropertiesRoundTrip) {
    struct Case {
        const char* name;
        HRESULT (IMZTQoCAPINQD::*put)(std::int32_t);
        HRESULT (IMZTQoCAPINQD::*get)(std::int32_t*);
        std::int32_t put_value;
        std::int32_t expected;
    };
    // The table shows that providerType, KeySpec and GenKeyFlags store any value unchanged,
    // including negative values and INT32_MIN.
    const Case cases[] = {
        {"providerType", &IMZTQoCAPINQD::put_providerType, &IMZTQoCAPINQD::get_providerType, 24,
         24},
        {"providerType", &IMZTQoCAPINQD::put_providerType, &IMZTQoCAPINQD::get_providerType, -3,
         -3},
        {"KeySpec", &IMZTQoCAPINQD::put_KeySpec, &IMZTQoCAPINQD::get_KeySpec, 2, 2},
        {"GenKeyFlags", &IMZTQoCAPINQD::put_GenKeyFlags, &IMZTQoCAPINQD::get_GenKeyFlags, INT32_MIN,
         INT32_MIN},
        // The two flags read back as 1 whatever non-zero value set them.
        {"DeleteRequestCert", &IMZTQoCAPINQD::put_DeleteRequestCert,
         &IMZTQoCAPINQD::get_DeleteRequestCert, 7, 1},
        {"DeleteRequestCert", &IMZTQoCAPINQD::put_DeleteRequestCert,
         &IMZTQoCAPINQD::get_DeleteRequestCert, 0, 0},
        {"WriteCertToCSP", &IMZTQoCAPINQD::put_WriteCertToCSP, &IMZTQoCAPINQD::get_WriteCertToCSP,
         5, 1},
        {"WriteCertToCSP", &IMZTQoCAPINQD::put_WriteCertToCSP, &IMZTQoCAPINQD::get_WriteCertToCSP,
         -1, 1},
        {"WriteCertToCSP", &IMZTQoCAPINQD::put_WriteCertToCSP, &IMZTQoCAPINQD::get_WriteCertToCSP,
         0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ((object_.get()->*c.put)(c.put_value), kS_OK) << c.name;
        std::int32_t value = -99;
        EXPECT_EQ((object_.get()->*c.get)(&value), kS_OK);
        EXPECT_EQ(value, c.expected) << c.name << " put " << c.put_value;
    }
    // The two flags are separate bits of one word.
    object_->put_DeleteRequestCert(1);
    object_->put_WriteCertToCSP(1);
    object_->put_DeleteRequestCert(0);
    std::int32_t write = 0;
    object_->get_WriteCertToCSP(&write);
    EXPECT_EQ(write, 1);
    EXPECT_EQ(lastError(), 0);
}

TEST_F(Component, StringPropertiesAreConvertedWithTheCodePage) {
    // Both string properties go through the object's code page on the way in and on the way out.
    // The same checks run for each of them.
    for (auto [put, get] :
         {std::pair{&IMZTQoCAPINQD::put_HashAlgorithm, &IMZTQoCAPINQD::get_HashAlgorithm},
          std::pair{&IMZTQoCAPINQD::put_providerName, &IMZTQoCAPINQD::get_providerName}}) {
        SCOPED_TRACE("property");
        // Mixed ASCII and CJK text round-trips unchanged under the default code page 0.
        Arg value(u"SHA256 中文");
        EXPECT_EQ((object_.get()->*put)(value.get()), kS_OK);
        Bstr out = nullptr;
        EXPECT_EQ((object_.get()->*get)(&out), kS_OK);
        EXPECT_EQ(take(out), u"SHA256 中文");

        // Null keeps the value and reports a missing argument.
        EXPECT_EQ((object_.get()->*put)(nullptr), kS_OK);
        EXPECT_EQ(lastError(), kBadArgument);
        (object_.get()->*get)(&out);
        EXPECT_EQ(take(out), u"SHA256 中文");

        // Empty is a value: an empty string, not a null one.
        Arg empty(u"");
        (object_.get()->*put)(empty.get());
        (object_.get()->*get)(&out);
        EXPECT_EQ(take(out), u"");

        // Stored in Big5: a character outside it does not come back.
        object_->SetCodePage(950);
        Arg outside(u"中😀");
        (object_.get()->*put)(outside.get());
        (object_.get()->*get)(&out);
        EXPECT_EQ(take(out), u"中?");
        object_->SetCodePage(0);
    }
}

// friendlyName is stored as UTF-16. Even under code page 950, a character outside that code page
// survives the round trip.
TEST_F(Component, FriendlyNameKeepsUtf16Unconverted) {
    object_->SetCodePage(950);
    Arg name(u"名稱😀");
    EXPECT_EQ(object_->put_friendlyName(name.get()), kS_OK);
    Bstr out = nullptr;
    object_->get_friendlyName(&out);
    EXPECT_EQ(take(out), u"名稱😀");
    // Each get is a new copy.
    Bstr first = nullptr, second = nullptr;
    object_->get_friendlyName(&first);
    object_->get_friendlyName(&second);
    // Two reads return two different pointers, so each get allocates a new string that the caller
    // owns.
    EXPECT_NE(first, second);
    take(first);
    take(second);

    // For friendlyName, both an empty string and null clear the value to a null result. Unlike the
    // other string properties, null leaves the status at 0.
    Arg empty(u"");
    object_->put_friendlyName(empty.get());
    object_->get_friendlyName(&out);
    EXPECT_EQ(out, nullptr);
    object_->put_friendlyName(name.get());
    object_->put_friendlyName(nullptr);
    object_->get_friendlyName(&out);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(lastError(), 0);
}

// The second object is changed in neither its properties nor its last status by anything done to
// the first object.
TEST_F(Component, TwoObjectsKeepSeparateState) {
    ComPtr<IMZTQoCAPINQD> other = create();
    ASSERT_TRUE(other);
    object_->SetCodePage(950);
    object_->put_providerType(24);
    Arg hash(u"SHA1");
    object_->put_HashAlgorithm(hash.get());
    Arg bad(u"klingon");
    std::int32_t ret = 0;
    object_->RQXCAPISetLanguage(bad.get(), &ret);
    // The first object now holds status 5004 from an unknown language name. The second object must
    // still report 0.
    ASSERT_EQ(lastError(), kNotAvailable);

    std::int32_t type = 0;
    other->get_providerType(&type);
    EXPECT_EQ(type, 1);
    Bstr out = reinterpret_cast<Bstr>(1);
    other->get_HashAlgorithm(&out);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(lastError(other.get()), 0);
    // The other object still converts with the default code page.
    Arg data(u"中文");
    other->SetCodePage(65001);
    Variant none = nullVariant();
    other->RQXCAPIEncode(data.get(), none, &out);
    // The two objects produce different encodings of the same text, because each converts with its
    // own code page.
    EXPECT_EQ(take(out), u"5Lit5paH\n");
    object_->RQXCAPIEncode(data.get(), none, &out);
    EXPECT_EQ(take(out), u"pKSk5Q==\n");
}

// ---- Code pages and errors --------------------------------------------------

TEST_F(Component, LastErrorStaysUntilTheNextStatus) {
    // SetCodePage accepts an unusable code page without complaint. The problem shows only when a
    // string is converted: no result, status 5901. The status stays set across reads and returns
    // to 0 on the next successful call.
    object_->SetCodePage(12345);
    EXPECT_EQ(lastError(), 0) << "SetCodePage checks nothing";
    EXPECT_EQ(encode(u"abc", nullVariant()), std::nullopt);
    EXPECT_EQ(lastError(), 5901);
    EXPECT_EQ(lastError(), 5901) << "reading does not clear";
    object_->SetCodePage(65001);
    EXPECT_EQ(encode(u"abc", nullVariant()), u"YWJj\n");
    EXPECT_EQ(lastError(), 0);
}

TEST_F(Component, StringArgumentsBecomeBytesOfTheCodePage) {
    struct Case {
        std::int32_t codePage;
        bool machineSaysBig5;
        const char16_t* text;
        const char16_t* base64; // of the bytes the argument became
    };
    // Each case gives the base64 form of the bytes the text became. Code page 0 follows the
    // machine's system code-page value, which the case sets to 950 first.
    const Case cases[] = {
        {950, false, u"中文", u"pKSk5Q==\n"},   {65001, false, u"中文", u"5Lit5paH\n"},
        {0, true, u"中文", u"pKSk5Q==\n"}, // "the system's" code page
        {950, false, u"中😀", u"pKQ/\n"},   // outside Big5: the default character
        {950, false, u"許功蓋", u"s1ylXLtc\n"},
    };
    for (const Case& c : cases) {
        if (c.machineSaysBig5) {
            ASSERT_EQ(regSetValue(Hive::LocalMachine, kSystemCodePageKey, kSystemCodePageValue,
                                  RegValue::dword(950)),
                      RegStatus::Ok);
        }
        object_->SetCodePage(c.codePage);
        EXPECT_EQ(encode(c.text, nullVariant()), c.base64) << c.codePage;
        EXPECT_EQ(lastError(), 0);
        // Cleanup only: a value a test removed itself is not there any more.
        (void)regDeleteValue(Hive::LocalMachine, kSystemCodePageKey, kSystemCodePageValue);
    }
    // And back: decoded bytes are read in the same code page.
    object_->SetCodePage(950);
    // Decoding reads the bytes in the current code page. The same bytes give the text back under
    // 950, but not under 65001.
    Arg big5(u"pKSk5Q==");
    Bstr out = nullptr;
    object_->RQXCAPIDecode(big5.get(), nullVariant(), &out);
    EXPECT_EQ(take(out), u"中文");
    object_->SetCodePage(65001);
    object_->RQXCAPIDecode(big5.get(), nullVariant(), &out);
    // Bytes that are not valid UTF-8 each come back as the replacement character.
    EXPECT_EQ(take(out), u"\uFFFD\uFFFD\uFFFD\uFFFD") << "Big5 bytes are no UTF-8";
}

TEST_F(Component, EncodeAndDecodeTakeAPemTitleVariant) {
    // With a BSTR title the output is wrapped in BEGIN and END lines. The title string belongs to
    // the variant and is freed by variantClear at the end of the test.
    object_->SetCodePage(65001);
    Variant title;
    variantInit(&title);
    title.vt = kVT_BSTR;
    title.bstrVal = bstrFromText(u"CERTIFICATE");
    EXPECT_EQ(encode(u"abc", title),
              u"-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----\n");

    // Decoding accepts leading spaces and CRLF line ends. The titles are given as one
    // semicolon-separated string. list only borrows the string owned by titles, so list is never
    // cleared.
    Arg pem(u"  -----BEGIN X509 CERTIFICATE-----\r\nYWJj\r\n-----END X509 CERTIFICATE-----\r\n");
    Arg titles(u"CERTIFICATE;X509 CERTIFICATE");
    Variant list;
    variantInit(&list);
    list.vt = kVT_BSTR;
    list.bstrVal = titles.get();
    Bstr out = nullptr;
    EXPECT_EQ(object_->RQXCAPIDecode(pem.get(), list, &out), kS_OK);
    EXPECT_EQ(take(out), u"abc");
    EXPECT_EQ(lastError(), 0);
    // Without titles the armour is no base64.
    object_->RQXCAPIDecode(pem.get(), nullVariant(), &out);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(lastError(), 5008);

    Variant number;
    variantInit(&number);
    number.vt = kVT_I4;
    number.intVal = 1;
    Variant empty;
    variantInit(&empty);
    // A VT_I4 variant and a VT_EMPTY variant are both refused as bad arguments, with no result.
    for (const Variant& unusable : {number, empty}) {
        EXPECT_EQ(encode(u"abc", unusable), std::nullopt);
        EXPECT_EQ(lastError(), kBadArgument);
    }
    // A null data string still returns S_OK. The failure is reported only through the status.
    EXPECT_EQ(object_->RQXCAPIEncode(nullptr, nullVariant(), &out), kS_OK);
    EXPECT_EQ(lastError(), kBadArgument);
    variantClear(&title);
}

// ---- Settings and environment -----------------------------------------------

TEST_F(Component, VersionIsTheFileVersion) {
    // The flag argument does not change the answer: every value gives the recorded file version.
    for (std::int32_t flag : {0, 1, -1}) {
        Bstr out = nullptr;
        EXPECT_EQ(object_->RQ_GETVersion(flag, &out), kS_OK);
        EXPECT_EQ(take(out), u"2.0.23.1107");
    }
}

TEST_F(Component, SetLanguageAnswersItsStatus) {
    struct Case {
        const char16_t* name; // null: no string
        std::int32_t status;
    };
    // Names match without regard to case, as ENGLISH and Gb show, but otherwise exactly: an empty
    // name or a trailing space gives 5004, and null gives 5005. The returned value always equals
    // the new last status.
    const Case cases[] = {{u"big5", 0}, {u"ENGLISH", 0},     {u"Gb", 0},
                          {u"jp", 0},   {u"default", 0},     {u"klingon", 5004},
                          {u"", 5004},  {u"english ", 5004}, {nullptr, 5005}};
    for (const Case& c : cases) {
        std::int32_t ret = -1;
        if (c.name != nullptr) {
            Arg name(c.name);
            EXPECT_EQ(object_->RQXCAPISetLanguage(name.get(), &ret), kS_OK);
        } else {
            EXPECT_EQ(object_->RQXCAPISetLanguage(nullptr, &ret), kS_OK);
        }
        EXPECT_EQ(ret, c.status);
        EXPECT_EQ(lastError(), c.status);
    }
}

TEST_F(Component, SetDlgLogoClearsTheStatusExceptForNull) {
    Arg bad(u"klingon");
    std::int32_t ret = 0;
    // Each round first sets status 5004, so the reset to 0 by SetDlgLogo is visible. Any name,
    // even an empty one, clears the status.
    for (const char16_t* name : {u"Brellix", u"OSTRUM", u"acme", u""}) {
        object_->RQXCAPISetLanguage(bad.get(), &ret);
        ASSERT_EQ(lastError(), kNotAvailable);
        Arg logo(name);
        EXPECT_EQ(object_->RQCAPISetDlgLogo(logo.get()), kS_OK);
        EXPECT_EQ(lastError(), 0);
    }
    EXPECT_EQ(object_->RQCAPISetDlgLogo(nullptr), kS_OK);
    EXPECT_EQ(lastError(), kBadArgument);
}

TEST_F(Component, CheckPermissionReportsOnlyThroughItsResult) {
    std::int32_t rtn = -1;
    // With a writable machine folder the probe succeeds with 0, and the registry key it writes is
    // gone afterwards.
    EXPECT_EQ(object_->RQCAPI_CheckPermission(&rtn), kS_OK);
    EXPECT_EQ(rtn, 0);
    EXPECT_FALSE(regKeyExists(Hive::LocalMachine, "Software\\Brellix\\Tundrel\\RQCAPIATL"))
        << "the probe key is removed again";

    // A machine folder that cannot be written.
    Arg bad(u"klingon");
    std::int32_t ret = 0;
    object_->RQXCAPISetLanguage(bad.get(), &ret);
    // A plain file stands where the machine folder's parent should be, so that folder cannot be
    // created. The variable stays set for the rest of the test.
    const std::string blocker = kelvane_test::makeTempFolder("machine") + "/file";
    { std::ofstream(blocker) << "not a folder"; }
    kelvane_test::ScopedEnv machine("MZTKELVANE_MACHINE_DIR", (blocker + "/machine").c_str());
    EXPECT_EQ(object_->RQCAPI_CheckPermission(&rtn), kS_OK);
    // The failure comes back only as 5906 in rtn. The status 5004 set earlier is still there.
    EXPECT_EQ(rtn, 5906);
    EXPECT_EQ(lastError(), kNotAvailable) << "the last error is not touched";
}

TEST_F(Component, TempAndDocumentsFolders) {
    Bstr out = nullptr;
    EXPECT_EQ(object_->RQGetTempPath(&out), kS_OK);
    // The temporary folder is TMPDIR followed by a per-user folder named with the effective user
    // ID, ending in a slash.
    const std::string temp =
        std::string(std::getenv("TMPDIR")) + "/MZTKelvane-" + std::to_string(geteuid()) + "/";
    EXPECT_EQ(take(out), std::u16string(temp.begin(), temp.end()));

    EXPECT_EQ(object_->RQGetMyDocumentsPath(&out), kS_OK);
    // The documents folder is HOME followed by Documents, ending in a slash.
    const std::string documents = std::string(std::getenv("HOME")) + "/Documents/";
    EXPECT_EQ(take(out), std::u16string(documents.begin(), documents.end()));

    // A temporary folder longer than 100 characters is not answered.
    std::string deep = kelvane_test::makeTempFolder("t");
    // The path grows in 26-character steps until it reaches at least 110 characters, which is past
    // the 100-character limit.
    while (deep.size() < 110)
        deep += "/abcdefghijklmnopqrstuvwxyz";
    std::filesystem::create_directories(deep);
    kelvane_test::ScopedEnv tmp("TMPDIR", deep.c_str());
    out = reinterpret_cast<Bstr>(1);
    EXPECT_EQ(object_->RQGetTempPath(&out), kS_OK);
    EXPECT_EQ(out, nullptr);
}

TEST_F(Component, UserBrowserWithoutADisplayFindsNoWindow) {
    // DISPLAY is removed for this test. Every browser name, and null, then report 0 windows found.
    kelvane_test::ScopedEnv display("DISPLAY", nullptr);
    for (const char16_t* name : {u"Chrome", u"FireFox", u"Edge", u"Other"}) {
        Arg browser(name);
        std::int32_t ret = -1;
        EXPECT_EQ(object_->UserBrowser(browser.get(), &ret), kS_OK);
        EXPECT_EQ(ret, 0);
    }
    std::int32_t ret = -1;
    EXPECT_EQ(object_->UserBrowser(nullptr, &ret), kS_OK);
    EXPECT_EQ(ret, 0);
}

TEST_F(Component, StoredResultGettersWithNothingStored) {
    // These getters return results that earlier calls stored. On a new object each gives a null
    // string and leaves the status at 0.
    for (auto get : {&IMZTQoCAPINQD::GetSignRtnContent, &IMZTQoCAPINQD::RQCAPIGetRtnSignature,
                     &IMZTQoCAPINQD::GetDecrypRtnCert, &IMZTQoCAPINQD::RQCAPIGetRtnCert,
                     &IMZTQoCAPINQD::GetVerifyRtnSignerInfo, &IMZTQoCAPINQD::GetVerifyRtnCert}) {
        Bstr out = reinterpret_cast<Bstr>(1);
        EXPECT_EQ((object_.get()->*get)(&out), kS_OK);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(lastError(), 0);
    // These three return a null string but set status 5010. The code page is reset before each
    // call so every call starts alike.
    for (auto get : {&IMZTQoCAPINQD::RQCAPIMZTGetCert, &IMZTQoCAPINQD::RQCAPIMZTGetSN,
                     &IMZTQoCAPINQD::RQCAPIMZTGetNoAfter}) {
        object_->SetCodePage(0);
        Bstr out = reinterpret_cast<Bstr>(1);
        EXPECT_EQ((object_.get()->*get)(&out), kS_OK);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(lastError(), 5010);
    }
}

// ---- The second firm's members ----------------------------------------------

TEST_F(Component, SecondFirmMembersRefuseBadArgumentsAndLogNoSecret) {
    // The PIN is a distinctive string, so the log search at the end can tell whether it was ever
    // written.
    Arg data(u"data"), subject(u"CN=x"), provider(u""), pin(u"S3cretPin-4711");
    Bstr signature = reinterpret_cast<Bstr>(1);
    // No file to sign with.
    EXPECT_EQ(
        object_->RQCAPIMZT_PFXSign(provider.get(), pin.get(), data.get(), 0x1000, 0, &signature),
        kS_OK);
    EXPECT_EQ(signature, nullptr);
    // The exact status is not checked, only that it is non-zero.
    EXPECT_NE(lastError(), 0);
    // No password at all.
    EXPECT_EQ(object_->RQCAPIMZT_PFXSign(provider.get(), nullptr, data.get(), 0, 0, &signature),
              kS_OK);
    EXPECT_EQ(lastError(), kBadArgument);
    // A user ID that would add a clause to the subject filter.
    EXPECT_EQ(object_->RQCAPICertConfig(subject.get(), pin.get(), 0), kS_OK);
    EXPECT_EQ(lastError(), kBadArgument);

    Variant list;
    variantInit(&list);
    // vt is preset to VT_I4, so the reset to VT_EMPTY shows that the member wrote the variant.
    list.vt = kVT_I4;
    // A built member: no match leaves no list and the selection's status.
    EXPECT_EQ(object_->RQXCAPIGetCertsEx(provider.get(), subject.get(), 0, 0, 0, &list), kS_OK);
    EXPECT_EQ(list.vt, kVT_EMPTY);
    EXPECT_EQ(lastError(), 5010);

    // The log must contain the constructor's line, which shows logging was active, and must not
    // contain the PIN.
    const std::string logs = nqd_test::readLogs();
    EXPECT_NE(logs.find("CMZTQoCAPINQD::CMZTQoCAPINQD Compile Time"), std::string::npos);
    EXPECT_EQ(logs.find("S3cretPin-4711"), std::string::npos);
}

} // namespace
