// Certificate information: serial number, names, validity, key provider.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "qocapi/qoxcapi.h"
#include "qocapi_world.h"

using qotest::certificate;

namespace {

// Owns a handle for the length of a test and releases it when the scope ends, so an ASSERT that
// returns early still releases it.
struct Handle {
    QoHandle* h = nullptr;
    ~Handle() { qoxCAPIReleaseHandle(h); }
};

// Wraps the named test certificate's context in a certificate handle. The creation status is
// checked with EXPECT, so the test goes on and the caller gets whatever handle was written.
QoHandle* handleOf(const std::string& name) {
    QoHandle* h = nullptr;
    EXPECT_EQ(qoxCAPICreateHandle(QO_HANDLE_CERTIFICATE, new QoCertContext(certificate(name)),
                                  nullptr, nullptr, &h),
              0);
    return h;
}

// Copies the returned text and frees it. A null result becomes "<null>" so that failing cases can
// be compared against a table value.
std::string take(char* text) {
    std::string out = text != nullptr ? text : "<null>";
    qoxCAPIFree(text);
    return out;
}

std::u16string takeWide(char16_t* text) {
    std::u16string out = text != nullptr ? text : u"<null>";
    qoxCAPIFree(text);
    return out;
}

// Sets TZ for a scope.
struct Zone {
    // tzset makes the C library reread TZ, so local-time conversion in the code under test sees
    // the zone set here.
    explicit Zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    // Resets TZ to UTC rather than to any earlier value, so later cases and tests run in UTC.
    ~Zone() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

} // namespace

TEST(CertInfo, SerialNumberAsBytesAndText) {
    Handle cert{handleOf("serial")};
    QoBlob bytes;
    // Flags 0 return the serial's raw bytes, leading zero byte included.
    ASSERT_EQ(QoXCAPI_CertGetSerialNumber(cert.h, nullptr, 0, &bytes), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.data, bytes.data + bytes.length),
              (std::vector<std::uint8_t>{0x00, 0x8A, 0x1B}));
    qoxCAPIFreeBlob(&bytes);
    QoBlob text;
    // With 0x1000 the same serial comes back as uppercase hex text. EXPECT_STREQ relies on a NUL
    // after the text.
    ASSERT_EQ(QoXCAPI_CertGetSerialNumber(cert.h, nullptr, 0x1000, &text), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(text.data), "008A1B");
    qoxCAPIFreeBlob(&text);
    unsigned char small[2];
    // A caller-supplied two-byte buffer cannot hold the three serial bytes, so the call fails and
    // writes the needed length, 3, into the blob.
    QoBlob tooSmall{sizeof small, small};
    EXPECT_EQ(QoXCAPI_CertGetSerialNumber(cert.h, nullptr, 0, &tooSmall), kStatusBufferTooSmall);
    EXPECT_EQ(tooSmall.length, 3u);
    // The same from the certificate as text.
    const std::string pem = certtest::readText(qotest::world().pki.certPem("serial"));
    // With a null handle the certificate is read from the PEM text instead.
    ASSERT_EQ(QoXCAPI_CertGetSerialNumber(nullptr, pem.c_str(), 0x1000, &text), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(text.data), "008A1B");
    qoxCAPIFreeBlob(&text);
}

TEST(CertInfo, NamesAsText) {
    Handle alice{handleOf("alice")}, multi{handleOf("multi")}, chinese{handleOf("chinese")};
    char* text = nullptr;
    // false gives the subject and true gives the issuer; attributes come out last RDN first,
    // separated by ", ".
    ASSERT_EQ(GetCertSubject(alice.h, nullptr, false, &text), 0);
    EXPECT_EQ(take(text), "E=alice@example.com, CN=Alice, OU=Sales, O=Kelvane, C=TW");
    ASSERT_EQ(GetCertSubject(alice.h, nullptr, true, &text), 0);
    EXPECT_EQ(take(text), "O=Kelvane, CN=Kelvane Test CA");
    ASSERT_EQ(GetCertSubject(multi.h, nullptr, false, &text), 0);
    // A multi-valued RDN keeps its encoded (DER-sorted) order, joined by a space.
    EXPECT_EQ(take(text), "SERIALNUMBER=A123 CN=Multi, O=Kelvane");
    char16_t* wide = nullptr;
    ASSERT_EQ(GetCertSubjectW(chinese.h, nullptr, false, &wide), 0);
    EXPECT_EQ(takeWide(wide), u"CN=王小明, O=Kelvane");

    const struct {
        QoHandle* cert;
        std::uint32_t flags;
        int status;
        const char16_t* value;
    } cases[] = {
        {alice.h, 0x10000, 0, u"Alice"},
        {alice.h, 0x20000, 0, u"alice@example.com"},
        {alice.h, 0x40000, 0, u"Kelvane"},
        {alice.h, 0x80000, 0, u"Sales"},
        {alice.h, 0x100000, 0, u"TW"},
        {alice.h, 0x30000, 0, u"Alice"}, // the first selector in table order wins
        {alice.h, 0x200000, kStatusSystemFailure, u"<null>"},
        {alice.h, 0x1, kStatusBadArgument, u"<null>"},
        {multi.h, 0x200000, 0, u"A123"},
        {chinese.h, 0x10000, 0, u"王小明"},
    };
    // Each flag picks one subject attribute. When two selector bits are set (0x30000) the CN value
    // is reported. A selector the certificate lacks, such as 0x200000 on alice, fails with a
    // system failure and leaves the output null, while multi gives A123 for it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        char16_t* value = nullptr;
        EXPECT_EQ(QoXCAPI_CertGetSubjectCNU(c.cert, nullptr, c.flags, &value), c.status);
        EXPECT_EQ(takeWide(value), c.value);
    }
}

TEST(CertInfo, ValidityInUtcAndLocalTime) {
    Handle multi{handleOf("multi")}; // 2024-01-02 03:04:05Z .. 2034-01-02 03:04:05Z
    const struct {
        const char* zone;
        std::uint32_t flags;
        const char* notBefore;
    } cases[] = {
        {"UTC", 0, "20240102030405+0000"},
        {"CST-8", 0, "20240102030405+0000"}, // flags 0: always UTC
        {"CST-8", 1, "20240102110405+0800"},
        {"EST5", 1, "20240101220405-0500"},
        {"IST-5:30", 4, "20240102083405+0530"},
        {"UTC", 1, "20240102030405+0000"},
    };
    // Each case builds its own Zone, so TZ is set for that one call and reset to UTC at the end of
    // the iteration. Example: 03:04:05Z in CST-8 is 11:04:05 with +0800; in EST5 it is 22:04:05 on
    // the previous day with -0500. Flags 0 ignore the zone.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.flags));
        Zone zone(c.zone);
        char* text = nullptr;
        ASSERT_EQ(QoXCAPI_CertGetNotBefore(multi.h, nullptr, c.flags, &text), 0);
        EXPECT_EQ(take(text), c.notBefore);
    }
    char* text = nullptr;
    // Not-after uses the same layout: year, month, day, hours, minutes and seconds, then the
    // signed offset.
    ASSERT_EQ(QoXCAPI_CertGetNotAfter(multi.h, nullptr, 0, &text), 0);
    EXPECT_EQ(take(text), "20340102030405+0000");
}

TEST(CertInfo, ProviderNamesNeedTheKeyProviderProperty) {
    Handle plain{handleOf("plain")};
    char* provider = nullptr;
    char* container = nullptr;
    // A certificate without the key provider property fails, and the provider output stays null.
    EXPECT_EQ(QoXCAPI_CertGetProviderName(plain.h, nullptr, &provider, &container),
              kStatusSystemFailure);
    EXPECT_EQ(provider, nullptr);
    // Sets the property directly on the context behind the handle, so both getters below read this
    // record.
    auto* cert = static_cast<QoCertContext*>(plain.h->object);
    cert->properties().keyProv =
        qo::platform::KeyProvInfo{"my container", "Some Provider", 1, 0, 1};
    EXPECT_EQ(QoXCAPI_CertGetContainerName(plain.h, nullptr, &container), 0);
    EXPECT_EQ(take(container), "my container");
    // The container output may be null when only the provider name is wanted.
    EXPECT_EQ(QoXCAPI_CertGetProviderName(plain.h, nullptr, &provider, nullptr), 0);
    EXPECT_EQ(take(provider), "Some Provider");
    // With a null handle the text is parsed as the certificate, and text that is not base64 fails
    // at that step.
    EXPECT_EQ(QoXCAPI_CertGetContainerName(nullptr, "not a certificate", &container),
              kStatusBadBase64);
}
