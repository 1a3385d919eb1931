// Outcome of the certificate-store and key-provider operations, and the
// system error behind a failure (the last error of the failing call), so that
// the crypto layers can log it in their own form and map it to their codes.
#pragma once

#include <string>

namespace qo::platform {

enum class CertStatus {
    Ok,
    NotFound,      // store, container, key or certificate does not exist
    Exists,        // the object is already there (add with AddMode::New, new container)
    AccessDenied,  // read-only store or entry, folder not writable by this user
    Cancelled,     // the user (or a missing dialog) declined
    WrongPassword, // PKCS#12 MAC or key password
    BadEncoding,   // undecodable certificate, CRL, PKCS#12 or key file
    PinIncorrect,  // token refused the PIN, or a protected key's password is wrong
    PinLocked,     // token PIN blocked
    PinRequired,   // the key needs a PIN or password and none was given
    TokenRemoved,  // the token went away while it was in use
    UnknownProvider,
    Unsupported, // key type, mechanism or operation not offered by the backend
    IoError,
    Failed
};

// The failing system function and its error code (errno, CK_RV, an OpenSSL
// error code). Thread-local; set by every operation that fails on a system
// call, left alone by successful ones.
struct SysError {
    std::string function;
    unsigned long code = 0;
};

const SysError& lastSysError();

const char* certStatusName(CertStatus status);

} // namespace qo::platform
