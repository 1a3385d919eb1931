/*
 * Adds the authority's PEM to the system's trust store by writing it as a local source certificate
 * and running update-ca-certificates. If the source already holds exactly this PEM and the store's
 * link names the source, nothing is changed. Otherwise the steps run in order: make the source
 * folder, write the source, check the update program, run it.
 */
#include "system_trust.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kelvane/log.h"
#include "platform/atomic_file.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace kelvane_worker {

namespace {

constexpr char kLocalCertificates[] = "/usr/local/share/ca-certificates";
constexpr char kCertificateName[] = "MZTKelvane-authority";
constexpr char kUpdateProgram[] = "/usr/sbin/update-ca-certificates";
// update-ca-certificates links each certificate it took here.
constexpr char kSystemCertificates[] = "/etc/ssl/certs";

// An unopenable file or a link gives an empty string. A read error leaves partial content, which
// then differs from the PEM and leads to a rewrite.
std::string readSmallFile(const std::string& path) {
    const qo::platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    std::string content;
    if (!fd.valid())
        return content;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd.get(), chunk, sizeof chunk)) > 0)
        content.append(chunk, static_cast<std::size_t>(n));
    return content;
}

// True when the store already took `source`: its link names it.
bool linkedInStore(const std::string& source) {
    const std::string link = std::string(kSystemCertificates) + "/" + kCertificateName + ".pem";
    char target[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 && std::string(target, static_cast<std::size_t>(n)) == source;
}

} // namespace

bool trustInSystem(const std::string& pem) {
    const std::string source = std::string(kLocalCertificates) + "/" + kCertificateName + ".crt";
    // Both must hold: a source with matching content but no store link is still rewritten and the
    // update run again.
    if (readSmallFile(source) == pem && linkedInStore(source)) {
        logNormal("System trust: already trusted in ", kSystemCertificates);
        return true;
    }
    if (mkdir(kLocalCertificates, 0755) != 0 && errno != EEXIST) {
        logErrorInt("The CA system store did not open: ", errno);
        return false;
    }
    // Everyone reads the store's sources; the certificate is public.
    const int written = qo::platform::replaceFileContents(source, pem, 0644);
    // A nonzero result is logged as the error code.
    if (written != 0) {
        logErrorInt("Import root CA failed: ", written);
        return false;
    }
    // A missing update program fails after the source has been written; the source is left in
    // place.
    if (access(kUpdateProgram, X_OK) != 0) {
        logErrorInt("The CA system store did not open: ", errno);
        return false;
    }
    const int status = qo::platform::runHiddenAndWait(kUpdateProgram, {});
    // A nonzero exit status from the update program counts as a failed import.
    if (status != 0) {
        logErrorInt("Import root CA failed: ", status);
        return false;
    }
    logNormal("System trust: added ", source.c_str());
    return true;
}

} // namespace kelvane_worker
