// The component's own file store: one text file, a header line and then one
// line per certificate ("C <base64 DER>"), its property lines, and CRLs
// ("L <base64 DER>").
#include <sstream>

#include "platform/folders.h"
#include "store_internal.h"
#include "store_io.h"

namespace qo::platform {

namespace {

// Must be the first line of every store file; openFileStore rejects any other first line with
// BadEncoding.
const char kHeader[] = "MZTKelvaneStore 1";

} // namespace

std::string fileStorePath() {
    std::string temp = qo::platform::userTempFolder();
    // Empty when there is no user temp folder; openFileStore then returns NotFound and
    // saveStoreToFile returns IoError.
    return temp.empty() ? std::string() : temp + "/qoys.st";
}

CertStatus openFileStore(const std::string& path, std::unique_ptr<CertStore>& out) {
    // Cleared first, so a failed open always leaves out null.
    out.reset();
    if (path.empty()) {
        setLastSysError("userTempFolder", ENOENT);
        return CertStatus::NotFound;
    }
    std::vector<std::uint8_t> bytes;
    CertStatus status = certio::readFile(path, bytes);
    if (status != CertStatus::Ok)
        return status;

    auto store = std::make_unique<storeimpl::MemoryStore>("File");
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
    // A missing header or a different one makes the whole file BadEncoding, even when its other
    // lines are well formed.
    if (!std::getline(in, line) || line != kHeader) {
        setLastSysError("openFileStore", EILSEQ);
        return CertStatus::BadEncoding;
    }
    std::vector<Certificate> certs;
    std::vector<Crl> crls;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        // rfind with position 0 tests for the prefix. "C " marks a certificate and "L " a CRL; the
        // base64 after the two-character tag is decoded to DER.
        if (line.rfind("C ", 0) == 0 || line.rfind("L ", 0) == 0) {
            std::vector<std::uint8_t> der;
            if (!certio::unbase64(line.substr(2), der)) {
                setLastSysError("openFileStore", EILSEQ);
                return CertStatus::BadEncoding;
            }
            if (line[0] == 'C') {
                Certificate cert;
                if ((status = Certificate::fromDer(der.data(), der.size(), cert)) != CertStatus::Ok)
                    return status;
                certs.push_back(std::move(cert));
            } else {
                Crl crl;
                if ((status = Crl::fromDer(der.data(), der.size(), crl)) != CertStatus::Ok)
                    return status;
                crls.push_back(std::move(crl));
            }
            continue;
        }
        // Any other non-empty line is a property line of the latest certificate. A property line
        // before any certificate, or one that does not decode, fails the whole open.
        if (certs.empty() || !storeimpl::decodePropertyLine(line, certs.back().properties())) {
            setLastSysError("openFileStore", EILSEQ);
            return CertStatus::BadEncoding;
        }
    }
    // Entries are added only after every line has decoded, so each certificate carries all its
    // property lines and a bad line returns no store.
    for (const Certificate& cert : certs)
        store->add(cert, AddMode::UseExisting);
    for (const Crl& crl : crls)
        store->addCrl(crl, AddMode::UseExisting);
    out = std::move(store);
    return CertStatus::Ok;
}

// Writes the format openFileStore reads: the header, each certificate followed by its property
// lines, then every CRL.
CertStatus saveStoreToFile(const CertStore& store, const std::string& path) {
    if (path.empty()) {
        setLastSysError("userTempFolder", ENOENT);
        return CertStatus::IoError;
    }
    std::vector<Certificate> certs;
    std::vector<Crl> crls;
    CertStatus status = store.certificates(certs);
    if (status == CertStatus::Ok)
        status = store.crls(crls);
    if (status != CertStatus::Ok)
        return status;
    std::string text = std::string(kHeader) + "\n";
    for (const Certificate& cert : certs) {
        text += "C " + certio::base64(cert.der().data(), cert.der().size()) + "\n";
        text += storeimpl::encodeProperties(cert.properties());
    }
    for (const Crl& crl : crls)
        text += "L " + certio::base64(crl.der().data(), crl.der().size()) + "\n";
    // Mode 0600 limits the file to its owner.
    return certio::writeFileAtomic(path, reinterpret_cast<const std::uint8_t*>(text.data()),
                                   text.size(), 0600);
}

} // namespace qo::platform
