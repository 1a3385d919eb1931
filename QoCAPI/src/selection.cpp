// Choosing certificates from a store set: filters, validity, key usage, the
// tie-break among several matches and the selection dialogs.
#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <openssl/x509v3.h>

#include "internal.h"
#include "platform/check.h"
#include "qocapi/qocapi_state.h"
#include "qocapi/qoxcapi.h"

namespace {

// Records only validity rejections, and only for certificates that already passed the subject,
// issuer and alternative-name filters; one record spans every store and alternative of a search.
struct SkipRecord {
    bool expired = false;
    bool notYetValid = false;

    // Both flags set, say one matching certificate expired and another not yet valid, give
    // kStatusCertExpiredAndNotYetValid; no flags give kStatusNoCertificate.
    int notFoundStatus() const {
        if (expired && notYetValid)
            return kStatusCertExpiredAndNotYetValid;
        if (expired)
            return kStatusCertExpired;
        if (notYetValid)
            return kStatusCertNotYetValid;
        return kStatusNoCertificate;
    }
};

// Splits subject at tabs into alternatives: "A\tB" gives "A" and "B", "A\t" gives "A" and an empty
// one, and a null or empty subject gives a single empty alternative.
std::vector<std::string> alternatives(const char* subject) {
    std::vector<std::string> out;
    std::string text = subject != nullptr ? subject : "";
    std::size_t start = 0;
    for (;;) {
        std::size_t tab = text.find('\t', start);
        out.push_back(
            text.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            break;
        start = tab + 1;
    }
    return out;
}

bool isCandidate(const QoCertContext& cert, const std::string& alternative, const char* issuer,
                 const char* subjectAltName, std::uint32_t flags, std::uint32_t keyUsage,
                 SkipRecord& skipped) {
    // A filter that cannot be read matches nothing; its status is not the
    // selection's.
    if (qoxCAPIValidateCertSubjectA(alternative.c_str(), &cert, flags) != kStatusOk)
        return false;
    // An issuer or alternative-name filter that is null or empty is skipped, so it matches every
    // certificate.
    if (issuer != nullptr && issuer[0] != '\0' &&
        qoxCAPIValidateCertIssuer(issuer, &cert, flags) != kStatusOk)
        return false;
    if (subjectAltName != nullptr && subjectAltName[0] != '\0' &&
        qoxCAPIValidateCertSubjectAltName(subjectAltName, &cert) != kStatusOk)
        return false;
    // Validity is tested only under QO_SELECT_VALID_NOW; a notBefore after now marks notYetValid,
    // a notAfter before now marks expired, and either rejects the certificate.
    if (flags & QO_SELECT_VALID_NOW) {
        if (X509_cmp_current_time(X509_get0_notBefore(cert.x509())) > 0) {
            skipped.notYetValid = true;
            return false;
        }
        if (X509_cmp_current_time(X509_get0_notAfter(cert.x509())) < 0) {
            skipped.expired = true;
            return false;
        }
    }
    if (keyUsage != 0) {
        // Without the extension every usage is allowed.
        std::uint32_t usage = X509_get_key_usage(cert.x509());
        // Every requested bit must be present: asking for two usages rejects a certificate that
        // allows only one of them.
        if (usage != UINT32_MAX && (usage & keyUsage) != keyUsage)
            return false;
    }
    return true;
}

// Picks the date the tie-break and the sort compare: notAfter when asked, otherwise notBefore.
const ASN1_TIME* sortDate(const QoCertContext& cert, bool notAfter) {
    return notAfter ? X509_get0_notAfter(cert.x509()) : X509_get0_notBefore(cert.x509());
}

// Every candidate of the set, alternative by alternative, store by store.
// The stores are read once for the whole filter: reading the user's My
// store asks every token, and a filter may carry thousands of alternatives.
template <typename Visit>
int forEachCandidate(const QoStoreSet* set, const char* subject, const char* issuer,
                     const char* subjectAltName, std::uint32_t flags, std::uint32_t keyUsage,
                     SkipRecord& skipped, Visit visit) {
    // All stores are read before matching; one failed read aborts the whole search with
    // kStatusSystemFailure and no visits are made.
    std::vector<std::vector<QoCertContext>> storeCerts(set->count);
    for (std::uint32_t s = 0; s < set->count; ++s) {
        if (set->stores[s].store->certificates(storeCerts[s]) != qo::platform::CertStatus::Ok) {
            QO_LOG_LAST("qoxCAPIGetCertificate");
            return kStatusSystemFailure;
        }
    }
    // Order of visits is alternative, then store, then certificate; a certificate matching several
    // alternatives is visited once per match, so callers needing a list remove repeats.
    for (const std::string& alternative : alternatives(subject)) {
        for (std::vector<QoCertContext>& certs : storeCerts)
            for (QoCertContext& cert : certs)
                if (isCandidate(cert, alternative, issuer, subjectAltName, flags, keyUsage,
                                skipped))
                    visit(cert);
    }
    return kStatusOk;
}

// Appends cert unless a sameAs copy is already present, a linear scan per call; capacity grows
// explicitly from 8 by doubling.
void addUnique(std::vector<QoCertContext>& list, const QoCertContext& cert) {
    for (const QoCertContext& present : list)
        if (present.sameAs(cert))
            return;
    if (list.size() == list.capacity())
        list.reserve(list.empty() ? 8 : list.capacity() * 2);
    list.push_back(cert);
}

// The store set of a handle that must be one.
int storeSetOf(const QoHandle* handle, const QoStoreSet*& set) {
    // On failure set is left as the caller initialised it, and the handle's status is returned.
    const int status = qoxCAPICheckHandle(handle, QO_HANDLE_STORE_SET);
    if (status == kStatusOk)
        set = static_cast<const QoStoreSet*>(handle->object);
    return status;
}

// Every certificate the filters let through, each once; when there is none,
// the status that says why.
int distinctCandidates(const QoStoreSet* set, const char* subject, const char* issuer,
                       const char* subjectAltName, std::uint32_t flags, std::uint32_t keyUsage,
                       std::vector<QoCertContext>& candidates) {
    SkipRecord skipped;
    const int status =
        forEachCandidate(set, subject, issuer, subjectAltName, flags, keyUsage, skipped,
                         [&](const QoCertContext& cert) { addUnique(candidates, cert); });
    if (status != kStatusOk)
        return status;
    // An empty result is not success: the skip record turns it into the most telling not-found
    // status.
    return candidates.empty() ? skipped.notFoundStatus() : kStatusOk;
}

// Asks the installed selection hook to choose among candidates; chosen gets indices into
// candidates, with multiple deciding whether more than one may be picked.
int runDialog(const std::vector<QoCertContext>& candidates, bool multiple,
              std::vector<std::uint32_t>& chosen) {
    chosen.clear();
    QoSelectionDialogFn dialog = qoxCAPISelectionDialogHook();
    if (dialog == nullptr) {
        QO_LOG_TEXT("qoxCAPIGetCertificate", "selection dialog is not available");
        return kStatusSystemFailure;
    }
    // The request points into candidates, which the caller keeps alive across the dialog call.
    std::vector<const QoCertContext*> pointers;
    for (const QoCertContext& cert : candidates)
        pointers.push_back(&cert);
    QoSelectionDialogRequest request{pointers.data(), static_cast<std::uint32_t>(pointers.size()),
                                     qoxCAPISelectionMessage(), qoxCAPIParentWindow(), multiple};
    int status = dialog(request, chosen);
    if (status != kStatusOk)
        return status;
    // Any index outside candidates fails the whole answer, so callers can index candidates without
    // further checks.
    for (std::uint32_t index : chosen) {
        if (index >= candidates.size()) {
            QO_LOG_TEXT("qoxCAPIGetCertificate", "selection dialog answered no certificate");
            return kStatusSystemFailure;
        }
    }
    // A successful dialog that chose nothing is treated as cancellation.
    if (chosen.empty())
        return kStatusCancelled;
    return kStatusOk;
}

int certificateHandle(const QoCertContext& cert, QoHandle** out) {
    // The handle owns its own copy of the context, independent of the candidate list it came from.
    std::unique_ptr<QoCertContext> copy(new (std::nothrow) QoCertContext(cert));
    if (!copy) {
        QO_LOG_MALLOC("qoxCAPIGetCertificate");
        return kStatusNoMemory;
    }
    return qocapi::wrapRecord(QO_HANDLE_CERTIFICATE, std::move(copy), nullptr, out);
}

int handleArray(const std::vector<QoCertContext>& certs, QoHandle*** out, std::uint32_t* count) {
    // Zero-filled so the array slots not yet filled stay null.
    auto** array = static_cast<QoHandle**>(std::calloc(certs.size(), sizeof(QoHandle*)));
    if (array == nullptr) {
        QO_LOG_MALLOC("qoxCAPIGetCertificates");
        return kStatusNoMemory;
    }
    for (std::size_t i = 0; i < certs.size(); ++i) {
        int status = certificateHandle(certs[i], &array[i]);
        // On failure the i handles already made are released and out and count stay untouched.
        if (status != kStatusOk) {
            qoxCAPIReleaseHandles(array, static_cast<std::uint32_t>(i));
            return status;
        }
    }
    *out = array;
    *count = static_cast<std::uint32_t>(certs.size());
    return kStatusOk;
}

} // namespace

// Returns one certificate as a new handle: without QO_SELECT_INTERACTIVE by tie-break over all
// matches, with it through a single-choice dialog.
int qoxCAPIGetCertificate(const QoHandle* storeSet, const char* subject, const char* issuer,
                          const char* subjectAltName, std::uint32_t flags, std::uint32_t keyUsage,
                          QoHandle** out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    *out = nullptr;
    const QoStoreSet* set = nullptr;
    int status = storeSetOf(storeSet, set);
    if (status != kStatusOk)
        return status;
    // Tie-break keys: the date compared is notAfter under QO_SELECT_BY_NOT_AFTER, else notBefore;
    // the later date wins unless QO_SELECT_EARLIER asks for the earlier.
    const bool byNotAfter = (flags & QO_SELECT_BY_NOT_AFTER) != 0;
    const bool earlier = (flags & QO_SELECT_EARLIER) != 0;

    if ((flags & QO_SELECT_INTERACTIVE) == 0) {
        SkipRecord skipped;
        QoCertContext choice;
        status = forEachCandidate(set, subject, issuer, subjectAltName, flags, keyUsage, skipped,
                                  [&](const QoCertContext& cert) {
                                      // The first match becomes the choice; later ones replace it
                                      // only on a strictly better date, so equal dates keep the
                                      // earliest visited, which follows alternative then store
                                      // order.
                                      if (!choice.valid()) {
                                          choice = cert;
                                          return;
                                      }
                                      int order = ASN1_TIME_compare(sortDate(cert, byNotAfter),
                                                                    sortDate(choice, byNotAfter));
                                      if ((!earlier && order > 0) || (earlier && order < 0))
                                          choice = cert;
                                  });
        if (status != kStatusOk)
            return status;
        // Nothing matched; the status tells whether validity alone rejected certificates.
        if (!choice.valid())
            return skipped.notFoundStatus();
        return certificateHandle(choice, out);
    }

    std::vector<QoCertContext> candidates;
    status = distinctCandidates(set, subject, issuer, subjectAltName, flags, keyUsage, candidates);
    if (status != kStatusOk)
        return status;
    // With QO_SELECT_TAKE_SINGLE a lone candidate is returned without showing the dialog.
    if (candidates.size() == 1 && (flags & QO_SELECT_TAKE_SINGLE))
        return certificateHandle(candidates.front(), out);
    std::vector<std::uint32_t> chosen;
    if ((status = runDialog(candidates, false, chosen)) != kStatusOk)
        return status;
    // runDialog succeeded, so chosen is non-empty and its indices are in range; only the first is
    // used.
    return certificateHandle(candidates[chosen.front()], out);
}

// Returns every matching certificate, each once, as a handle array; issuer and alternative-name
// filters are not offered here.
int qoxCAPIGetCertificates(const QoHandle* storeSet, const char* subject, std::uint32_t flags,
                           std::uint32_t keyUsage, QoHandle*** out, std::uint32_t* count) {
    return_val_if_fail(out != nullptr && count != nullptr, kStatusBadArgument);
    *out = nullptr;
    *count = 0;
    const QoStoreSet* set = nullptr;
    int status = storeSetOf(storeSet, set);
    if (status != kStatusOk)
        return status;
    std::vector<QoCertContext> candidates;
    status = distinctCandidates(set, subject, nullptr, nullptr, flags, keyUsage, candidates);
    if (status != kStatusOk)
        return status;

    std::vector<QoCertContext> result;
    if ((flags & QO_SELECT_INTERACTIVE) &&
        !(candidates.size() == 1 && (flags & QO_SELECT_TAKE_SINGLE))) {
        std::vector<std::uint32_t> chosen;
        if ((status = runDialog(candidates, true, chosen)) != kStatusOk)
            return status;
        // Sorting and removing repeated indices gives one handle per chosen certificate, in
        // candidate order before the date sort below.
        std::sort(chosen.begin(), chosen.end());
        chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
        for (std::uint32_t index : chosen)
            result.push_back(candidates[index]);
    } else {
        result = std::move(candidates);
    }

    // QO_SELECT_TAKE_SINGLE sorts by notBefore and takes precedence; QO_SELECT_BY_NOT_AFTER alone
    // sorts by notAfter; newest first unless QO_SELECT_EARLIER; equal dates keep their found
    // order.
    if (flags & (QO_SELECT_TAKE_SINGLE | QO_SELECT_BY_NOT_AFTER)) {
        const bool notAfter = (flags & QO_SELECT_TAKE_SINGLE) == 0;
        const bool oldestFirst = (flags & QO_SELECT_EARLIER) != 0;
        std::stable_sort(
            result.begin(), result.end(), [&](const QoCertContext& a, const QoCertContext& b) {
                int order = ASN1_TIME_compare(sortDate(a, notAfter), sortDate(b, notAfter));
                return oldestFirst ? order < 0 : order > 0;
            });
    }
    return handleArray(result, out, count);
}

int QoXCAPI_GetUserCertificate(const char* subject, const char* issuer, const char* subjectAltName,
                               std::uint32_t flags, std::uint32_t keyUsage, QoHandle** out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    *out = nullptr;
    // Store precedence: QO_SELECT_FILE_STORE wins over QO_SELECT_MACHINE_MY, and the user's My
    // store is the default.
    std::uint32_t storeFlags = (flags & QO_SELECT_FILE_STORE)   ? QO_STORE_FILE
                               : (flags & QO_SELECT_MACHINE_MY) ? QO_STORE_MACHINE_MY
                                                                : QO_STORE_USER_MY;
    QoHandle* set = nullptr;
    int status = QoXCAPI_LoadStore(storeFlags, &set, 0);
    if (status == kStatusOk) {
        // keyUsage is honoured only while the key-usage switch is on; otherwise no usage is
        // required.
        status = qoxCAPIGetCertificate(set, subject, issuer, subjectAltName, flags,
                                       qoxCAPIKeyUsageSwitch() ? keyUsage : 0, out);
        qoxCAPIReleaseHandle(set);
    }
    // The selection message is reset after every call, whether loading the store or the selection
    // failed or succeeded.
    qoxCAPISetSelectionMessage(nullptr);
    return status;
}

int QoXCAPI_GetUserCertificates(const char* subject, std::uint32_t flags, std::uint32_t keyUsage,
                                QoHandle*** out, std::uint32_t* count) {
    return_val_if_fail(out != nullptr && count != nullptr, kStatusBadArgument);
    *out = nullptr;
    *count = 0;
    QoHandle* set = nullptr;
    // Always the user's My store; unlike QoXCAPI_GetUserCertificate, keyUsage is passed through
    // without the switch.
    int status = QoXCAPI_LoadStore(QO_STORE_USER_MY, &set, 0);
    if (status != kStatusOk)
        return status;
    status = qoxCAPIGetCertificates(set, subject, flags, keyUsage, out, count);
    qoxCAPIReleaseHandle(set);
    return status;
}

int QoXCAPI_GetCSPCertificates(const char* provider, const char* subject, std::uint32_t flags,
                               std::uint32_t keyUsage, std::uint32_t cspFlags, QoHandle*** out,
                               std::uint32_t* count) {
    return_val_if_fail(out != nullptr && count != nullptr && provider != nullptr,
                       kStatusBadArgument);
    *out = nullptr;
    *count = 0;
    QoHandle* set = nullptr;
    // QO_CSP_VERIFY_CONTEXT is always added to the caller's cspFlags.
    int status =
        QoXCAPI_LoadStoreFromCSP(provider, nullptr, QO_CSP_VERIFY_CONTEXT | cspFlags, &set);
    if (status != kStatusOk)
        return status;
    status = qoxCAPIGetCertificates(set, subject, flags, keyUsage, out, count);
    qoxCAPIReleaseHandle(set);
    return status;
}
