// The request keys whose values are secrets. Their values never reach a log
// in clear: the gateway logs every request it receives, without knowing the
// adapter's function table, so the names live here, where both see them.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvane {

// Parameter keys of the published component functions that carry a key, an
// IV, a PIN, a password, a PKCS#12 (file content or Base64) or a console
// code. The adapter's function table marks exactly these keys, wherever they
// appear, and its build fails when the two disagree. "sPFXfilepath" is listed
// because one function receives the PKCS#12 itself under that name: the log
// masks by name, so the name is secret in every function.
inline constexpr std::string_view kSecretParameterKeys[] = {
    "bConsoleCode",    "bPIN",         "bRawIV",    "bRawKey",   "sB64PFX",
    "sBases64PFXFile", "sPFXfilepath", "strNewPwd", "strOldPwd", "strPasswd",
    "strPassword",     "strPin",       "strPwd",
};

// Functions whose answer is a secret: the plaintext of an envelope or of a
// password or raw-key cipher, and a stored value (the service answers it on a
// live session; without one the name reaches the adapter). The log shows only
// its length.
inline constexpr std::string_view kSecretResultFunctions[] = {
    "RQCAPIDecrypt",
    "RQCAPISymmetricDecrypt",
    "RQCAPISymmetricRawKeyDecrypt",
    "getKelvaneValue",
};

// Keys of the request itself: the session id lets any page of the same origin
// drive that session, and the share secret is the AES key of enciphered values.
inline constexpr std::string_view kSecretSessionKeys[] = {
    "SessionId",
    "Kelvane_share_secret",
};

// Keys of the functions the service answers itself: the value a page leaves
// in the value store ("setKelvaneValue"). No component function takes them,
// so they are kept apart from the adapter's list above.
inline constexpr std::string_view kSecretServiceKeys[] = {
    "value",
};

// The companion keys a page may add beside a value to say how it prepared
// it. They carry no secret themselves, but they are named after the secret,
// and a mask still tells "true" from "false" by length.
inline constexpr std::string_view kCompanionKeySuffixes[] = {
    "_KelvaneEncryptFlag", "_KelvaneFlag", "_KelvaneSlashFlag",
    "_KelvaneBase64Flag",  "_KelvaneHide",
};

// ASCII comparison without case, as the JSON map compares its keys.
constexpr bool sameKeyIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

constexpr bool isSecretResultFunction(std::string_view name) {
    for (std::string_view secret : kSecretResultFunctions) {
        if (sameKeyIgnoringCase(name, secret))
            return true;
    }
    return false;
}

constexpr bool isSecretParameterKey(std::string_view key) {
    for (std::string_view secret : kSecretParameterKeys) {
        if (sameKeyIgnoringCase(key, secret))
            return true;
    }
    return false;
}

// True for a parameter, session or service key above, or the companion flag
// key of one ("strPin_KelvaneBase64Flag").
constexpr bool isSecretRequestKey(std::string_view key) {
    for (std::string_view suffix : kCompanionKeySuffixes) {
        if (key.size() > suffix.size() &&
            sameKeyIgnoringCase(key.substr(key.size() - suffix.size()), suffix)) {
            key.remove_suffix(suffix.size());
            break;
        }
    }
    if (isSecretParameterKey(key))
        return true;
    for (std::string_view secret : kSecretSessionKeys) {
        if (sameKeyIgnoringCase(key, secret))
            return true;
    }
    for (std::string_view secret : kSecretServiceKeys) {
        if (sameKeyIgnoringCase(key, secret))
            return true;
    }
    return false;
}

} // namespace kelvane
