#include "qocapi_world.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/key_provider.h"
#include "qocapi/qocapi_state.h"
#include "qocapi/qoxcapi.h"

namespace qotest {

using CertRequest = certtest::Pki::CertRequest;

World::World() : pki(certtest::makeTempDir("fixtures")) {
    const char* signing = "digitalSignature,nonRepudiation";
    pki.issue(
        CertRequest("alice", "/C=TW/O=Kelvane/OU=Sales/CN=Alice/emailAddress=alice@example.com")
            .usage(signing)
            .alt("email:alice@example.com,DNS:alice.example,IP:10.1.2.3,"
                 "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:alice@corp.example")
            .dates("230101000000Z", "350101000000Z"));
    pki.issue(CertRequest("bob", "/C=TW/O=Kelvane/OU=Trading/CN=Bob")
                  .usage("keyEncipherment")
                  .dates("230601000000Z", "350101000000Z"));
    pki.issue(CertRequest("twinOld", "/O=Kelvane/CN=Twin").dates("230101000000Z", "360101000000Z"));
    pki.issue(CertRequest("twinNew", "/O=Kelvane/CN=Twin").dates("240101000000Z", "340101000000Z"));
    pki.issue(CertRequest("tieA", "/O=Kelvane/CN=Tie").dates("240101000000Z", "340101000000Z"));
    pki.issue(CertRequest("tieB", "/O=Kelvane/CN=Tie").dates("240101000000Z", "340101000000Z"));
    pki.issue(
        CertRequest("old", "/O=Kelvane Temporal/CN=Old").dates("200101000000Z", "210101000000Z"));
    pki.issue(CertRequest("future", "/O=Kelvane Temporal/CN=Future")
                  .dates("400101000000Z", "410101000000Z"));
    pki.issue(CertRequest("plain", "/O=Kelvane/CN=Plain"));
    pki.issue(CertRequest("serial", "/O=Kelvane/CN=Serial").serial("8A1B"));
    pki.issue(CertRequest("chinese", "/O=Kelvane/CN=王小明").usage(signing));
    pki.issue(CertRequest("multi", "/O=Kelvane/CN=Multi+serialNumber=A123")
                  .dates("240102030405Z", "340102030405Z"));
    pki.issue(CertRequest("signer", "/O=Kelvane/CN=Signer").rsa().usage(signing));
    pki.issue(CertRequest("softsign", "/O=Kelvane/CN=Soft Signer").rsa().usage(signing));
    pki.issue(CertRequest("mismatch", "/O=Kelvane/CN=Mismatch").usage(signing));

    token = std::make_unique<certtest::SoftToken>("qocard");
    pki.issue(CertRequest("tokrsa", "/O=Kelvane/CN=Token RSA")
                  .usage(signing)
                  .forKey(token->generateKey("rsa:2048", "01", "rsa key"))
                  .serial("0201"));
    pki.issue(CertRequest("tokec", "/O=Kelvane/CN=Token EC")
                  .usage(signing)
                  .forKey(token->generateKey("EC:prime256v1", "02", "ec key"))
                  .serial("0202"));
    token->writeCertificate(pki.dir() + "/tokrsa.cert.der", "01", "Token RSA");
    token->writeCertificate(pki.dir() + "/tokec.cert.der", "02", "Token EC");
    qo::platform::resetTokenModules(); // SoftHSM reads its tokens when it starts
}

std::string World::tokenContainer(const std::string& id) const {
    return token->serial() + ":" + id;
}

World& world() {
    static World* instance = new World;
    return *instance;
}

QoCertContext certificate(const std::string& name) {
    std::vector<std::uint8_t> der = world().pki.certDer(name);
    QoCertContext cert;
    EXPECT_EQ(QoCertContext::fromDer(der.data(), der.size(), cert), qo::platform::CertStatus::Ok)
        << name;
    return cert;
}

QoHandle* storeSetOf(const std::vector<std::string>& names) {
    auto set = std::make_unique<QoStoreSet>();
    set->stores[0].store = qo::platform::createMemoryStore();
    set->count = 1;
    for (const std::string& name : names)
        set->stores[0].store->add(certificate(name), qo::platform::AddMode::New);
    QoHandle* handle = nullptr;
    EXPECT_EQ(qoxCAPIStoreSetHandle(std::move(set), &handle), 0);
    return handle;
}

std::string commonName(const QoHandle* cert) {
    if (cert == nullptr)
        return "<none>";
    const auto* context = static_cast<const QoCertContext*>(cert->object);
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(context->x509()), NID_commonName, cn,
                              sizeof cn);
    return cn;
}

DialogScript& dialog() {
    static DialogScript script;
    return script;
}

namespace {

int scriptedDialog(const QoSelectionDialogRequest& request, std::vector<std::uint32_t>& chosen) {
    DialogScript& script = dialog();
    ++script.calls;
    script.multiple = request.multiple;
    script.message = request.message != nullptr ? request.message : "";
    script.shownNames.clear();
    for (std::uint32_t i = 0; i < request.count; ++i) {
        char cn[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(request.certificates[i]->x509()),
                                  NID_commonName, cn, sizeof cn);
        script.shownNames.emplace_back(cn);
    }
    chosen = script.answer;
    return script.status;
}

} // namespace

void installDialog() {
    dialog() = DialogScript{};
    qoxCAPISetSelectionDialog(scriptedDialog);
}

void runOk(const std::vector<std::string>& argv) {
    std::string output;
    ASSERT_EQ(certtest::run(argv, &output), 0) << argv[1] << ": " << output;
}

} // namespace qotest
