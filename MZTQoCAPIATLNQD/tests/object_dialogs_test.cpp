// What pages set for their dialogs, across the component objects of one
// process. Each gateway session's adapter copy creates its own object, but
// every copy creates it from the one registered component library, which
// the process loads once: whatever the library keeps outside the objects,
// all sessions share. A page's display text must reach only its own
// object's next selection, and only that one.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "mztqocapi/imztqocapinqd.h"
#include "platform/cert_store.h"
#include "platform/certificate.h"
#include "platform/registry.h"
#include "scripted_dialog.h"
#include "test_support.h"

using namespace qo::platform;
using nqd_test::Arg;
using nqd_test::take;

namespace {

constexpr const char* kLibrary = MZTQOCAPI_LIBRARY;
constexpr const char* kDialogProgramKey = "Software\\MZTKelvane\\Component";
constexpr const char* kDialogProgramValue = "DialogProgram";

constexpr std::int32_t kInteractive = 0x1;
// What RQXCAPISelectCert shows when the page gave no text of its own.
constexpr const char* kSelectMessage = "Please select certificate";
constexpr const char16_t* kAllThree = u"O=Kelvane Dialogs";
constexpr const char16_t* kOnlyOne = u"CN=Dialog One";
constexpr const char16_t* kNobody = u"CN=Nobody Here";

Certificate makeCertificate(const char* owner, long serial) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), X509_free);
    X509_set_version(x509.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509.get()), 86400L * 30);
    X509_NAME* name = X509_get_subject_name(x509.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Kelvane Dialogs"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(owner), -1, -1, 0);
    X509_set_issuer_name(x509.get(), name);
    X509_set_pubkey(x509.get(), key.get());
    X509_sign(x509.get(), key.get(), EVP_sha256());
    return Certificate::fromX509(x509.get());
}

std::string realPath(const char* path) {
    char resolved[PATH_MAX];
    return realpath(path, resolved) != nullptr ? resolved : path;
}

// The loaded library a component object's code comes from.
std::string libraryOf(IMZTQoCAPINQD* object) {
    Dl_info info{};
    void* vtable = *reinterpret_cast<void**>(object);
    return dladdr(vtable, &info) != 0 && info.dli_fname != nullptr ? realPath(info.dli_fname)
                                                                   : std::string();
}

class ObjectDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        comInitialize();
        ASSERT_EQ(comRegisterServer(kLibrary), kS_OK);
        ASSERT_EQ(regSetValue(Hive::CurrentUser, kDialogProgramKey, kDialogProgramValue,
                              RegValue::string(scripted_dialog::Scenario::program())),
                  RegStatus::Ok);
        certs_ = {makeCertificate("Dialog One", 0x2001), makeCertificate("Dialog Two", 0x2002),
                  makeCertificate("Dialog Three", 0x2003)};
        std::unique_ptr<CertStore> my;
        ASSERT_EQ(openSystemStore(StoreLocation::CurrentUser, "My", true, my), CertStatus::Ok);
        for (const Certificate& cert : certs_)
            ASSERT_EQ(my->add(cert, AddMode::UseExisting), CertStatus::Ok);
        // Two sessions of two origins: one object each.
        for (ComPtr<IMZTQoCAPINQD>* object : {&pageA_, &pageB_})
            ASSERT_EQ(
                comCreateInstance(kCLSID_MZTQoCAPINQD, nullptr, kIID_IMZTQoCAPINQD, object->put()),
                kS_OK);
    }
    void TearDown() override {
        pageA_.reset();
        pageB_.reset();
        std::unique_ptr<CertStore> my;
        if (openSystemStore(StoreLocation::CurrentUser, "My", true, my) == CertStatus::Ok)
            for (const Certificate& cert : certs_)
                my->remove(cert);
        // Cleanup only: a value a test removed itself is not there any more.
        (void)regDeleteValue(Hive::CurrentUser, kDialogProgramKey, kDialogProgramValue);
        comUninitialize();
    }

    static void setDisplayMessage(IMZTQoCAPINQD* page, const char16_t* text) {
        Arg message(text);
        ASSERT_EQ(page->RQCAPISetDisplayMessage(message.get()), kS_OK);
    }
    // A selection of one certificate; the status it left.
    static std::int32_t selectCert(IMZTQoCAPINQD* page, const char16_t* subject,
                                   std::int32_t flags) {
        Arg filter(subject);
        Bstr serial = nullptr;
        EXPECT_EQ(page->RQXCAPISelectCert(filter.get(), flags, 0, &serial), kS_OK);
        take(serial);
        std::int32_t status = -1;
        page->GetErrorCode(&status);
        return status;
    }
    // A signature over `data`; the status it left.
    static std::int32_t auth(IMZTQoCAPINQD* page, const char16_t* data, const char16_t* subject,
                             std::int32_t flags) {
        Arg d(data), s(subject), provider(u""), pin(u"");
        Bstr signature = nullptr;
        EXPECT_EQ(
            page->RQCAPIAuth(d.get(), s.get(), provider.get(), pin.get(), flags, 0, &signature),
            kS_OK);
        take(signature);
        std::int32_t status = -1;
        page->GetErrorCode(&status);
        return status;
    }

    scripted_dialog::Scenario dialog_;
    std::vector<Certificate> certs_;
    ComPtr<IMZTQoCAPINQD> pageA_;
    ComPtr<IMZTQoCAPINQD> pageB_;
};

TEST_F(ObjectDialogs, TwoObjectsShareOneLoadedLibrary) {
    // The premise of the tests below, as it holds in the gateway: a second
    // object does not bring a second copy of the component's state.
    EXPECT_EQ(libraryOf(pageA_.get()), realPath(kLibrary));
    EXPECT_EQ(libraryOf(pageB_.get()), libraryOf(pageA_.get()));
}

TEST_F(ObjectDialogs, APagesTextNeverReachesAnotherObjectsSelection) {
    const struct {
        const char* what;
        std::function<void()> leaveText; // page A, no dialog shown
    } cases[] = {
        {"display message", [this] { setDisplayMessage(pageA_.get(), u"A: pay 100 to 42"); }},
        {"data to sign, non-interactive",
         [this] { EXPECT_EQ(auth(pageA_.get(), u"A: pay 100 to 42", kNobody, 0), 5010); }},
        {"data to sign, one match",
         [this] { EXPECT_NE(auth(pageA_.get(), u"A: pay 100 to 42", kOnlyOne, 0), 0); }},
    };
    int dialogs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.leaveText();
        ASSERT_EQ(dialog_.count(), dialogs) << "page A showed no dialog";
        dialog_.answer(R"({"status":5070})");
        EXPECT_EQ(selectCert(pageB_.get(), kAllThree, kInteractive), 5070);
        ASSERT_EQ(dialog_.count(), ++dialogs);
        const std::string raw = dialog_.raw(dialogs);
        EXPECT_EQ(raw.find("A: pay"), std::string::npos) << raw;
        EXPECT_EQ(dialog_.request(dialogs).displayText, kSelectMessage);
    }

    // Page B's own text is shown, and page A's is not spent by it.
    setDisplayMessage(pageA_.get(), u"A: pay 100 to 42");
    setDisplayMessage(pageB_.get(), u"B: sign order 7");
    dialog_.answer(R"({"status":5070})");
    dialog_.answer(R"({"status":5070})");
    EXPECT_EQ(selectCert(pageB_.get(), kAllThree, kInteractive), 5070);
    EXPECT_EQ(selectCert(pageA_.get(), kAllThree, kInteractive), 5070);
    EXPECT_EQ(dialog_.request(dialogs + 1).displayText, "B: sign order 7");
    EXPECT_EQ(dialog_.request(dialogs + 2).displayText, "A: pay 100 to 42");
}

TEST_F(ObjectDialogs, AnObjectsTextIsSpentByItsFirstSelection) {
    const struct {
        const char* what;
        const char* answer; // null: no answer (the dialog failed) or no dialog
        const char16_t* subject;
        std::int32_t flags;
        std::int32_t status;
        bool dialogShown;
    } cases[] = {
        {"chosen", R"({"status":0,"index":0})", kAllThree, kInteractive, 0, true},
        {"cancelled", R"({"status":5070})", kAllThree, kInteractive, 5070, true},
        {"timed out", R"({"status":5078})", kAllThree, kInteractive, 5078, true},
        {"dialog failed", nullptr, kAllThree, kInteractive, 5001, true},
        {"one match, no dialog", nullptr, kOnlyOne, 0, 0, false},
        {"no match", nullptr, kNobody, kInteractive, 5010, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = dialog_.count();
        setDisplayMessage(pageA_.get(), u"A: pay 100 to 42");
        if (c.answer != nullptr)
            dialog_.answer(c.answer);
        EXPECT_EQ(selectCert(pageA_.get(), c.subject, c.flags), c.status);
        ASSERT_EQ(dialog_.count(), before + (c.dialogShown ? 1 : 0));
        if (c.dialogShown) {
            EXPECT_EQ(dialog_.request(before + 1).displayText, "A: pay 100 to 42");
        }

        dialog_.answer(R"({"status":5070})");
        EXPECT_EQ(selectCert(pageA_.get(), kAllThree, kInteractive), 5070);
        const int next = dialog_.count();
        EXPECT_EQ(dialog_.raw(next).find("A: pay"), std::string::npos);
        EXPECT_EQ(dialog_.request(next).displayText, kSelectMessage);
    }

    // The data of a signature is shown by its own selection, then spent.
    dialog_.answer(R"({"status":5070})");
    EXPECT_EQ(auth(pageA_.get(), u"A: sign contract 9", kAllThree, kInteractive), 5070);
    EXPECT_EQ(dialog_.request(dialog_.count()).displayText, "A: sign contract 9");
    dialog_.answer(R"({"status":5070})");
    EXPECT_EQ(selectCert(pageA_.get(), kAllThree, kInteractive), 5070);
    EXPECT_EQ(dialog_.request(dialog_.count()).displayText, kSelectMessage);
}

} // namespace
