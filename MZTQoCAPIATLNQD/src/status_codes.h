// The component's status vocabulary: every operation of the crypto layers and
// every member reports 0 or one of these, and the same number always means
// the same condition. System error codes never reach a caller; they are
// logged and mapped to these.
#pragma once

namespace mztqocapi {

enum Status : int {
    kStatusOk = 0,
    kStatusSystemFailure = 5001, // a system call failed; also: a dialog could not be created
    kStatusNoMemory = 5002,
    kStatusBufferTooSmall = 5003,
    kStatusNotAvailable = 5004, // algorithm or facility not available
    kStatusBadArgument = 5005,
    kStatusWrongHandleType = 5006,
    kStatusBadBase64 = 5008,
    kStatusBadHex = 5009,
    kStatusNoCertificate = 5010,
    kStatusCertExpired = 5011,
    kStatusCertNotYetValid = 5012,
    kStatusCertExpiredAndNotYetValid = 5013,
    kStatusFilterMismatch = 5014,
    kStatusIssuerMismatch = 5015,
    kStatusIssuerSignatureInvalid = 5016,
    kStatusKeyUsageMissing = 5017,
    kStatusRevoked = 5020,
    kStatusRevokedKeyCompromise = 5021,
    kStatusRevokedCaCompromise = 5022,
    kStatusRevokedAffiliationChanged = 5023,
    kStatusRevokedSuperseded = 5024,
    kStatusRevokedCessationOfOperation = 5025,
    kStatusRevokedCertificateHold = 5026,
    kStatusMessageOnly5028 = 5028, // no operation returns it; kept for the message mapping
    kStatusCrlExpired = 5030,
    kStatusCrlNotYetValid = 5031,
    kStatusCrlNotFound = 5032,
    kStatusCrlSignatureInvalid = 5034,
    kStatusSignatureInvalid = 5036,
    kStatusContentMismatch = 5037,
    kStatusPictureCodeMismatch = 5038,
    kStatusCertificateUndecodable = 5040,
    kStatusCrlUndecodable = 5041,
    kStatusPkcs7CertificatesUnreadable = 5042,
    kStatusNotRsaKey = 5043,
    kStatusRequestUndecodable = 5044,
    kStatusMalformedText = 5045,
    kStatusPkcs12Malformed = 5046,
    kStatusExtensionMissing = 5050,
    kStatusMessageOnly5051 = 5051, // no operation returns it; kept for the message mapping
    kStatusPkcs7NoSignerCertificate = 5052,
    kStatusPkcs7NoSignerInfo = 5053,
    kStatusKeyMismatch = 5060,
    kStatusSignFailed = 5061,
    kStatusVerifyFailed = 5062,
    kStatusEncryptFailed = 5063,
    kStatusDecryptFailed = 5064,
    kStatusKeyGenerationFailed = 5065,
    kStatusDeleteFailed = 5066,
    kStatusHashUnsupported = 5067,
    kStatusCancelled = 5070,
    kStatusWrongPassword = 5071,
    kStatusPinBlocked = 5072,
    kStatusDialogTimeout = 5078,
    kStatusNotPfxFile = 5079,
    kStatusPkcs12NoContent = 5091,
    kStatusPkcs12BagUnreadable = 5092,
    kStatusPkcs12KeyBagUndecryptable = 5093,
    kStatusNoKeyAtIndex = 5094,
    kStatusNoCertificateAtIndex = 5095,
    kStatusPkcs12NotUnpacked = 5100,
    kStatusIndexBeyondItems = 5101,
    kStatusStoreUnavailable = 5201,
    kStatusMessageOnly5202 = 5202, // no operation returns it; kept for the message mapping
    kStatusProviderUnavailable = 5203,
    kStatusNoPrivateKey = 5204,
    kStatusKeyNotExportable = 5205,
    kStatusAccessDenied = 5206,
    kStatusCodePageConversion = 5901,
    kStatusFileNotFound = 5902,
    kStatusFolderNotFound = 5903,
    kStatusNetworkPathUnreachable = 5904,
    kStatusNetworkLogonFailed = 5905,
    kStatusPathRefused = 5906,
    kStatusPasswordRejected = 5909,
};

// What a member of this build that has no implementation yet leaves as its
// status: the facility is not available.
inline constexpr int kStatusNotAvailableInThisBuild = kStatusNotAvailable;

// The condition a status stands for (English, for logs); "unknown status"
// for a number outside the vocabulary.
const char* statusCondition(int status);

// The message the second firm's sign flow shows the user for a status, as
// UTF-8 (shown in code page 950). Empty after a cancel.
const char* statusUserMessage(int status);

} // namespace mztqocapi
