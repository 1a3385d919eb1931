// File helpers shared by the stores and the software key containers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/certstore_status.h"
#include "platform/unique_fd.h"

namespace qo::platform {

// Records the failing system function for lastSysError().
void setLastSysError(const char* function, unsigned long code);

} // namespace qo::platform

namespace qo::platform::certio {

// Any text as one file name component: [A-Za-z0-9_-] and inner dots kept,
// every other byte as %XX. decodeName reverses it (false when malformed).
std::string encodeName(const std::string& name);
[[nodiscard]] bool decodeName(const std::string& encoded, std::string& name);

// The folder holding machine state or this user's state, with `sub` below.
std::string userFolder(const std::string& sub);
std::string machineFolder(const std::string& sub);

// Creates the folder (and parents): 0700 owned by us for user folders, 0755
// for machine folders. AccessDenied / IoError with lastSysError on failure.
[[nodiscard]] CertStatus makeFolder(const std::string& path, bool machine);

// Whether this user could create or change files in `path` (or in the
// nearest existing parent when it does not exist yet).
[[nodiscard]] CertStatus checkWritable(const std::string& path);

// Whole-file read; NotFound when absent. Symlinks are not followed.
[[nodiscard]] CertStatus readFile(const std::string& path, std::vector<std::uint8_t>& out);
// Replaces the file as a whole (see replaceFileContents); `mode` applies to
// the new file.
[[nodiscard]] CertStatus writeFileAtomic(const std::string& path, const std::uint8_t* data,
                                         std::size_t length, int mode);
[[nodiscard]] CertStatus removeFile(const std::string& path);

// Names in a folder (no "." entries), sorted; empty when the folder is absent.
std::vector<std::string> listFolder(const std::string& path);

// Exclusive lock on <folder>/.lock for the life of the object (closing the
// lock file releases it).
class FolderLock {
public:
    explicit FolderLock(const std::string& folder);
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    CertStatus status() const { return status_; }

private:
    UniqueFd fd_;
    CertStatus status_ = CertStatus::Ok;
};

CertStatus statusFromErrno(int err);
// Sets lastSysError(function, errno) and returns statusFromErrno(errno).
CertStatus failErrno(const char* function);
// Sets lastSysError from OpenSSL's error queue (and clears the queue).
void setOpenSslError(const char* function);

std::string base64(const std::uint8_t* data, std::size_t length);
bool unbase64(const std::string& text, std::vector<std::uint8_t>& out);
std::string hexLower(const std::uint8_t* data, std::size_t length);

} // namespace qo::platform::certio
