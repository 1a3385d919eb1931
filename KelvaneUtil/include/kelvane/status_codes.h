// The one table of result codes. Every operation of the crypto layers, every
// member of the component and every dialog reports 0 or a `Status`; the
// service and the adapter answer a page with a `ServiceResult` of their own.
// The same number always means the same condition wherever it is returned;
// system error codes are logged and mapped to these, never returned.
#pragma once

namespace kelvane {

enum Status : int {
    kStatusOk = 0,
    kStatusSystemFailure = 5001, // a system call failed; also: a dialog could not be created
    kStatusNoMemory = 5002,
    kStatusBufferTooSmall = 5003, // also: filter line > 1023, serial list > 1024 bytes
    kStatusNotAvailable = 5004,   // algorithm or facility not available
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
    kStatusMalformedText = 5045, // filter syntax, PEM armour, unknown filter key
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
    kStatusFileNotFound = 5902, // also: the token went away while it was read
    kStatusFolderNotFound = 5903,
    kStatusNetworkPathUnreachable = 5904,
    kStatusNetworkLogonFailed = 5905,
    kStatusPathRefused = 5906,
    kStatusPasswordRejected = 5909,
};

enum ServiceResult : int {
    // TLS connection information unavailable; a stored value that does not
    // decipher; a null version text.
    kResultNoInformation = 61001,
    // A text that does not convert between UTF-8 and the code page.
    kResultConversionInvalid = 61003,
    // A null text where a conversion needs one.
    kResultConversionNull = 61004,
    // A missing parameter (value store, an empty version part); the adapter:
    // a function name it does not know.
    kResultMissingParameter = 61005,
    kResultAdapterLocationRejected = 61009,
    // A component call failed or threw.
    kResultAdapterCallFailed = 61011,
    // The calling page's origin cannot be determined from Origin or Referer.
    kResultOriginUnknown = 61012,
    // A request parameter that is missing or that names the gateway itself.
    kResultParameterError = 61016,
    kResultValueStoreFull = 61019,
    // The page's origin may not open a session: the user denied its site.
    kResultOriginRefused = 61020,
    // The page's origin may not open a session for now: the user could not
    // be asked (no desktop, the dialog program is missing or failed, or the
    // dialog ran out of time). Asked again after a few minutes.
    kResultOriginNotAsked = 61021,
    kResultServerVersionTooLow = 61203,
    kResultAdapterVersionTooLow = 61204,
    kResultAdapterNotLoaded = 61902,
    // The request was not addressed to the local host.
    kResultNotLocalHost = 61904,
    // The adapter could not initialise.
    kResultAdapterInitFailed = 61905,
    kResultAdapterNoEntryPoint = 61906,
    // An adapter's answer to the version query in this range is passed on.
    kResultAdapterErrorFirst = 61000,
    kResultAdapterErrorLast = 61999,
};

} // namespace kelvane
