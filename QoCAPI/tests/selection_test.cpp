// The filter language and the choice of one or several certificates.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/key_provider.h"
#include "qocapi/qocapi_state.h"
#include "qocapi/qoxcapi.h"
#include "qocapi_world.h"

using qotest::certificate;
using qotest::commonName;
using qotest::storeSetOf;

namespace {

// One row of a filter table: the filter text, the selection flags passed through, and the status
// the validator must return.
struct FilterCase {
    const char* filter;
    std::uint32_t flags;
    int status;
};

// Releases its handle at the end of a scope.
struct Handle {
    // Defaults to null so a Handle that is never filled still runs its destructor; the release
    // runs even when an ASSERT leaves the test early.
    QoHandle* h = nullptr;
    ~Handle() { qoxCAPIReleaseHandle(h); }
};

// Builds a store set from the named fixture certificates and asks for one certificate. When chosen
// is given it receives the common name on success and an empty string on any failure, so tables
// can compare both columns every time. Null issuer and san mean no issuer or subjectAltName
// filter.
int select(const std::vector<std::string>& store, const char* subject, std::uint32_t flags,
           std::string* chosen = nullptr, std::uint32_t keyUsage = 0, const char* issuer = nullptr,
           const char* san = nullptr) {
    Handle set{storeSetOf(store)};
    Handle cert;
    // Argument order is set, subject, issuer, san, flags, keyUsage, out; only status 0 leaves
    // cert.h filled with a certificate.
    int status = qoxCAPIGetCertificate(set.h, subject, issuer, san, flags, keyUsage, &cert.h);
    if (chosen != nullptr)
        *chosen = status == 0 ? commonName(cert.h) : "";
    return status;
}

// Returns each selected certificate as "name/digit", where the digit is the second character of
// its not-before time. For the UTCTime "230101000000Z" data[1] is '3', so twinOld becomes
// "Twin/3".
std::vector<std::string> selectAll(const std::vector<std::string>& store, const char* subject,
                                   std::uint32_t flags, int* statusOut = nullptr) {
    Handle set{storeSetOf(store)};
    QoHandle** certs = nullptr;
    std::uint32_t count = 0;
    // The 0 is the key-usage mask, so no usage bits are required. count starts at 0 so nothing is
    // read from certs if the call reports none.
    int status = qoxCAPIGetCertificates(set.h, subject, flags, 0, &certs, &count);
    if (statusOut != nullptr)
        *statusOut = status;
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto* cert = static_cast<const QoCertContext*>(certs[i]->object);
        names.push_back(commonName(certs[i]) + "/" +
                        std::to_string(X509_get0_notBefore(cert->x509())->data[1] - '0'));
    }
    // Releases the returned array and its handles only after every name has been copied out.
    qoxCAPIReleaseHandles(certs, count);
    return names;
}

} // namespace

TEST(SubjectFilter, ClausesKeysAndTrimming) {
    QoCertContext alice = certificate("alice");
    // "CN=" plus 1020 characters is 1023 long and still parses (it only mismatches); one more
    // character gives 1024 and the validator reports kStatusBufferTooSmall instead.
    const std::string longLine = "CN=" + std::string(1020, 'x'); // 1023 characters
    const std::string tooLong = longLine + "x";
    // Newlines join clauses that must all hold, "!=" requires the attribute to differ,
    // QO_SELECT_SUBSTRING lets "lic" match inside "Alice", and an unknown key or a key with no '='
    // is malformed. Empty and blank-only filters match.
    const FilterCase cases[] = {
        {"CN=Alice", 0, 0},
        {"  CN\t=  Alice  \r", 0, 0},           // key trimmed; value: spaces and CR
        {"CN=alice", 0, kStatusFilterMismatch}, // values compare exactly
        {"cn=Alice", 0, kStatusMalformedText},  // keys are case-sensitive
        {"CN=Ali", 0, kStatusFilterMismatch},
        {"CN=lic", QO_SELECT_SUBSTRING, 0},
        {"CN=Alice\nOU=Sales\nO=Kelvane\nC=TW", 0, 0},
        {"CN=Alice\nOU!=Sales", 0, kStatusFilterMismatch},
        {"CN=Alice\nOU!=Trading", 0, 0},
        {"E=alice@example.com\nEmail=alice@example.com", 0, 0},
        {"ST=Taipei", 0, kStatusFilterMismatch}, // no such attribute
        {"CN", 0, kStatusMalformedText},
        {"CN=Alice\nXX=1", 0, kStatusMalformedText},
        {"", 0, 0},
        {" \n ", 0, 0},
        {longLine.c_str(), 0, kStatusFilterMismatch},
        {tooLong.c_str(), 0, kStatusBufferTooSmall},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(qoxCAPIValidateCertSubjectA(c.filter, &alice, c.flags), c.status);
    }
    // A null filter is accepted like an empty one and matches.
    EXPECT_EQ(qoxCAPIValidateCertSubjectA(nullptr, &alice, 0), 0);
}

TEST(SubjectFilter, SerialNumberClauses) {
    // SN values are hex, compared byte by byte without regard to letter case, and the leading 00
    // byte of the encoding is ignored. A semicolon separates alternative serials and spaces around
    // them are trimmed; "!=" passes only when no listed serial equals the certificate's.
    QoCertContext serial = certificate("serial"); // 8A1B, encoded 00 8A 1B
    const FilterCase cases[] = {
        {"SN=8A1B", 0, 0},
        {"SN=008a1b", 0, 0},
        {"SN= 1234 ; 8A1B ", 0, 0},
        {"SN=A1B", 0, kStatusFilterMismatch}, // odd: the first digit is a byte
        {"SN!=8A1B", 0, kStatusFilterMismatch},
        {"SN!=1234;5678", 0, 0},
        {"SN=8G1B", 0, kStatusMalformedText},
        {"serialNumber=8A1B", 0, kStatusFilterMismatch}, // the subject attribute, not the serial
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(qoxCAPIValidateCertSubjectA(c.filter, &serial, c.flags), c.status);
    }
    // 3 + 2050 = 2053 characters of serial text is over the limit, so the failure is a size status
    // rather than a mismatch.
    const std::string tooLong = "SN=" + std::string(2050, 'A');
    EXPECT_EQ(qoxCAPIValidateCertSubjectA(tooLong.c_str(), &serial, 0), kStatusBufferTooSmall);
}

TEST(SubjectFilter, UnicodeNamesCompareInTheFilterCodePage) {
    QoCertContext chinese = certificate("chinese"); // CN 王小明 as UTF8String
    const char big5[] = "CN=\xa4\xfd\xa4\x70\xa9\xfa";
    // Filter bytes are read in the filter code page before being compared with the UTF8String
    // name, so the same name spelled as UTF-8 bytes mismatches until the code page is changed.
    EXPECT_EQ(qoxCAPIFilterCodePage(), 950);
    EXPECT_EQ(qoxCAPIValidateCertSubjectA(big5, &chinese, 0), 0);
    EXPECT_EQ(qoxCAPIValidateCertSubjectA("CN=王小明", &chinese, 0), kStatusFilterMismatch);
    qoxCAPISetFilterCodePage(65001);
    EXPECT_EQ(qoxCAPIValidateCertSubjectA("CN=王小明", &chinese, 0), 0);
    // The code page is set without any handle, so it is put back for the tests that follow.
    qoxCAPISetFilterCodePage(950);
}

TEST(IssuerFilter, AlternativesAndPrefixes) {
    QoCertContext alice = certificate("alice"); // issued by CN=Kelvane Test CA, O=Kelvane
    // A tab separates alternatives and a newline joins clauses inside one alternative; spaces and
    // CR/LF around keys and values are trimmed. With QO_SELECT_SUBSTRING the certificate's issuer
    // attribute must begin the filter value, so a longer filter value matches and a shorter one
    // does not. The issuer filter has no "!=" form.
    const FilterCase cases[] = {
        {"CN=Kelvane Test CA", 0, 0},
        {"  CN = Kelvane Test CA \r\n", 0, 0},
        {"CN=Other CA\tCN=Kelvane Test CA\nO=Kelvane", 0, 0},
        {"CN=Other CA\tO=Elsewhere", 0, kStatusFilterMismatch},
        {"CN=Kelvane Test CA Extended", 0, kStatusFilterMismatch},
        {"CN=Kelvane Test CA Extended", QO_SELECT_SUBSTRING, 0}, // the attribute begins the value
        {"CN=Kelvane", QO_SELECT_SUBSTRING, kStatusFilterMismatch},
        {"OU!=Sales", 0, kStatusMalformedText},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(qoxCAPIValidateCertIssuer(c.filter, &alice, c.flags), c.status);
    }
}

TEST(SubjectAltNameFilter, EntriesOfEveryKind) {
    QoCertContext alice = certificate("alice");
    // Entries are "Type:value" separated by commas, with spaces around the type trimmed. A
    // wrong-case type name is a plain mismatch, while an entry without a colon is malformed.
    const FilterCase cases[] = {
        {"Email:alice@example.com", 0, 0},
        {" DNS : alice.example , Email:alice@example.com", 0, 0},
        {"IP Address:10.1.2.3", 0, 0},
        {"othername:1.3.6.1.4.1.311.20.2.3;alice@corp.example", 0, 0},
        {"DNS:nobody.example", 0, kStatusFilterMismatch},
        {"dns:alice.example", 0, kStatusFilterMismatch},
        {"DNS alice.example", 0, kStatusMalformedText},
        {"", 0, 0},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(qoxCAPIValidateCertSubjectAltName(c.filter, &alice), c.status);
    }
    QoCertContext bob = certificate("bob");
    // A certificate with no subjectAltName extension gives its own status rather than a mismatch.
    EXPECT_EQ(qoxCAPIValidateCertSubjectAltName("DNS:bob.example", &bob), kStatusExtensionMissing);
}

TEST(Selection, FiltersCombineAndNoMatchIsNotFound) {
    const std::vector<std::string> store = {"alice", "bob", "plain"};
    std::string chosen;
    // Alternatives: Bob has the later not-before date.
    EXPECT_EQ(select(store, "CN=Alice\tCN=Bob", 0, &chosen), 0);
    EXPECT_EQ(chosen, "Bob");
    // When every alternative fails the selection reports kStatusNoCertificate.
    EXPECT_EQ(select(store, "CN=Alice\nOU!=Sales\tCN=Nobody", 0), kStatusNoCertificate);
    EXPECT_EQ(select(store, "CN", 0), kStatusNoCertificate); // not the filter's 5045
    // Subject and subjectAltName filters must both hold for a certificate to be chosen.
    EXPECT_EQ(
        select(store, "O=Kelvane\nOU!=Trading", 0, &chosen, 0, nullptr, "Email:alice@example.com"),
        0);
    EXPECT_EQ(chosen, "Alice");
    EXPECT_EQ(select(store, "CN=Alice", 0, &chosen, 0, "CN=Another CA"), kStatusNoCertificate);
    EXPECT_EQ(select(store, "CN=Alice", 0, &chosen, 0, "CN=Kelvane Test CA"), 0);
    // Bob has no subjectAltName: a SAN filter leaves only Alice.
    EXPECT_EQ(select(store, "", 0, &chosen, 0, nullptr, "DNS:alice.example"), 0);
    EXPECT_EQ(chosen, "Alice");

    Handle set{storeSetOf(store)};
    Handle out;
    // A null store set is rejected before any filtering.
    EXPECT_EQ(qoxCAPIGetCertificate(nullptr, "", nullptr, nullptr, 0, 0, &out.h),
              kStatusBadArgument);
    Handle cert{nullptr};
    ASSERT_EQ(qoxCAPIGetCertificate(set.h, "CN=Bob", nullptr, nullptr, 0, 0, &cert.h), 0);
    // A certificate handle in place of a store set is detected by its type.
    EXPECT_EQ(qoxCAPIGetCertificate(cert.h, "", nullptr, nullptr, 0, 0, &out.h),
              kStatusWrongHandleType);
}

TEST(Selection, ValidityAndKeyUsage) {
    // Without QO_SELECT_VALID_NOW an expired certificate is still returned. With it, a filter
    // matching only expired or only future certificates reports that reason. A filter matching
    // both kinds reports the combined status, and a valid alternative beats an expired one. Every
    // requested key-usage bit must be present: Alice has digital signature and non-repudiation but
    // not key encipherment.
    const std::vector<std::string> store = {"old", "future", "alice", "bob", "plain"};
    const struct {
        const char* subject;
        std::uint32_t flags;
        std::uint32_t keyUsage;
        int status;
        const char* chosen;
    } cases[] = {
        {"CN=Old", 0, 0, 0, "Old"},
        {"CN=Old", QO_SELECT_VALID_NOW, 0, kStatusCertExpired, ""},
        {"CN=Future", QO_SELECT_VALID_NOW, 0, kStatusCertNotYetValid, ""},
        {"O=Kelvane Temporal", QO_SELECT_VALID_NOW, 0, kStatusCertExpiredAndNotYetValid, ""},
        {"CN=Alice\tCN=Old", QO_SELECT_VALID_NOW, 0, 0, "Alice"},
        {"CN=Bob", 0, QO_KU_DIGITAL_SIGNATURE, kStatusNoCertificate, ""},
        {"CN=Bob", 0, QO_KU_KEY_ENCIPHERMENT, 0, "Bob"},
        {"CN=Alice", 0, QO_KU_DIGITAL_SIGNATURE | QO_KU_NON_REPUDIATION, 0, "Alice"},
        {"CN=Alice", 0, QO_KU_DIGITAL_SIGNATURE | QO_KU_KEY_ENCIPHERMENT, kStatusNoCertificate, ""},
        {"CN=Plain", 0, 0xF8, 0, "Plain"}, // no key-usage extension: every mask passes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.subject) + " flags " + std::to_string(c.flags) + " usage " +
                     std::to_string(c.keyUsage));
        std::string chosen;
        EXPECT_EQ(select(store, c.subject, c.flags, &chosen, c.keyUsage), c.status);
        EXPECT_EQ(chosen, c.chosen);
    }
}

// By default the latest not-before wins (twinNew, "24") whatever the store order.
// QO_SELECT_EARLIER takes the earliest not-before ("23"). QO_SELECT_BY_NOT_AFTER compares
// not-after instead, so twinOld's 2036 wins ("23"), and adding QO_SELECT_EARLIER picks twinNew's
// earlier 2034 ("24").
TEST(Selection, TieBreakAmongSeveralMatches) {
    // twinOld: 2023-01-01 .. 2036-01-01, twinNew: 2024-01-01 .. 2034-01-01.
    const struct {
        std::vector<std::string> store;
        std::uint32_t flags;
        const char* expected; // the not-before year of the choice
    } cases[] = {
        {{"twinOld", "twinNew"}, 0, "24"},
        {{"twinNew", "twinOld"}, 0, "24"},
        {{"twinOld", "twinNew"}, QO_SELECT_EARLIER, "23"},
        {{"twinNew", "twinOld"}, QO_SELECT_BY_NOT_AFTER, "23"},
        {{"twinOld", "twinNew"}, QO_SELECT_BY_NOT_AFTER | QO_SELECT_EARLIER, "24"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.store[0] + " first, flags " + std::to_string(c.flags));
        Handle set{storeSetOf(c.store)};
        Handle cert;
        ASSERT_EQ(qoxCAPIGetCertificate(set.h, "CN=Twin", nullptr, nullptr, c.flags, 0, &cert.h),
                  0);
        const auto* chosen = static_cast<const QoCertContext*>(cert.h->object);
        // The first two characters of a UTCTime not-before are the year digits compared with
        // expected.
        EXPECT_EQ(std::string(
                      reinterpret_cast<const char*>(X509_get0_notBefore(chosen->x509())->data), 2),
                  c.expected);
    }
    // Equal dates keep the certificate found first.
    for (const auto& order :
         {std::vector<std::string>{"tieA", "tieB"}, std::vector<std::string>{"tieB", "tieA"}}) {
        Handle set{storeSetOf(order)};
        Handle cert;
        ASSERT_EQ(qoxCAPIGetCertificate(set.h, "CN=Tie", nullptr, nullptr, 0, 0, &cert.h), 0);
        EXPECT_TRUE(
            static_cast<const QoCertContext*>(cert.h->object)->sameAs(certificate(order.front())));
    }
}

TEST(Selection, InteractiveChoiceGoesThroughTheDialog) {
    qotest::installDialog();
    qotest::DialogScript& dialog = qotest::dialog();
    const std::vector<std::string> store = {"alice", "bob", "twinOld", "twinNew"};
    std::string chosen;

    // One match with 0x2: taken without asking.
    EXPECT_EQ(select(store, "CN=Bob", QO_SELECT_INTERACTIVE | QO_SELECT_TAKE_SINGLE, &chosen), 0);
    EXPECT_EQ(chosen, "Bob");
    EXPECT_EQ(dialog.calls, 0);

    // Without 0x2 even one match is shown; the user's pick is returned.
    dialog.answer = {0};
    qoxCAPISetSelectionMessage("Please select certificate");
    EXPECT_EQ(select(store, "CN=Bob", QO_SELECT_INTERACTIVE, &chosen), 0);
    EXPECT_EQ(dialog.calls, 1);
    EXPECT_EQ(dialog.message, "Please select certificate");
    dialog.answer = {1};
    EXPECT_EQ(select(store, "CN=Twin\tO=Kelvane", QO_SELECT_INTERACTIVE, &chosen), 0);
    // Collected in the order found, each certificate once.
    EXPECT_EQ(dialog.shownNames, (std::vector<std::string>{"Twin", "Twin", "Alice", "Bob"}));
    // A single-certificate selection opens the dialog in single-choice mode.
    EXPECT_FALSE(dialog.multiple);

    const struct {
        int status;
    } answers[] = {{kStatusCancelled}, {kStatusDialogTimeout}, {kStatusSystemFailure}};
    // Each failure status the dialog returns becomes the status of the selection unchanged.
    for (const auto& a : answers) {
        dialog.status = a.status;
        EXPECT_EQ(select(store, "O=Kelvane", QO_SELECT_INTERACTIVE, &chosen), a.status);
    }
    dialog.status = 0;
    // Dialog status is reset so the no-match case is judged by the filter alone.
    EXPECT_EQ(select(store, "CN=Nobody", QO_SELECT_INTERACTIVE), kStatusNoCertificate);

    // No dialog available: the choice cannot be made.
    qoxCAPISetSelectionDialog(nullptr);
    EXPECT_EQ(select(store, "O=Kelvane", QO_SELECT_INTERACTIVE), kStatusSystemFailure);
    // The message is cleared so later tests do not inherit it.
    qoxCAPISetSelectionMessage(nullptr);
}

TEST(Selection, SeveralCertificatesSortedAsAsked) {
    const std::vector<std::string> store = {"twinOld", "tieA", "twinNew"};
    const char* subject = "CN=Twin\tCN=Tie";
    // Not-before years: twinOld 23, tieA 24, twinNew 24; not-after: 36, 34, 34.
    EXPECT_EQ(qotest::commonName(nullptr), "<none>");
    // Without QO_SELECT_TAKE_SINGLE the list keeps the order collected, alternative by
    // alternative: CN=Twin gives twinOld then twinNew, then CN=Tie gives tieA;
    // QO_SELECT_BY_NOT_AFTER alone leaves that order. With QO_SELECT_TAKE_SINGLE the list is
    // sorted latest not-before first (Twin/4, Tie/4, Twin/3), equal dates keeping collected order,
    // and QO_SELECT_EARLIER reverses the direction.
    EXPECT_EQ(selectAll(store, subject, 0),
              (std::vector<std::string>{"Twin/3", "Twin/4", "Tie/4"}));
    EXPECT_EQ(selectAll(store, subject, QO_SELECT_TAKE_SINGLE),
              (std::vector<std::string>{"Twin/4", "Tie/4", "Twin/3"}));
    EXPECT_EQ(selectAll(store, subject, QO_SELECT_TAKE_SINGLE | QO_SELECT_EARLIER),
              (std::vector<std::string>{"Twin/3", "Twin/4", "Tie/4"}));
    EXPECT_EQ(selectAll(store, subject, QO_SELECT_BY_NOT_AFTER),
              (std::vector<std::string>{"Twin/3", "Twin/4", "Tie/4"}));
    int status = 0;
    // An expired-only match yields an empty list and the expiry status through statusOut.
    EXPECT_TRUE(selectAll({"old"}, "CN=Old", QO_SELECT_VALID_NOW, &status).empty());
    EXPECT_EQ(status, kStatusCertExpired);

    qotest::installDialog();
    // The picks 2 and 0 come back in candidate order (Twin/3, Tie/4), not in the order given.
    qotest::dialog().answer = {2, 0}; // candidates: Twin/3, Twin/4, Tie/4
    EXPECT_EQ(selectAll(store, subject, QO_SELECT_INTERACTIVE),
              (std::vector<std::string>{"Twin/3", "Tie/4"}));
    // Selecting several certificates opens the dialog in multiple-choice mode.
    EXPECT_TRUE(qotest::dialog().multiple);
    qoxCAPISetSelectionDialog(nullptr);
}

// Each alternative of a filter is matched against one reading of the stores:
// reading the user's My store asks every token, and pages send filters with
// thousands of alternatives.
TEST(SubjectFilter, ManyAlternativesReadTheTokensOnce) {
    qotest::world();
    // The shim forwards to the soft token and counts its find calls; the module path points at the
    // shim, so every token read is counted.
    setenv("MZTKELVANE_SHIM_TARGET", certtest::SoftToken::modulePath(), 1);
    setenv("MZTKELVANE_PKCS11_MODULE", CERTSTORE_PKCS11_SHIM, 1);
    // Token modules are reset after the environment changes so the next read loads the shim.
    qo::platform::resetTokenModules();
    void* shim = nullptr;
    // RTLD_NOLOAD only finds the shim already loaded by the selection, so the count comes from
    // that same copy; it returns 0 while the shim or its counter symbol is absent, and keeps the
    // handle once found.
    auto tokenReads = [&shim]() -> unsigned long {
        if (shim == nullptr)
            shim = dlopen(CERTSTORE_PKCS11_SHIM, RTLD_NOW | RTLD_NOLOAD);
        auto count =
            shim != nullptr
                ? reinterpret_cast<unsigned long (*)()>(dlsym(shim, "kelvane_shim_find_calls"))
                : nullptr;
        return count != nullptr ? count() : 0;
    };
    // Counts the find calls made by one selection from the user's stores, which must still return
    // the token certificate.
    auto readsFor = [&](const std::string& filter) {
        const unsigned long before = tokenReads();
        Handle cert;
        EXPECT_EQ(QoXCAPI_GetUserCertificate(filter.c_str(), nullptr, nullptr, 0, 0, &cert.h), 0);
        EXPECT_EQ(commonName(cert.h), "Token RSA");
        return tokenReads() - before;
    };
    const unsigned long single = readsFor("CN=Token RSA");
    ASSERT_GT(single, 0u) << "the selection should have read the token through the shim";
    std::string many;
    // 1999 non-matching alternatives plus the real one make 2000 alternatives, yet the read count
    // must equal that of the single filter.
    for (int i = 0; i < 1999; ++i)
        many += "CN=Nobody " + std::to_string(i) + "\t";
    many += "CN=Token RSA";
    EXPECT_EQ(readsFor(many), single);
    // Drops the reference taken by the NOLOAD lookup.
    if (shim != nullptr)
        dlclose(shim);
    // The module points straight at the soft token again, and the reset makes later tests load it
    // without the shim.
    setenv("MZTKELVANE_PKCS11_MODULE", certtest::SoftToken::modulePath(), 1);
    qo::platform::resetTokenModules();
}
