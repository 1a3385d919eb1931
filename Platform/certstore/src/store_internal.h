// Pieces shared by the store implementations.
#pragma once

#include <string>
#include <vector>

#include "platform/cert_store.h"

namespace qo::platform::storeimpl {

// Properties as text lines: "F <friendly name>" and "K <container>
// <provider> <type> <flags> <key spec>", texts in base64 ("-" when empty).
std::string encodeProperties(const CertProperties& props);
// Reads one property line into `props`; false when the line is not one.
[[nodiscard]] bool decodePropertyLine(const std::string& line, CertProperties& props);

// A store held in memory; the base of the file store and the PKCS#12 store.
class MemoryStore : public CertStore {
public:
    explicit MemoryStore(std::string name) : name_(std::move(name)) {}

    const std::string& name() const override { return name_; }
    bool readOnly() const override { return false; }
    CertStatus certificates(std::vector<Certificate>& out) const override;
    CertStatus add(const Certificate& cert, AddMode mode) override;
    CertStatus remove(const Certificate& cert) override;
    CertStatus setProperties(const Certificate& cert, const CertProperties& props) override;
    CertStatus crls(std::vector<Crl>& out) const override;
    CertStatus addCrl(const Crl& crl, AddMode mode) override;

protected:
    std::string name_;
    std::vector<Certificate> certs_;
    std::vector<Crl> crls_;
};

// The confirmation hook for adds to Root stores.
[[nodiscard]] bool confirmRootAdd(const Certificate& cert);

} // namespace qo::platform::storeimpl
