/*
 * Turns page-supplied paths into UTF-8 bytes and writes page-named files through an atomic writer.
 * openPageFileWriter checks the target, asks the page-path policy for the real path and opens a
 * new file; writePageFile writes into it and hands it to commitPageFile. Callers must open, write
 * and commit in that order, because a writer that is never committed never puts its file in place.
 */
#include "page_files.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "component_log.h"
#include "platform/codepage.h"
#include "qocapi/page_paths.h"
#include "status_messages.h"
#include "text_convert.h"

namespace mztqocapi {

namespace {

// Only the user reads what a page had written for them.
constexpr mode_t kPageFileMode = 0600;

} // namespace

int pagePathArgument(qo::platform::Bstr path, kelvane::SecretBuffer& out) {
    // Null and empty both count as a missing argument; only a failed conversion gets its own
    // status.
    switch (argumentToBytes(qo::platform::kCodePageUtf8, path, out)) {
    case ArgText::Null:
    case ArgText::Empty:
        return kStatusBadArgument;
    case ArgText::Failed:
        return kStatusCodePageConversion;
    case ArgText::Converted:
        break;
    }
    return kStatusOk;
}

int openPageFileWriter(const std::string& path, const char* member, int failure,
                       qo::platform::AtomicFileWriter& writer) {
    // lstat rather than stat, so the link itself is seen and not what it points to; when lstat
    // fails, for example because the file does not yet exist, the check passes and creation goes
    // on.
    struct stat target {};
    if (::lstat(path.c_str(), &target) == 0 && S_ISLNK(target.st_mode)) {
        NQD_LOG("%s: %s", member, "the target is a link, refused");
        return kStatusPathRefused;
    }
    std::string resolved;
    const int status = qoxCAPIResolvePagePath(path.c_str(), QoPagePathUse::Write, &resolved);
    // Policy refusal and an unreadable path reach the caller as they are; any other non-zero
    // status from the policy becomes the caller's own `failure` code.
    if (status == kStatusPathRefused || status == kStatusBadArgument)
        return status;
    if (status != kStatusOk)
        return failure; // a folder on the way is missing
    const int error = writer.open(resolved, kPageFileMode);
    if (error != 0) {
        NQD_LOG("%s: the file cannot be created (%s)", member, std::strerror(error));
        return failure;
    }
    return kStatusOk;
}

int commitPageFile(qo::platform::AtomicFileWriter& writer, const char* member, int failure) {
    const int error = writer.commit();
    if (error != 0) {
        NQD_LOG("%s: the file cannot be written (%s)", member, std::strerror(error));
        return failure;
    }
    return kStatusOk;
}

int writePageFile(const std::string& path, std::string_view content, const char* member,
                  int failure) {
    qo::platform::AtomicFileWriter writer;
    int status = openPageFileWriter(path, member, failure, writer);
    if (status != kStatusOk)
        return status;
    std::size_t done = 0;
    // write may take only part of the content, so the loop moves `done` forward by what was
    // written and retries after EINTR.
    while (done < content.size()) {
        const ssize_t n = ::write(writer.fd(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte write would loop for ever, so it is treated as an error and logged as EIO.
        if (n <= 0) {
            NQD_LOG("%s: the file cannot be written (%s)", member,
                    std::strerror(n < 0 ? errno : EIO));
            return failure; // the writer removes its file
        }
        done += static_cast<std::size_t>(n);
    }
    // The target is replaced only here, after every byte has been written.
    return commitPageFile(writer, member, failure);
}

} // namespace mztqocapi
