// System stores on disk: one folder per store, entries named by a sequence
// number so that the folder's sorted listing is the insertion order.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "platform/file_state.h"
#include "platform/key_provider.h"
#include "platform/openssl_scope.h"
#include "store_internal.h"
#include "store_io.h"

namespace qo::platform {

namespace {

const char* const kUserStores[] = {"My", "Root", "CA", "AddressBook", "Request"};
const char* const kMachineStores[] = {"My", "Root", "CA", "AddressBook"};

// Matches the name case-insensitively and returns the list's own spelling, so "root" opens the
// folder "Root"; an unknown name gives an empty string, which openSystemStore reports as NotFound.
std::string canonicalName(StoreLocation location, const std::string& name) {
    if (location == StoreLocation::CurrentUser) {
        for (const char* known : kUserStores)
            if (strcasecmp(known, name.c_str()) == 0)
                return known;
    } else {
        for (const char* known : kMachineStores)
            if (strcasecmp(known, name.c_str()) == 0)
                return known;
    }
    return std::string();
}

// The trust anchors change rarely; parse them again only when the file does.
struct AnchorCache {
    std::mutex lock;
    std::string path;
    time_t mtime = 0;
    // Set to -1 whenever the file cannot be stat'ed, so the cache cannot match again until a
    // successful stat records a real size.
    off_t size = -1;
    std::vector<Certificate> certs;
};

AnchorCache& anchorCache() {
    static AnchorCache cache;
    return cache;
}

// Returns a copy of the cached list, taken under the cache lock; the file is parsed again only
// when its path, mtime or size differ from those recorded.
std::vector<Certificate> systemAnchors() {
    AnchorCache& cache = anchorCache();
    const std::string path = systemAnchorsPath();
    struct stat st {};
    std::lock_guard<std::mutex> guard(cache.lock);
    // A missing anchors file empties the cache and yields no anchors.
    if (stat(path.c_str(), &st) != 0) {
        cache.certs.clear();
        cache.size = -1;
        return cache.certs;
    }
    if (cache.path == path && cache.mtime == st.st_mtime && cache.size == st.st_size)
        return cache.certs;
    // The new state is recorded before parsing, so a file that cannot be opened is remembered as
    // empty until its state changes.
    cache.certs.clear();
    cache.path = path;
    cache.mtime = st.st_mtime;
    cache.size = st.st_size;
    if (FILE* file = std::fopen(path.c_str(), "re")) {
        // Reads PEM blocks until PEM_read_X509 returns null; certificates that are not valid are
        // skipped rather than ending the loop.
        while (OsslPtr<X509> x{PEM_read_X509(file, nullptr, nullptr, nullptr)}) {
            Certificate cert = Certificate::fromX509(x.get());
            if (cert.valid()) {
                cert.setReadOnlyEntry(true);
                cache.certs.push_back(std::move(cert));
            }
        }
        ERR_clear_error(); // the end of the file reads as an error
        std::fclose(file);
    }
    return cache.certs;
}

// A store folder's state: every write of an entry creates, renames or
// unlinks a name in the folder, so an unchanged state means unchanged entries.
using FolderState = qo::platform::FileState;

bool folderState(const std::string& folder, FolderState& out) {
    struct stat st {};
    // A path that exists but is not a directory counts the same as a missing folder.
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    out = FolderState::of(st);
    return true;
}

// The parsed certificates of each store folder this process read, keyed by
// the folder's path and valid while its state is unchanged.
struct EntryCache {
    struct Snapshot {
        FolderState state;
        std::vector<Certificate> certs;
    };
    std::mutex lock;
    std::map<std::string, Snapshot> folders;
};

EntryCache& entryCache() {
    static EntryCache cache;
    return cache;
}

// Called after every write to a folder, so the next read parses the entries again instead of
// trusting a snapshot.
void forgetFolder(const std::string& folder) {
    EntryCache& cache = entryCache();
    std::lock_guard<std::mutex> guard(cache.lock);
    cache.folders.erase(folder);
}

// A store backed by one folder; writes are refused unless it was opened writable.
class SystemStore : public CertStore {
public:
    SystemStore(StoreLocation location, std::string name, std::string folder, bool writable)
        : location_(location), name_(std::move(name)), folder_(std::move(folder)),
          writable_(writable) {}

    const std::string& name() const override { return name_; }
    bool readOnly() const override { return !writable_; }

    // Entries on disk come first, then the platform's overlay: the anchors for the machine Root
    // store or the token certificates for the user My store. An overlay certificate that matches,
    // by sameAs, any certificate already in the output is dropped, so duplicates within the
    // overlay are dropped too. Always returns Ok.
    CertStatus certificates(std::vector<Certificate>& out) const override {
        out.clear();
        storedCertificates(out);
        std::vector<Certificate> extra;
        if (location_ == StoreLocation::LocalMachine && name_ == "Root")
            extra = systemAnchors();
        else if (location_ == StoreLocation::CurrentUser && name_ == "My")
            (void)tokenCertificates(extra); // a token that fails to answer shows nothing
        for (Certificate& cert : extra) {
            bool present = false;
            for (const Certificate& c : out)
                present = present || c.sameAs(cert);
            if (!present) {
                cert.setReadOnlyEntry(true);
                out.push_back(std::move(cert));
            }
        }
        return CertStatus::Ok;
    }

    // Steps run in order: validity, write permission and folder creation, the folder lock, then a
    // lookup by exact DER bytes.
    CertStatus add(const Certificate& cert, AddMode mode) override {
        if (!cert.valid())
            return CertStatus::BadEncoding;
        CertStatus status = prepareWrite();
        if (status != CertStatus::Ok)
            return status;
        certio::FolderLock lock(folder_);
        if (lock.status() != CertStatus::Ok)
            return lock.status();
        std::string existing = findOnDisk(cert);
        // An existing entry is never rewritten as a certificate: New reports Exists, UseExisting
        // does nothing, and any other mode replaces only its properties.
        if (!existing.empty()) {
            if (mode == AddMode::New)
                return CertStatus::Exists;
            if (mode == AddMode::UseExisting)
                return CertStatus::Ok;
            return writeProperties(existing, cert.properties());
        }
        // Only new entries of the Root store need confirmation; replacing an existing Root entry's
        // properties does not ask.
        if (name_ == "Root" && !storeimpl::confirmRootAdd(cert)) {
            setLastSysError("confirmRootAdd", ECANCELED);
            return CertStatus::Cancelled;
        }
        // Chosen under the folder lock, so two writers cannot pick the same number.
        std::string base = nextBase();
        // Properties first: an entry becomes visible with its .cer file.
        if ((status = writeProperties(base, cert.properties())) != CertStatus::Ok)
            return status;
        // Written after the properties file, so a reader that lists this .cer also finds its
        // properties.
        status = certio::writeFileAtomic(folder_ + "/" + base + ".cer", cert.der().data(),
                                         cert.der().size(), fileMode());
        forgetFolder(folder_);
        return status;
    }

    // Only entries stored in the folder can be removed; overlay certificates get AccessDenied from
    // changeEntry.
    CertStatus remove(const Certificate& cert) override {
        return changeEntry(cert, [&](const std::string& base) {
            CertStatus status = certio::removeFile(folder_ + "/" + base + ".cer");
            // The certificate file is what lists the entry; properties left
            // behind without it never show.
            if (status == CertStatus::Ok)
                (void)certio::removeFile(folder_ + "/" + base + ".props");
            return status;
        });
    }

    CertStatus setProperties(const Certificate& cert, const CertProperties& props) override {
        return changeEntry(cert,
                           [&](const std::string& base) { return writeProperties(base, props); });
    }

    CertStatus crls(std::vector<Crl>& out) const override {
        out.clear();
        // A CRL file that cannot be read or parsed is left out without failing the call.
        for (const Entry& entry : entries("crl")) {
            std::vector<std::uint8_t> der;
            Crl crl;
            if (certio::readFile(folder_ + "/" + entry.base + ".crl", der) == CertStatus::Ok &&
                Crl::fromDer(der.data(), der.size(), crl) == CertStatus::Ok)
                out.push_back(std::move(crl));
        }
        return CertStatus::Ok;
    }

    CertStatus addCrl(const Crl& crl, AddMode mode) override {
        if (!crl.valid())
            return CertStatus::BadEncoding;
        CertStatus status = prepareWrite();
        if (status != CertStatus::Ok)
            return status;
        certio::FolderLock lock(folder_);
        if (lock.status() != CertStatus::Ok)
            return lock.status();
        // Duplicates are found by comparing DER bytes; a match returns Exists for New and Ok for
        // every other mode, without writing.
        for (const Entry& entry : entries("crl")) {
            std::vector<std::uint8_t> der;
            if (certio::readFile(folder_ + "/" + entry.base + ".crl", der) != CertStatus::Ok ||
                der != crl.der())
                continue;
            if (mode == AddMode::New)
                return CertStatus::Exists;
            return CertStatus::Ok; // DER-equal: nothing to replace
        }
        return certio::writeFileAtomic(folder_ + "/" + nextBase() + ".crl", crl.der().data(),
                                       crl.der().size(), fileMode());
    }

private:
    struct Entry {
        std::string base;
        unsigned long sequence;
    };

    bool machine() const { return location_ == StoreLocation::LocalMachine; }
    // Machine store files are readable by everyone, user store files only by their owner.
    int fileMode() const { return machine() ? 0644 : 0600; }

    CertStatus denied() const {
        setLastSysError("CertStore", EACCES);
        return CertStatus::AccessDenied;
    }

    CertStatus writeAllowed() const { return writable_ ? CertStatus::Ok : denied(); }

    // Creates the folder on the first write, so a store opened for writing can still have no
    // folder until something is added.
    CertStatus prepareWrite() const {
        CertStatus status = writeAllowed();
        if (status != CertStatus::Ok)
            return status;
        return certio::makeFolder(folder_, machine());
    }

    std::vector<Certificate> readCertificates() const {
        std::vector<Certificate> out;
        for (const Entry& entry : entries("cer")) {
            Certificate cert;
            // Fails only when the .cer file cannot be read or decoded; a missing or partly unknown
            // .props file still loads.
            if (!loadCertificate(entry.base, cert))
                continue; // a damaged entry hides itself, the others stay usable
            out.push_back(std::move(cert));
        }
        return out;
    }

    // The certificates of the folder's entries, from the cache while the
    // folder is unchanged. The token view and the anchors are never cached here.
    void storedCertificates(std::vector<Certificate>& out) const {
        EntryCache& cache = entryCache();
        FolderState before;
        // Without a folder nothing can be cached, so any old snapshot is dropped and the entries
        // are read directly.
        if (!folderState(folder_, before)) {
            forgetFolder(folder_);
            out = readCertificates();
            return;
        }
        {
            std::lock_guard<std::mutex> guard(cache.lock);
            auto found = cache.folders.find(folder_);
            // A cached snapshot is used only when the folder state equals the state taken just
            // now.
            if (found != cache.folders.end() && found->second.state == before) {
                out = found->second.certs;
                return;
            }
        }
        out = readCertificates();
        // Kept only when nothing changed while reading and the state cannot
        // hide a change made in the same clock tick.
        FolderState after;
        std::lock_guard<std::mutex> guard(cache.lock);
        // The snapshot is stored under the state taken before reading, and only if the state after
        // reading matches it and settled() accepts it; otherwise any old snapshot is erased.
        if (folderState(folder_, after) && after == before && qo::platform::settled(before))
            cache.folders[folder_] = EntryCache::Snapshot{before, out};
        else
            cache.folders.erase(folder_);
    }

    // Entries with the given suffix, in sequence order.
    std::vector<Entry> entries(const char* suffix) const {
        std::vector<Entry> out;
        const std::string ending = std::string(".") + suffix;
        for (const std::string& file : certio::listFolder(folder_)) {
            // The name must be longer than the suffix, so a file named just ".cer" is skipped.
            if (file.size() <= ending.size() ||
                file.compare(file.size() - ending.size(), ending.size(), ending) != 0)
                continue;
            std::string base = file.substr(0, file.size() - ending.size());
            char* end = nullptr;
            // The base must be all digits: "0000000003.cer" gives sequence 3, while "3a.cer" and
            // "backup.cer" are ignored.
            unsigned long seq = std::strtoul(base.c_str(), &end, 10);
            if (end == base.c_str() || *end != '\0')
                continue;
            out.push_back({base, seq});
        }
        return out;
    }

    std::string nextBase() const {
        // Takes the highest sequence among .cer, .crl and .props files, so a leftover properties
        // file's number is never reused. Example: 0000000002.cer and 0000000005.props give 6,
        // written "0000000006". Starts at 1 for an empty folder.
        unsigned long next = 1;
        for (const char* suffix : {"cer", "crl", "props"})
            for (const Entry& entry : entries(suffix))
                next = std::max(next, entry.sequence + 1);
        char name[32];
        // Zero-padding to ten digits keeps the sorted listing in numeric order for numbers of up
        // to ten digits.
        std::snprintf(name, sizeof name, "%010lu", next);
        return name;
    }

    bool loadCertificate(const std::string& base, Certificate& cert) const {
        std::vector<std::uint8_t> der;
        if (certio::readFile(folder_ + "/" + base + ".cer", der) != CertStatus::Ok ||
            Certificate::fromDer(der.data(), der.size(), cert) != CertStatus::Ok)
            return false;
        std::vector<std::uint8_t> props;
        if (certio::readFile(folder_ + "/" + base + ".props", props) == CertStatus::Ok) {
            std::istringstream in(std::string(props.begin(), props.end()));
            std::string line;
            // Lines of properties this version does not know are skipped.
            while (std::getline(in, line))
                (void)storeimpl::decodePropertyLine(line, cert.properties());
        }
        return true;
    }

    std::string findOnDisk(const Certificate& cert) const {
        // Reads every .cer file and compares its bytes exactly; an empty result means no stored
        // entry holds this certificate.
        for (const Entry& entry : entries("cer")) {
            std::vector<std::uint8_t> der;
            if (certio::readFile(folder_ + "/" + entry.base + ".cer", der) == CertStatus::Ok &&
                der == cert.der())
                return entry.base;
        }
        return std::string();
    }

    // Runs `change` on the entry of `cert` under the folder's lock. Entries
    // the platform only shows (anchors, token certificates) are read-only.
    template <typename Change> CertStatus changeEntry(const Certificate& cert, Change change) {
        CertStatus status = writeAllowed();
        if (status != CertStatus::Ok)
            return status;
        struct stat st {};
        // A store whose folder was never created has no entries, so it skips the lock and falls
        // through to the not-found checks.
        if (stat(folder_.c_str(), &st) == 0) {
            certio::FolderLock lock(folder_);
            if (lock.status() != CertStatus::Ok)
                return lock.status();
            std::string existing = findOnDisk(cert);
            if (!existing.empty()) {
                status = change(existing);
                forgetFolder(folder_);
                return status;
            }
        }
        // Overlay certificates exist only in the view and cannot be changed, so they get
        // AccessDenied instead of NotFound.
        if (isOverlay(cert))
            return denied();
        setLastSysError("CertFindCertificateInStore", ENOENT);
        return CertStatus::NotFound;
    }

    bool isOverlay(const Certificate& cert) const {
        std::vector<Certificate> all;
        // Builds the full view, which for the user My store asks the tokens again.
        certificates(all);
        for (const Certificate& c : all)
            if (c.readOnlyEntry() && c.sameAs(cert))
                return true;
        return false;
    }

    CertStatus writeProperties(const std::string& base, const CertProperties& props) {
        std::string text = storeimpl::encodeProperties(props);
        CertStatus status = certio::writeFileAtomic(
            folder_ + "/" + base + ".props", reinterpret_cast<const std::uint8_t*>(text.data()),
            text.size(), fileMode());
        // Invalidates the cached snapshot even when the write fails, since a failed write may
        // still have touched the folder.
        forgetFolder(folder_);
        return status;
    }

    StoreLocation location_;
    std::string name_;
    std::string folder_;
    bool writable_;
};

} // namespace

std::string systemAnchorsPath() {
    return "/etc/ssl/certs/ca-certificates.crt";
}

CertStatus openSystemStore(StoreLocation location, const std::string& name, bool writable,
                           std::unique_ptr<CertStore>& out) {
    // Cleared first, so every failure leaves `out` null.
    out.reset();
    std::string canonical = canonicalName(location, name);
    if (canonical.empty()) {
        setLastSysError("CertOpenStore", ENOENT);
        return CertStatus::NotFound;
    }
    const bool machine = location == StoreLocation::LocalMachine;
    // Both locations use the same relative path under their own data folder, for example
    // "CertStores/Root".
    std::string folder = machine ? certio::machineFolder("CertStores/" + canonical)
                                 : certio::userFolder("CertStores/" + canonical);
    if (folder.empty()) {
        setLastSysError("dataFolder", ENOENT);
        return CertStatus::IoError;
    }
    if (writable) {
        // A writable machine store must already be writable where it is; a user store's folder is
        // created on open.
        CertStatus status =
            machine ? certio::checkWritable(folder) : certio::makeFolder(folder, false);
        if (status != CertStatus::Ok)
            return status;
    }
    out = std::make_unique<SystemStore>(location, canonical, folder, writable);
    return CertStatus::Ok;
}

} // namespace qo::platform
