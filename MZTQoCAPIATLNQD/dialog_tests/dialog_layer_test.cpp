// The component's dialog layer against a scripted stand-in for the dialog
// program: what each dialog is asked, how its answer becomes a status, what
// carries over to the next dialog, and the hooks through which the crypto
// layers and the certificate stores reach it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "component_object.h"
#include "dialog/dialog_layer.h"
#include "dialog/dialog_settings.h"
#include "kelvane_dialog/launcher.h"
#include "platform/cert_store.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "qocapi/qocapi_state.h"
#include "qocapi/qoxcapi.h"
#include "qocapi/wpz.h"
#include "scripted_dialog.h"
// The crypto layers' side of the configuration hook, to call it as they do.
#include "../../QoCAPI/src/wpz_internal.h"

using namespace qo::platform;
namespace kd = kelvane::dialog;

namespace {

struct CertTemplate {
    const char* owner;
    const char* organisation;
    long serial;
    long days;
};

// Builds a self-signed certificate on a fresh P-256 key. Subject and issuer are one and the same
// name, so the list test can expect the issuer to equal the subject. Only the Certificate made
// from the X509 leaves; the key and the X509 are freed on return.
Certificate makeCertificate(const CertTemplate& request) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), X509_free);
    // OpenSSL counts versions from zero, so the value 2 makes an X.509 v3 certificate.
    X509_set_version(x509.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), request.serial);
    X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0);
    // Validity ends a whole number of days from now, e.g. 30 days is 86400 * 30 = 2592000 seconds
    // after notBefore, so notBefore always comes first.
    X509_gmtime_adj(X509_getm_notAfter(x509.get()), 86400L * request.days);
    X509_NAME* name = X509_get_subject_name(x509.get());
    // Appends one UTF-8 entry to the subject. A length of -1 means the value is NUL-terminated,
    // and location -1 appends it at the end, so the call order below fixes the C, O, CN, E order
    // that the subject string test expects.
    auto add = [name](const char* field, const char* value) {
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
    };
    add("C", "TW");
    add("O", request.organisation);
    add("CN", request.owner);
    add("emailAddress", "owner@trade.example");
    // Setting the issuer to the subject name is what makes the certificate self-issued.
    X509_set_issuer_name(x509.get(), name);
    X509_set_pubkey(x509.get(), key.get());
    // The certificate signs itself over SHA-256; the OpenSSL return values are not checked here.
    X509_sign(x509.get(), key.get(), EVP_sha256());
    return Certificate::fromX509(x509.get());
}

// Writes the certificate as PEM into a memory BIO and copies the text out. The copy must be made
// before the BIO is freed, because data points into the BIO's own buffer.
std::string pemOf(const Certificate& cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert.x509());
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// The three candidates in a fixed order that the tests rely on by index, e.g. index 2 is the
// third, serial 0x1003, listed as "1003".
const CertTemplate kCerts[] = {
    {"Alice Lin", "Firm A", 0x1001, 30},
    {"Bob Wu", "Firm B", 0x1002, 60},
    {"\xe9\x99\xb3\xe5\xa4\xa7\xe6\x96\x87", "Firm C", 0x1003, 90},
};

// Each test starts with no carried-over dialog state, english as the object's language, the
// layer's hooks installed and the registry naming the scripted program as the dialog program.
// dialog_ consumes one queued answer per dialog and numbers the requests it receives from 1.
class DialogLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Resets what carries from one dialog to the next (sort order, column widths, picture-code
        // places), so no earlier test's dialogs shape this one's.
        QoDlg_ResetCarryOver();
        ASSERT_GE(QoDlg_SetLanguage(page_, "english"), 0);
        // The crypto layers and certificate stores reach the dialogs only through these hooks, so
        // they are installed before any test calls in.
        QoDlg_InstallHooks();
        // From here on, every dialog the layer opens runs the scripted program, and its answers
        // come from dialog_.
        ASSERT_EQ(regSetValue(Hive::CurrentUser, kQoDlgProgramKey, kQoDlgProgramValue,
                              RegValue::string(scripted_dialog::Scenario::program())),
                  RegStatus::Ok);
        for (const CertTemplate& request : kCerts)
            certs_.push_back(makeCertificate(request));
    }
    void TearDown() override {
        // Cleanup only: a value a test removed itself is not there any more.
        (void)regDeleteValue(Hive::CurrentUser, kQoDlgProgramKey, kQoDlgProgramValue);
        // Takes the fixture's certificates out of the user's My store whether a test added them or
        // not; a failure to open or remove is ignored.
        std::unique_ptr<CertStore> my;
        if (openSystemStore(StoreLocation::CurrentUser, "My", true, my) == CertStatus::Ok)
            for (const Certificate& cert : certs_)
                my->remove(cert);
        QoDlg_ResetCarryOver();
    }

    // Builds the dialog list from all three certificates in their order, through the same
    // selection call the crypto layers use. The pointers refer into certs_ and are only needed
    // during the call.
    QoDlgCertificateList list() {
        std::vector<const Certificate*> pointers;
        for (const Certificate& cert : certs_)
            pointers.push_back(&cert);
        QoDlgCertificateList out;
        EXPECT_EQ(qoxCAPISelectCertificate(pointers.data(), pointers.size(), out), 0);
        return out;
    }

    // Puts the three certificates in the user's My store, reusing any copy already there, so a
    // lookup through the crypto layers finds candidates.
    void storeInMy() {
        std::unique_ptr<CertStore> my;
        ASSERT_EQ(openSystemStore(StoreLocation::CurrentUser, "My", true, my), CertStatus::Ok);
        for (const Certificate& cert : certs_)
            ASSERT_EQ(my->add(cert, AddMode::UseExisting), CertStatus::Ok);
    }

    // QoDlg_SelectOne shows the list last given to QoDlg_PrepareSelection, so the two calls must
    // come in this order.
    int selectOne() {
        EXPECT_EQ(QoDlg_PrepareSelection(list()), 0);
        return QoDlg_SelectOne();
    }

    // The scripted dialog program: answer() queues a reply, request(n), raw(n) and environment(n)
    // give what the n-th dialog received, and count() gives how many dialogs ran.
    scripted_dialog::Scenario dialog_;
    std::vector<Certificate> certs_;
    // The settings of the object whose call these dialogs belong to.
    QoDlgObjectSettings page_;
    // Must stay declared after page_: members are built in declaration order, so page_ exists when
    // the scope binds to it. While the scope lives, page_'s settings are the ones the dialogs use.
    QoDlgObjectScope pageScope_{page_};
};

// Checks the third entry field by field, then shows that an empty list is refused before any
// dialog starts.
TEST_F(DialogLayerTest, TheCertificateListDescribesEachCandidate) {
    const QoDlgCertificateList entries = list();
    ASSERT_EQ(entries.size(), 3u);
    const kd::CertificateEntry& e = entries[2];
    EXPECT_EQ(e.subject, "C=TW; O=Firm C; CN=\xe9\x99\xb3\xe5\xa4\xa7\xe6\x96\x87; "
                         "E=owner@trade.example");
    EXPECT_EQ(e.issuer, e.subject);
    EXPECT_EQ(e.owner, "\xe9\x99\xb3\xe5\xa4\xa7\xe6\x96\x87");
    EXPECT_EQ(e.issuerShort, e.owner);
    EXPECT_EQ(e.serial, "1003");
    EXPECT_EQ(e.email, "owner@trade.example");
    ASSERT_EQ(e.notBefore.size(), 19u);
    EXPECT_EQ(e.notBefore[4], '/');
    // The dates are compared as plain text; this orders them in time because the text has a fixed
    // width and starts with the year.
    EXPECT_LT(e.notBefore, e.notAfter);

    QoDlgCertificateList none;
    // An empty list is refused with 5005, and the following SelectOne refuses as well rather than
    // showing an older list; dialog_.count() stays 0.
    EXPECT_EQ(QoDlg_PrepareSelection(none), 5005);
    EXPECT_EQ(QoDlg_SelectOne(), 5005);
    EXPECT_EQ(dialog_.count(), 0);
}

// End to end through the crypto layers: the row index the user chose (2) comes back as a handle
// for certs_[2], and the request carries all three candidates in list order, the message set just
// before and the language set in SetUp.
TEST_F(DialogLayerTest, TheCryptoLayersGetTheCandidateTheUserChose) {
    storeInMy();
    // Answers are always queued before the call that opens the dialog.
    dialog_.answer(R"({"status":0,"index":2,"columnWidths":[210,80,80,80]})");
    qoxCAPISetSelectionMessage("Please select certificate");
    QoHandle* chosen = nullptr;
    ASSERT_EQ(QoXCAPI_GetUserCertificate("", nullptr, nullptr, 0x1, 0, &chosen), 0);
    ASSERT_NE(chosen, nullptr);
    EXPECT_TRUE(qoxCAPIHandleCertificate(chosen)->sameAs(certs_[2]));
    // The caller releases every handle it gets back.
    qoxCAPIReleaseHandle(chosen);

    ASSERT_EQ(dialog_.count(), 1);
    const kd::DialogRequest request = dialog_.request(1);
    EXPECT_EQ(request.kind, kd::DialogKind::SelectOne);
    ASSERT_EQ(request.certificates.size(), 3u);
    EXPECT_EQ(request.certificates[0].owner, "Alice Lin");
    EXPECT_EQ(request.certificates[1].owner, "Bob Wu");
    EXPECT_EQ(request.displayText, "Please select certificate");
    EXPECT_EQ(request.language, kd::kLanguageEnglish);

    // Several: the positions of the rows ticked, mapped back to candidates.
    dialog_.answer(R"({"status":0,"indices":[2,0],"columnWidths":[210,80,80,80]})");
    QoHandle** many = nullptr;
    std::uint32_t count = 0;
    ASSERT_EQ(QoXCAPI_GetUserCertificates("", 0x1, 0, &many, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_TRUE(qoxCAPIHandleCertificate(many[0])->sameAs(certs_[0]));
    EXPECT_TRUE(qoxCAPIHandleCertificate(many[1])->sameAs(certs_[2]));
    qoxCAPIReleaseHandles(many, count);
    EXPECT_EQ(dialog_.request(2).kind, kd::DialogKind::SelectMany);
}

// For each way a dialog can end, the status returned equals QoDlg_GetStatus() afterwards, and no
// chosen index is left behind.
TEST_F(DialogLayerTest, EveryEndOfADialogBecomesTheLayersStatus) {
    struct Case {
        const char* what;
        const char* answer; // null: the program answers nothing
        std::function<int()> open;
        int expected;
    };
    // With no answer queued, the scripted program gives no reply, and the layer reports 5001, the
    // same status as a several-certificates dialog with nothing ticked.
    const Case cases[] = {
        {"selection cancelled", R"({"status":5070})", [this] { return selectOne(); }, 5070},
        {"selection timed out", R"({"status":5078})", [this] { return selectOne(); }, 5078},
        {"several, none ticked", R"({"status":5001})",
         [this] {
             EXPECT_EQ(QoDlg_PrepareSelection(list()), 0);
             return QoDlg_SelectMany();
         },
         5001},
        {"wrong picture code", R"({"status":5038})", [] { return QoDlg_Confirm(0); }, 5038},
        {"picture code typed", R"({"status":0})", [] { return QoDlg_Confirm(0); }, 0},
        {"PIN pad cancelled", R"({"status":5070})",
         [] {
             kelvane::SecretBuffer pin;
             return QoXCAPI_PromptPassword(0, 0, pin);
         },
         5070},
        {"file of another type", R"({"status":5079})",
         [] {
             std::string path;
             return QoDlg_OpenFile(QoDlgFileDialog{}, path);
         },
         5079},
        {"message box: no", R"({"status":5070,"button":"no"})",
         [] {
             return QoDlg_MessageBox("Replace?", "", kd::MessageButtons::YesNo,
                                     kd::MessageIcon::Question);
         },
         5070},
        {"no answer at all", nullptr, [this] { return selectOne(); }, 5001},
    };
    // Each case opens exactly one dialog, so each case consumes only its own answer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A null answer leaves the queue empty, so that case's dialog ends with no reply.
        if (c.answer != nullptr)
            dialog_.answer(c.answer);
        EXPECT_EQ(c.open(), c.expected);
        EXPECT_EQ(QoDlg_GetStatus(), c.expected);
        // After any ending other than OK, the chosen list must be empty.
        EXPECT_TRUE(QoDlg_TakeChosen().empty());
    }

    // A program that cannot be started is a dialog that failed.
    ASSERT_EQ(regSetValue(Hive::CurrentUser, kQoDlgProgramKey, kQoDlgProgramValue,
                          RegValue::string(dialog_.folder() + "/absent")),
              RegStatus::Ok);
    // The registry now names a path that does not exist; the dialog cannot start and Confirm
    // reports 5001.
    EXPECT_EQ(QoDlg_Confirm(0), 5001);
}

// The sort order carries over even after a cancel, while column widths carry over only after OK,
// and a width over 400 falls back to its default: [300,500,90,70] becomes {300,80,90,70}.
TEST_F(DialogLayerTest, SortOrderAndColumnWidthsCarryOverToTheNextSelection) {
    // Cancelled, but the user sorted: the order is kept, the widths are not.
    dialog_.answer(R"({"status":5070,"sort":{"column":0,"descending":false}})");
    EXPECT_EQ(selectOne(), 5070);
    // OK after sorting by the end date descending and widening columns; a
    // width beyond 400 is not remembered.
    dialog_.answer(R"({"status":0,"index":1,"sort":{"column":2,"descending":true},)"
                   R"("columnWidths":[300,500,90,70]})");
    EXPECT_EQ(selectOne(), 0);
    EXPECT_EQ(QoDlg_TakeChosen(), (std::vector<std::uint32_t>{1}));
    dialog_.answer(R"({"status":5078})");
    EXPECT_EQ(selectOne(), 5078);

    ASSERT_EQ(dialog_.count(), 3);
    // The first dialog has nothing carried: column -1, meaning no sort yet.
    EXPECT_EQ(dialog_.request(1).sort, (kd::SortState{-1, false}));
    EXPECT_EQ(dialog_.request(1).columnWidths, kd::kDefaultColumnWidths);
    EXPECT_EQ(dialog_.request(2).sort, (kd::SortState{0, false}));
    EXPECT_EQ(dialog_.request(2).columnWidths, kd::kDefaultColumnWidths);
    // The third dialog sees what the second's OK left: end-date column 2 descending, and the
    // widths with the 500 dropped.
    EXPECT_EQ(dialog_.request(3).sort, (kd::SortState{2, true}));
    EXPECT_EQ(dialog_.request(3).columnWidths, (kd::ColumnWidths{300, 80, 90, 70}));
    // The several-certificates dialog shares them.
    dialog_.answer(R"({"status":5070})");
    // The several-certificates dialog reads the same carried sort as the single one.
    ASSERT_EQ(QoDlg_PrepareSelection(list()), 0);
    EXPECT_EQ(QoDlg_SelectMany(), 5070);
    EXPECT_EQ(dialog_.request(4).sort, (kd::SortState{2, true}));
}

// Three answers for three dialogs. The first gets the default places; the shuffle flag makes a new
// valid layout; and a later call without the flag shows that layout again.
TEST_F(DialogLayerTest, PictureCodePlacesStayUntilTheNextShuffle) {
    dialog_.answer(R"({"status":0})");
    dialog_.answer(R"({"status":0})");
    dialog_.answer(R"({"status":0})");
    EXPECT_EQ(QoDlg_Confirm(0), 0);
    EXPECT_EQ(QoDlg_Confirm(kQoDlgShufflePlacesFlag), 0);
    EXPECT_EQ(QoDlg_Confirm(0), 0);
    EXPECT_EQ(dialog_.request(1).places, kd::kDefaultPlaces);
    EXPECT_TRUE(kd::isValidPlaces(dialog_.request(2).places));
    EXPECT_EQ(dialog_.request(3).places, dialog_.request(2).places);
    // Each dialog shows a code of its own, made by the layer.
    EXPECT_TRUE(kd::isValidConfirmationCode(dialog_.request(1).code.str()));
}

// Flag bits 0x800 and 0x400 each choose a PIN pad mode and 0xC00 gives both, while the
// password-box option turns the dialog into a Password kind. An empty entry is refused with 5909,
// and with 0x40 of these entries only "a1b2c3d4" is accepted.
TEST_F(DialogLayerTest, PinPadAndPasswordRules) {
    struct Case {
        const char* typed;
        std::uint32_t flags;
        std::uint32_t options;
        int expected;
        int pinMode;
        kd::DialogKind kind;
    };
    const Case cases[] = {
        {"S3cretPIN", 0, 0, 0, kd::kPinPadFull, kd::DialogKind::PinPad},
        {"S3cretPIN", 0x800, 0, 0, kd::kPinPadKeysOnly, kd::DialogKind::PinPad},
        {"S3cretPIN", 0x400, 0, 0, kd::kPinPadCompact, kd::DialogKind::PinPad},
        {"S3cretPIN", 0xC00, 0, 0, kd::kPinPadBoth, kd::DialogKind::PinPad},
        {"S3cretPIN", 0x400, kQoDlgPasswordBoxOption, 0, kd::kPinPadCompact,
         kd::DialogKind::Password},
        {"", 0, 0, 5909, kd::kPinPadFull, kd::DialogKind::PinPad},
        {"a1b2c3d4", 0x40, 0, 0, kd::kPinPadFull, kd::DialogKind::PinPad},
        {"123456ab", 0x40, 0, 5909, kd::kPinPadFull, kd::DialogKind::PinPad},
        {"ab567890", 0x40, 0, 5909, kd::kPinPadFull, kd::DialogKind::PinPad},
        {"aaaaaa1", 0x40, 0, 5909, kd::kPinPadFull, kd::DialogKind::PinPad},
        {"abc12", 0x40, 0, 5909, kd::kPinPadFull, kd::DialogKind::PinPad},
        {"abc 1234", 0x40, 0, 5909, kd::kPinPadFull, kd::DialogKind::PinPad},
    };
    // Each case opens exactly one dialog, so the running count n is that case's request number.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // The typed text is spliced into the JSON as is; no case holds a quote or backslash, so
        // the answer stays valid JSON.
        dialog_.answer(std::string(R"({"status":0,"password":")") + c.typed + "\"}");
        kelvane::SecretBuffer typed;
        EXPECT_EQ(QoXCAPI_PromptPassword(c.flags, c.options, typed), c.expected);
        // A refused entry must leave the buffer empty, not holding the rejected text.
        EXPECT_EQ(typed.str(), c.expected == 0 ? c.typed : "");
        ++n;
        const kd::DialogRequest request = dialog_.request(n);
        EXPECT_EQ(request.kind, c.kind);
        if (c.kind == kd::DialogKind::PinPad) {
            EXPECT_EQ(request.pinMode, c.pinMode);
        }
    }
    // Through the crypto layers' hook: the buffer gets the text, and nothing
    // typed ever goes back out in a later request.
    dialog_.answer(R"({"status":0,"password":"S3cretPIN"})");
    char buffer[260];
    ASSERT_EQ(qoxCAPIPromptPassword(0, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "S3cretPIN");
    dialog_.answer(R"({"status":0,"password":"S3cretPIN"})");
    // Four bytes cannot hold nine characters plus the NUL, so the call returns 5003 and leaves an
    // empty string.
    char tiny[4];
    EXPECT_EQ(qoxCAPIPromptPassword(0, tiny, sizeof tiny), 5003);
    EXPECT_STREQ(tiny, "");
    dialog_.answer(R"({"status":5070})");
    // buffer still holds "S3cretPIN" from the first hook call, so the empty string here proves
    // that a cancel clears it.
    EXPECT_EQ(qoxCAPIPromptPassword(0, buffer, sizeof buffer), 5070);
    EXPECT_STREQ(buffer, "");
    // raw(i) is the request text exactly as the program got it; the loop covers every dialog of
    // this test.
    for (int i = 1; i <= dialog_.count(); ++i)
        EXPECT_EQ(dialog_.raw(i).find("S3cretPIN"), std::string::npos) << i;
}

// Display text a page sets is spent by one selection dialog, while the HTML flag stays with the
// object. The 21 is the UTF-16 length of the text.
TEST_F(DialogLayerTest, WhatAPageSetIsShownOnceAndNothingElseLeaves) {
    // The page's data goes to one selection dialog as its display text, and
    // is gone afterwards.
    ASSERT_EQ(QoDlg_SetDisplayTextW(page_, u"Pay 100 to account 42", 21), 0);
    QoDlg_SetHtmlFlag(page_, 0x2000);
    dialog_.answer(R"({"status":0,"index":0})");
    EXPECT_EQ(selectOne(), 0);
    // The selection spends the display text: the object's optional value is empty afterwards.
    EXPECT_FALSE(page_.displayText.has_value());
    dialog_.answer(R"({"status":5070})");
    EXPECT_EQ(selectOne(), 5070);
    EXPECT_EQ(dialog_.request(1).displayText, "Pay 100 to account 42");
    EXPECT_TRUE(dialog_.request(1).html);
    EXPECT_EQ(dialog_.request(2).displayText, "");
    EXPECT_TRUE(dialog_.request(2).html); // the flag stays for the object

    // The variable that makes the program report its buttons' places never
    // reaches a dialog shown for a page.
    setenv(kd::kTestGeometryVariable, (dialog_.folder() + "/geometry").c_str(), 1);
    dialog_.answer(R"({"status":0})");
    EXPECT_EQ(QoDlg_Confirm(0), 0);
    unsetenv(kd::kTestGeometryVariable);
    // The third dialog's environment drops the geometry variable but keeps the scripted program's
    // own variable, and no geometry file was written.
    EXPECT_EQ(dialog_.environment(3).find(kd::kTestGeometryVariable), std::string::npos);
    EXPECT_NE(dialog_.environment(3).find(scripted_dialog::kVariable), std::string::npos);
    EXPECT_FALSE(kelvane_test::pathExists(dialog_.folder() + "/geometry"));
}

// Everything set on page_ stays out of a dialog shown while another object's scope is in effect,
// and shows again once that scope ends.
TEST_F(DialogLayerTest, AnotherObjectsSettingsNeverReachTheDialog) {
    // Everything this fixture's object sets for its dialogs...
    ASSERT_GE(QoDlg_SetLanguage(page_, "jp"), 0);
    QoDlg_SetTitle(page_, u"Page A");
    QoDlg_SetLogo(page_, 30052);
    ASSERT_EQ(QoDlg_SetFont(page_, u"Serif", 30), 0);
    QoDlg_SetHtmlFlag(page_, 0x2000);
    ASSERT_EQ(QoDlg_SetDisplayTextW(page_, u"Pay 100 to account 42", 21), 0);
    // ...is nowhere in the selection of another object.
    const auto expectDefaults = [](const kd::DialogRequest& request) {
        EXPECT_EQ(request.language, QoDlg_SystemDefaultLanguage());
        EXPECT_EQ(request.title, "");
        EXPECT_EQ(request.logo, kQoDlgDefaultLogo);
        EXPECT_EQ(request.fontFace, "Arial");
        EXPECT_EQ(request.fontHeight, 16);
        EXPECT_FALSE(request.html);
        EXPECT_EQ(request.displayText, "");
    };
    {
        // While otherScope lives, dialogs use other's settings. At the closing brace it is
        // destroyed and page_'s scope applies again, as request 2 shows.
        QoDlgObjectSettings other;
        QoDlgObjectScope otherScope(other);
        dialog_.answer(R"({"status":5070})");
        EXPECT_EQ(selectOne(), 5070);
    }
    expectDefaults(dialog_.request(1));
    // The other object's selection did not spend page_'s display text.
    EXPECT_TRUE(page_.displayText.has_value()) << "another object's selection spends none of it";

    // Back in this object's call its own settings show.
    dialog_.answer(R"({"status":5070})");
    EXPECT_EQ(selectOne(), 5070);
    const kd::DialogRequest own = dialog_.request(2);
    // The language name "jp" set above arrives as the Japanese constant.
    EXPECT_EQ(own.language, kd::kLanguageJapanese);
    EXPECT_EQ(own.title, "Page A");
    EXPECT_EQ(own.logo, 30052);
    EXPECT_EQ(own.displayText, "Pay 100 to account 42");
}

// Adding to the user's Root store asks first: a cancel gives Cancelled and leaves the store empty,
// an OK adds the certificate. The question names the certificate and its thumbprint.
TEST_F(DialogLayerTest, RootAdditionsNeedTheUsersYes) {
    std::unique_ptr<CertStore> root;
    ASSERT_EQ(openSystemStore(StoreLocation::CurrentUser, "Root", true, root), CertStatus::Ok);
    std::vector<Certificate> present;

    dialog_.answer(R"({"status":5070})");
    const CertStatus refused = root->add(certs_[0], AddMode::New);
    EXPECT_EQ(refused, CertStatus::Cancelled);
    // The store's Cancelled status maps to the dialog's cancel code 5070, not to the 5001 also
    // passed in.
    EXPECT_EQ(qoxCAPIKeyStatusCode(refused, 5001), 5070);
    ASSERT_EQ(root->certificates(present), CertStatus::Ok);
    EXPECT_TRUE(present.empty());

    dialog_.answer(R"({"status":0})");
    EXPECT_EQ(root->add(certs_[0], AddMode::New), CertStatus::Ok);
    ASSERT_EQ(root->certificates(present), CertStatus::Ok);
    ASSERT_EQ(present.size(), 1u);
    EXPECT_TRUE(present[0].sameAs(certs_[0]));

    ASSERT_EQ(dialog_.count(), 2);
    const kd::DialogRequest asked = dialog_.request(1);
    EXPECT_EQ(asked.kind, kd::DialogKind::RootConfirm);
    ASSERT_EQ(asked.certificates.size(), 1u);
    EXPECT_EQ(asked.certificates[0].owner, "Alice Lin");
    EXPECT_EQ(asked.thumbprint, QoDlg_Thumbprint(certs_[0]));
    // The thumbprint is 40 characters long and matches what QoDlg_Thumbprint computes for the same
    // certificate.
    EXPECT_EQ(asked.thumbprint.size(), 40u);

    // Without an answer (the program failed) nothing is added either.
    EXPECT_EQ(root->add(certs_[1], AddMode::New), CertStatus::Cancelled);
    // Root is not cleaned by TearDown, which only empties My, so the test removes what it added.
    EXPECT_EQ(root->remove(certs_[0]), CertStatus::Ok);
}

// The dialog gets the record's folder, password and mode with the user ID and the object's
// language and title, and on OK writes the edited values back into the record.
TEST_F(DialogLayerTest, TheCertificateConfigurationDialogEditsTheRecord) {
    QoDlg_SetTitle(page_, u"Firm B");
    QoWpzRecord record;
    record.folder = "/home/u/certs";
    record.password = kelvane::SecretBuffer(std::string("Old \"pass\""));
    record.mode = QO_WPZ_MODE_STORED;
    dialog_.answer(R"({"status":0,"folder":"/home/u/\u65b0\u6191\u8b49","password":"New#1",)"
                   R"("mode":3})");
    ASSERT_EQ(QoDlg_CertConfig("A123456789", record), 0);
    EXPECT_EQ(QoDlg_GetStatus(), 0);
    EXPECT_EQ(record.folder, "/home/u/\xe6\x96\xb0\xe6\x86\x91\xe8\xad\x89");
    EXPECT_EQ(record.password.str(), "New#1");
    // Mode 3 in the answer becomes QO_WPZ_MODE_EVERY_USE; the stored mode went out as
    // kCertModeStored.
    EXPECT_EQ(record.mode, QO_WPZ_MODE_EVERY_USE);
    const kd::DialogRequest asked = dialog_.request(1);
    EXPECT_EQ(asked.kind, kd::DialogKind::CertConfig);
    EXPECT_EQ(asked.userId, "A123456789");
    EXPECT_EQ(asked.folder, "/home/u/certs");
    EXPECT_EQ(asked.password.str(), "Old \"pass\"");
    EXPECT_EQ(asked.passwordMode, kd::kCertModeStored);
    EXPECT_EQ(asked.language, kd::kLanguageEnglish);
    EXPECT_EQ(asked.title, "Firm B");

    // No password set and a mode the record should not hold: the dialog
    // gets an empty password and the default mode, and an empty password
    // comes back as set.
    QoWpzRecord fresh;
    // '7' is not a mode the record should hold, so the dialog is sent kCertModeFirstUse; mode 1 in
    // the answer then sets QO_WPZ_MODE_STORED.
    fresh.mode = '7';
    dialog_.answer(R"({"status":0,"folder":"/srv/p12","password":"","mode":1})");
    ASSERT_EQ(QoDlg_CertConfig("B2", fresh), 0);
    EXPECT_EQ(dialog_.request(2).password.str(), "");
    // The raw text shows the password key is sent with an empty value rather than left out.
    EXPECT_NE(dialog_.raw(2).find(R"("password":"")"), std::string::npos) << dialog_.raw(2);
    EXPECT_EQ(dialog_.request(2).passwordMode, kd::kCertModeFirstUse);
    EXPECT_EQ(fresh.folder, "/srv/p12");
    EXPECT_TRUE(fresh.password.empty());
    EXPECT_EQ(fresh.mode, QO_WPZ_MODE_STORED);
}

// Any ending other than OK leaves folder, password and mode as they were, and a user ID the dialog
// cannot take is refused with 5005 before a dialog starts.
TEST_F(DialogLayerTest, ACertificateConfigurationWithoutOkLeavesTheRecordAlone) {
    const struct {
        const char* what;
        const char* answer; // null: the program answers nothing
        const char* userId;
        int expected;
    } cases[] = {
        {"cancelled", R"({"status":5070})", "A123456789", 5070},
        {"timed out", R"({"status":5078})", "A123456789", 5078},
        {"failed", R"({"status":5001})", "A123456789", 5001},
        {"OK without a folder", R"({"status":0,"password":"x","mode":1})", "A123456789", 5001},
        {"no answer at all", nullptr, "A123456789", 5001},
        {"user ID too long", nullptr, "A1234567890123456789", 5005},
        {"no user ID", nullptr, "", 5005},
    };
    // The hook is the crypto layers' way to the dialog; it is fetched once and called for every
    // case.
    QoCertConfigDialogFn hook = qoxCAPICertConfigDialogHook();
    ASSERT_NE(hook, nullptr) << "the layer installs the configuration dialog";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.answer != nullptr)
            dialog_.answer(c.answer);
        QoWpzRecord record;
        record.folder = "/home/u/certs";
        record.password = kelvane::SecretBuffer(std::string("Kept#1"));
        record.mode = QO_WPZ_MODE_EVERY_USE;
        // The crypto layers reach the dialog through the hook.
        EXPECT_EQ(hook(0, c.userId, record), c.expected);
        EXPECT_EQ(QoDlg_GetStatus(), c.expected);
        EXPECT_EQ(record.folder, "/home/u/certs");
        EXPECT_EQ(record.password.str(), "Kept#1");
        EXPECT_EQ(record.mode, QO_WPZ_MODE_EVERY_USE);
    }
    // A request the dialog cannot show starts no dialog.
    EXPECT_EQ(dialog_.count(), 5);
}

// Adds one component object per test, created after the base SetUp has put the program and hooks
// in place and released before the base TearDown.
class DialogMemberTest : public DialogLayerTest {
protected:
    void SetUp() override {
        DialogLayerTest::SetUp();
        object_ = new mztqocapi::CMZTQoCAPINQD;
    }
    void TearDown() override {
        object_->Release();
        DialogLayerTest::TearDown();
    }
    // Reads the object's last error code; if GetErrorCode sets nothing, -1 comes back.
    std::int32_t lastError() {
        std::int32_t status = -1;
        object_->GetErrorCode(&status);
        return status;
    }
    mztqocapi::CMZTQoCAPINQD* object_ = nullptr;
};

// Owns a Bstr made from UTF-16 text and frees it when it goes out of scope.
class Text {
public:
    explicit Text(const std::u16string& text)
        : s_(bstrAlloc(text.data(), static_cast<std::uint32_t>(text.size()))) {}
    ~Text() { bstrFree(s_); }
    Bstr get() const { return s_; }

private:
    Bstr s_;
};

// Each byte becomes one UTF-16 unit, which keeps ASCII text such as PEM unchanged.
std::u16string wide(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// The call itself returns 0; the dialog's status comes through result. The UTF-16 message reaches
// the program as UTF-8, and the PEM certificate is listed on its own.
TEST_F(DialogMemberTest, ShowCertificateDlgShowsTheCertificateUnderTheMessage) {
    dialog_.answer(R"({"status":0})");
    const Text message(u"\u8acb\u78ba\u8a8d\u6191\u8b49");
    const Text cert(wide(pemOf(certs_[1])));
    std::int32_t result = -1;
    ASSERT_EQ(object_->RQCAPIShowCertificateDlg(message.get(), cert.get(), &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(lastError(), 0);
    const kd::DialogRequest request = dialog_.request(1);
    EXPECT_EQ(request.kind, kd::DialogKind::ShowCertificate);
    EXPECT_EQ(request.message, "\xe8\xab\x8b\xe7\xa2\xba\xe8\xaa\x8d\xe6\x86\x91\xe8\xad\x89");
    ASSERT_EQ(request.certificates.size(), 1u);
    EXPECT_EQ(request.certificates[0].owner, "Bob Wu");

    dialog_.answer(R"({"status":5078})");
    ASSERT_EQ(object_->RQCAPIShowCertificateDlg(message.get(), cert.get(), &result), 0);
    EXPECT_EQ(result, 5078);

    // Nothing to show: no dialog.
    ASSERT_EQ(object_->RQCAPIShowCertificateDlg(message.get(), nullptr, &result), 0);
    EXPECT_EQ(result, 5005);
    const Text garbage(u"not a certificate");
    ASSERT_EQ(object_->RQCAPIShowCertificateDlg(message.get(), garbage.get(), &result), 0);
    EXPECT_NE(result, 0);
    EXPECT_EQ(lastError(), result);
    EXPECT_EQ(dialog_.count(), 2);
}

TEST_F(DialogMemberTest, GetFilePathAsksForAFileOfTheType) {
    const std::string documents = documentsFolder();
    // The start folder is created first so that it exists when the layer checks it.
    ASSERT_TRUE(makePrivateFolder(documents));
    dialog_.answer(R"({"status":0,"path":"/home/someone/Documents/order.txt"})");
    const Text title(u"Open"), label(u"Orders"), type(u"txt"), start(wide(documents)),
        name(u"../../order.txt");
    Bstr path = nullptr;
    ASSERT_EQ(object_->RQCAPI_GetFilePath(title.get(), label.get(), type.get(), start.get(),
                                          name.get(), &path),
              0);
    ASSERT_NE(path, nullptr);
    // The path comes back as a Bstr that the caller frees.
    EXPECT_EQ(std::u16string(path, bstrLength(path)), u"/home/someone/Documents/order.txt");
    bstrFree(path);
    EXPECT_EQ(lastError(), 0);
    kd::DialogRequest request = dialog_.request(1);
    EXPECT_EQ(request.kind, kd::DialogKind::OpenFile);
    EXPECT_EQ(request.title, "Open");
    EXPECT_EQ(request.filterLabel, "Orders");
    EXPECT_EQ(request.pattern, "*.txt");
    EXPECT_EQ(request.defaultExtension, ".txt");
    EXPECT_FALSE(request.pfxCheck);
    EXPECT_EQ(request.initialFolder, documents);
    EXPECT_EQ(request.fileName, "order.txt");

    // A start folder a page may not name is not used; a cancel gives no path.
    dialog_.answer(R"({"status":5070})");
    const Text secret(u"/etc"), any(u"*.p12;*.pfx");
    // "/etc" as the start folder is not passed on (initialFolder is empty), a pattern already
    // holding wildcards goes through as is, and the file name may be null.
    ASSERT_EQ(object_->RQCAPI_GetFilePath(title.get(), label.get(), any.get(), secret.get(),
                                          nullptr, &path),
              0);
    // On cancel the path stays null and lastError() reports 5070.
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(lastError(), 5070);
    request = dialog_.request(2);
    EXPECT_EQ(request.initialFolder, "");
    EXPECT_EQ(request.pattern, "*.p12;*.pfx");
}

} // namespace
