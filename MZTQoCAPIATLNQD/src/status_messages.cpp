/*
 * Gives each status a log text and a user message. statusCondition looks up a fixed table;
 * statusUserMessage uses its own texts for a few statuses and, for every other status, picks one
 * of two general messages through isCertificateError. The two functions share nothing but the
 * status names, so a new status needs a table row to be logged by name, and a case or range here
 * to get the certificate message.
 */
#include "status_messages.h"

namespace mztqocapi {

namespace {

// One row of the log table: a status and its English condition.
struct Condition {
    int status;
    const char* text;
};

// Searched from the top; the first row with a matching status wins, so a status listed twice would
// always show its first text. The three message-only statuses share one text.
constexpr Condition kConditions[] = {
    {kStatusOk, "success"},
    {kStatusSystemFailure, "a system call failed, or a dialog could not be created"},
    {kStatusNoMemory, "memory could not be allocated"},
    {kStatusBufferTooSmall, "the output buffer is too small"},
    {kStatusNotAvailable, "a required algorithm or facility is not available"},
    {kStatusBadArgument, "an argument is missing or out of range"},
    {kStatusWrongHandleType, "a handle of the wrong type was passed"},
    {kStatusBadBase64, "base64 text is malformed"},
    {kStatusBadHex, "hexadecimal text is malformed"},
    {kStatusNoCertificate, "no certificate matches the filters"},
    {kStatusCertExpired, "the matching certificates have expired"},
    {kStatusCertNotYetValid, "the matching certificates are not yet valid"},
    {kStatusCertExpiredAndNotYetValid, "the matching certificates are expired or not yet valid"},
    {kStatusFilterMismatch, "a certificate does not satisfy a filter"},
    {kStatusIssuerMismatch, "the issuer found does not match the certificate"},
    {kStatusIssuerSignatureInvalid, "the certificate's signature does not verify"},
    {kStatusKeyUsageMissing, "the signer's key usage lacks the required bits"},
    {kStatusRevoked, "the certificate is revoked"},
    {kStatusRevokedKeyCompromise, "revoked: key compromise"},
    {kStatusRevokedCaCompromise, "revoked: CA compromise"},
    {kStatusRevokedAffiliationChanged, "revoked: affiliation changed"},
    {kStatusRevokedSuperseded, "revoked: superseded"},
    {kStatusRevokedCessationOfOperation, "revoked: cessation of operation"},
    {kStatusRevokedCertificateHold, "revoked: certificate hold"},
    {kStatusMessageOnly5028, "certificate error"},
    {kStatusCrlExpired, "the CRL has expired"},
    {kStatusCrlNotYetValid, "the CRL is not yet valid"},
    {kStatusCrlNotFound, "no CRL of the issuer was found"},
    {kStatusCrlSignatureInvalid, "the CRL's signature does not verify"},
    {kStatusSignatureInvalid, "the signature is invalid"},
    {kStatusContentMismatch, "the signed content differs from the data given"},
    {kStatusPictureCodeMismatch, "the confirmation code differs from the picture code"},
    {kStatusCertificateUndecodable, "a certificate cannot be decoded"},
    {kStatusCrlUndecodable, "a CRL cannot be decoded"},
    {kStatusPkcs7CertificatesUnreadable, "the certificates of a PKCS#7 cannot be read"},
    {kStatusNotRsaKey, "the key is not an RSA key"},
    {kStatusRequestUndecodable, "a certificate request cannot be decoded"},
    {kStatusMalformedText, "text is malformed"},
    {kStatusPkcs12Malformed, "a PKCS#12 file is malformed"},
    {kStatusExtensionMissing, "a required certificate extension is missing"},
    {kStatusMessageOnly5051, "certificate error"},
    {kStatusPkcs7NoSignerCertificate, "the PKCS#7 does not contain the signer's certificate"},
    {kStatusPkcs7NoSignerInfo, "a PKCS#7 carries no readable signer information"},
    {kStatusKeyMismatch, "the private key does not belong to the certificate"},
    {kStatusSignFailed, "signing failed"},
    {kStatusVerifyFailed, "verification failed"},
    {kStatusEncryptFailed, "encryption failed"},
    {kStatusDecryptFailed, "decryption failed"},
    {kStatusKeyGenerationFailed, "a key could not be generated or imported"},
    {kStatusDeleteFailed, "a certificate could not be deleted"},
    {kStatusHashUnsupported, "the hash algorithm is not supported by the provider"},
    {kStatusCancelled, "the user cancelled"},
    {kStatusWrongPassword, "wrong password or PIN"},
    {kStatusPinBlocked, "the smart card's PIN is blocked"},
    {kStatusDialogTimeout, "a dialog closed itself because its time ran out"},
    {kStatusNotPfxFile, "the chosen file does not end in \".pfx\""},
    {kStatusPkcs12NoContent, "a PKCS#12 has no readable content"},
    {kStatusPkcs12BagUnreadable, "a PKCS#12 content bag cannot be read or decrypted"},
    {kStatusPkcs12KeyBagUndecryptable, "a PKCS#12 key bag cannot be decrypted"},
    {kStatusNoKeyAtIndex, "no private key at the requested index"},
    {kStatusNoCertificateAtIndex, "no certificate at the requested index"},
    {kStatusPkcs12NotUnpacked, "the PKCS#12 has not been unpacked"},
    {kStatusIndexBeyondItems, "the requested index is beyond the number of items"},
    {kStatusStoreUnavailable, "a certificate store cannot be opened or created"},
    {kStatusMessageOnly5202, "certificate error"},
    {kStatusProviderUnavailable, "a key container or provider cannot be opened"},
    {kStatusNoPrivateKey, "the certificate has no usable private key"},
    {kStatusKeyNotExportable, "the private key is marked as not exportable"},
    {kStatusAccessDenied, "access denied"},
    {kStatusCodePageConversion, "text cannot be converted between code pages"},
    {kStatusFileNotFound, "a file does not exist"},
    {kStatusFolderNotFound, "a folder of the path does not exist"},
    {kStatusNetworkPathUnreachable, "a network path cannot be reached"},
    {kStatusNetworkLogonFailed, "logon to a network path failed"},
    {kStatusPathRefused, "the path is refused"},
    {kStatusPasswordRejected, "a password or PIN was rejected"},
};

// Chooses between the two general user messages. The listed cases are scattered statuses; the
// ranges cover the certificate-validity and filter statuses, the revocation reasons, the CRL
// validity statuses, signature and content checks, and the decoding statuses from certificate to
// request. For example, kStatusPictureCodeMismatch lies just past the range that ends at
// kStatusContentMismatch, so it gets the signing-failure message.
bool isCertificateError(int status) {
    switch (status) {
    case kStatusBadBase64:
    case kStatusMessageOnly5028:
    case kStatusMessageOnly5051:
    case kStatusPkcs7NoSignerCertificate:
    case kStatusPkcs7NoSignerInfo:
    case kStatusKeyMismatch:
    case kStatusVerifyFailed:
    case kStatusEncryptFailed:
    case kStatusDecryptFailed:
    case kStatusMessageOnly5202:
    case kStatusCodePageConversion:
        return true;
    default:
        // The ranges take whole numbers, so a number with no name that falls inside a range also
        // counts as a certificate error.
        return (status >= kStatusCertExpired && status <= kStatusKeyUsageMissing) ||
               (status >= kStatusRevoked && status <= kStatusRevokedCertificateHold) ||
               (status >= kStatusCrlExpired && status <= kStatusCrlNotFound) ||
               (status >= kStatusCrlSignatureInvalid && status <= kStatusContentMismatch) ||
               (status >= kStatusCertificateUndecodable && status <= kStatusRequestUndecodable);
    }
}

} // namespace

// Linear search over the table; it is small and is only read for logging.
const char* statusCondition(int status) {
    for (const Condition& c : kConditions)
        if (c.status == status)
            return c.text;
    // Returned for a number that is missing from the table, including any that lie between named
    // statuses.
    return "unknown status";
}

const char* statusUserMessage(int status) {
    // The cases here are checked before isCertificateError, so kStatusNoCertificate,
    // kStatusMalformedText and kStatusPkcs12Malformed get their own messages instead of a general
    // one.
    switch (status) {
    case kStatusNoCertificate:
        return "找不到指定憑證。";
    case kStatusMalformedText:
    case kStatusPkcs12Malformed:
        return "憑證檔案損毀。";
    case kStatusKeyGenerationFailed:
        return "產生金鑰失敗。";
    case kStatusDeleteFailed:
        return "刪除憑證失敗。";
    case kStatusCancelled:
        // An empty string, not a null pointer, so callers can always print the result.
        return "";
    case kStatusWrongPassword:
        return "憑證密碼錯誤。";
    case kStatusKeyNotExportable:
        return "憑證已被標記成不能匯出。";
    case kStatusFileNotFound:
    case kStatusFolderNotFound:
        return "找不到憑證檔案，請重新指定路徑。";
    default:
        // Any status not handled above, kStatusOk and unknown numbers included, gets one of the
        // two general messages.
        return isCertificateError(status) ? "憑證錯誤。" : "簽章失敗。";
    }
}

} // namespace mztqocapi
