// The certificate lists of the dialogs and the certificate information
// operations write the same key for every attribute type.
#include <string>

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "platform/openssl_scope.h"
#include "qocapi/cert_names.h"

using qo::platform::OsslPtr;
using qocapi::CertNameForm;
using qocapi::certNameText;

namespace {

// A name of one attribute, given by its dotted type.
OsslPtr<X509_NAME> nameOf(const char* type, const char* value) {
    // OBJ_txt2obj with no_name set to 1 accepts only the dotted numeric form, so even an OID that
    // OpenSSL does not know gives an object.
    OsslPtr<X509_NAME> name(X509_NAME_new());
    OsslPtr<ASN1_OBJECT> object(OBJ_txt2obj(type, 1));
    EXPECT_TRUE(object);
    // Location -1 appends and set 0 starts a new RDN; length -1 takes the value up to its NUL.
    EXPECT_EQ(X509_NAME_add_entry_by_OBJ(name.get(), object.get(), MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(value), -1, -1, 0),
              1);
    return name;
}

TEST(CertNames, BothFormsWriteTheSameKeyForEveryAttributeType) {
    const struct {
        const char* type;
        const char* expected;
    } cases[] = {
        {"2.5.4.17", "PostalCode=10617"},
        {"2.5.4.13", "Description=10617"},
        {"2.5.4.18", "POBox=10617"},
        {"2.5.4.20", "Phone=10617"},
        {"2.5.4.8", "S=10617"},
        {"1.2.840.113549.1.9.1", "E=10617"},
        {"2.5.4.9", "STREET=10617"},
        {"2.5.4.42", "G=10617"},
        {"2.5.4.43", "I=10617"},
        {"2.5.4.4", "SN=10617"},
        {"2.5.4.5", "SERIALNUMBER=10617"},
        {"2.5.4.12", "T=10617"},
        {"0.9.2342.19200300.100.1.25", "DC=10617"},
        {"2.5.4.3", "CN=10617"},
        {"1.3.6.1.4.1.99999.7", "OID.1.3.6.1.4.1.99999.7=10617"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const OsslPtr<X509_NAME> name = nameOf(c.type, "10617");
        // With a single attribute both forms must give the same text. An OID without a short key
        // is written as "OID." followed by its dotted form.
        EXPECT_EQ(certNameText(name.get(), CertNameForm::EncodedOrder), c.expected);
        EXPECT_EQ(certNameText(name.get(), CertNameForm::LastRdnFirst), c.expected);
    }
}

TEST(CertNames, FormsDifferOnlyInOrderAndSeparators) {
    OsslPtr<X509_NAME> name(X509_NAME_new());
    auto add = [&](const char* field, const char* value, int set) {
        ASSERT_EQ(X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                                             reinterpret_cast<const unsigned char*>(value), -1, -1,
                                             set),
                  1);
    };
    add("C", "TW", 0);
    add("O", "Firm", 0);
    add("OU", "Desk", 0);
    // Set -1 adds postalCode to the RDN of the entry before it, making that RDN two-valued.
    add("postalCode", "106", -1); // a second value of the OU's RDN
    add("CN", "名字", 0);
    // EncodedOrder lists attributes in stored order with "; " between every pair, even within one
    // RDN.
    EXPECT_EQ(certNameText(name.get(), CertNameForm::EncodedOrder),
              "C=TW; O=Firm; OU=Desk; PostalCode=106; CN=名字");
    // LastRdnFirst reverses the RDN order, joins RDNs with ", " and joins the values within one
    // RDN with a space.
    EXPECT_EQ(certNameText(name.get(), CertNameForm::LastRdnFirst),
              "CN=名字, OU=Desk PostalCode=106, O=Firm, C=TW");
    // A null name gives empty text.
    EXPECT_EQ(certNameText(nullptr, CertNameForm::EncodedOrder), "");
}

} // namespace
