/*
 * Holds certificates and CRLs in process memory for MemoryStore, turns certificate properties into
 * a line-based text form and back, and keeps a process-wide hook that decides whether a root
 * certificate may be added. Text fields in that form are base64, with "-" for an empty string, so
 * each field is one whitespace-free token and a line splits on spaces. The hook is written under
 * gRootHookLock and copied out under the same lock by confirmRootAdd, which then calls the copy
 * without the lock. Certificates count as duplicates when Certificate::sameAs says so; CRLs only
 * when their DER bytes are equal.
 */
#include <mutex>
#include <sstream>

#include "platform/no_destructor.h"
#include "store_internal.h"
#include "store_io.h"

namespace qo::platform {

namespace {

// Guards both replacing and copying the hook; the hook itself runs outside it, so a hook that
// calls setRootAddConfirmation does not block on this mutex.
std::mutex gRootHookLock;
// Made on first use: the component installs its hook from a library
// constructor, which may run before this file's globals are initialised
// (and a global std::function initialised after it would drop the hook).
RootAddConfirmation& rootHook() {
    static NoDestructor<RootAddConfirmation> hook;
    return *hook;
}

// Makes the text one token for a property line; readTextField maps "-" back to an empty string.
std::string textField(const std::string& text) {
    if (text.empty())
        return "-";
    return certio::base64(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Inverse of textField: "-" gives an empty string, anything else must decode as base64, and on
// failure out is left empty because it was cleared first.
bool readTextField(const std::string& field, std::string& out) {
    out.clear();
    if (field == "-")
        return true;
    std::vector<std::uint8_t> bytes;
    if (!certio::unbase64(field, bytes))
        return false;
    out.assign(bytes.begin(), bytes.end());
    return true;
}

} // namespace

// Replaces any earlier hook; an empty function makes confirmRootAdd refuse every root.
void setRootAddConfirmation(RootAddConfirmation hook) {
    std::lock_guard<std::mutex> guard(gRootHookLock);
    rootHook() = std::move(hook);
}

std::unique_ptr<CertStore> createMemoryStore(const std::string& name) {
    return std::make_unique<storeimpl::MemoryStore>(name);
}

namespace storeimpl {

// With no hook installed the answer is false, so roots are refused until a hook is set.
bool confirmRootAdd(const Certificate& cert) {
    RootAddConfirmation hook;
    {
        std::lock_guard<std::mutex> guard(gRootHookLock);
        hook = rootHook();
    }
    return hook && hook(cert);
}

// Writes one line per property that is set: "F <name>" for a non-empty friendly name and "K
// <container> <provider> <type> <flags> <spec>" for key provider info; no such properties give an
// empty string. Example: an empty container name, type 24, flags 0 and spec 1 give "K - <provider
// field> 24 0 1".
std::string encodeProperties(const CertProperties& props) {
    std::string out;
    if (!props.friendlyName.empty())
        out += "F " + textField(props.friendlyName) + "\n";
    if (props.keyProv) {
        const KeyProvInfo& k = *props.keyProv;
        out += "K " + textField(k.container) + " " + textField(k.provider) + " " +
               std::to_string(k.providerType) + " " + std::to_string(k.flags) + " " +
               std::to_string(k.keySpec) + "\n";
    }
    return out;
}

// Parses one line written by encodeProperties and returns false for an unknown tag, a K line with
// too few fields or a text field that does not decode. Numbers are read as unsigned long and cut
// to 32 bits.
bool decodePropertyLine(const std::string& line, CertProperties& props) {
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    if (tag == "F") {
        std::string field;
        in >> field;
        return readTextField(field, props.friendlyName);
    }
    if (tag == "K") {
        std::string container, provider;
        unsigned long type = 0, flags = 0, spec = 0;
        if (!(in >> container >> provider >> type >> flags >> spec))
            return false;
        KeyProvInfo k;
        if (!readTextField(container, k.container) || !readTextField(provider, k.provider))
            return false;
        k.providerType = static_cast<std::uint32_t>(type);
        k.flags = static_cast<std::uint32_t>(flags);
        k.keySpec = static_cast<std::uint32_t>(spec);
        // keyProv is set only after every field decoded, so a bad K line leaves it as it was.
        props.keyProv = k;
        return true;
    }
    return false;
}

CertStatus MemoryStore::certificates(std::vector<Certificate>& out) const {
    out = certs_;
    return CertStatus::Ok;
}

// An invalid certificate is rejected before duplicates are looked at. Copies that are appended or
// replaced here are marked as not read-only; with UseExisting the stored copy is left untouched.
CertStatus MemoryStore::add(const Certificate& cert, AddMode mode) {
    if (!cert.valid())
        return CertStatus::BadEncoding;
    for (Certificate& present : certs_) {
        if (!present.sameAs(cert))
            continue;
        switch (mode) {
        case AddMode::New:
            return CertStatus::Exists;
        case AddMode::UseExisting:
            return CertStatus::Ok;
        case AddMode::ReplaceExisting:
            present = cert;
            present.setReadOnlyEntry(false);
            return CertStatus::Ok;
        }
    }
    certs_.push_back(cert);
    certs_.back().setReadOnlyEntry(false);
    return CertStatus::Ok;
}

// Removes only the first entry that sameAs matches; returning right after erase means the
// invalidated iterator is never advanced.
CertStatus MemoryStore::remove(const Certificate& cert) {
    for (auto it = certs_.begin(); it != certs_.end(); ++it) {
        if (it->sameAs(cert)) {
            certs_.erase(it);
            return CertStatus::Ok;
        }
    }
    return CertStatus::NotFound;
}

// Replaces the whole property set of the first matching entry, so any property not in props is
// dropped.
CertStatus MemoryStore::setProperties(const Certificate& cert, const CertProperties& props) {
    for (Certificate& present : certs_) {
        if (present.sameAs(cert)) {
            present.properties() = props;
            return CertStatus::Ok;
        }
    }
    return CertStatus::NotFound;
}

CertStatus MemoryStore::crls(std::vector<Crl>& out) const {
    out = crls_;
    return CertStatus::Ok;
}

// For a duplicate, UseExisting and ReplaceExisting both return Ok, and only ReplaceExisting swaps
// the stored copy for the new one.
CertStatus MemoryStore::addCrl(const Crl& crl, AddMode mode) {
    if (!crl.valid())
        return CertStatus::BadEncoding;
    for (Crl& present : crls_) {
        if (present.der() != crl.der())
            continue;
        if (mode == AddMode::New)
            return CertStatus::Exists;
        if (mode == AddMode::ReplaceExisting)
            present = crl;
        return CertStatus::Ok;
    }
    crls_.push_back(crl);
    return CertStatus::Ok;
}

} // namespace storeimpl
} // namespace qo::platform
