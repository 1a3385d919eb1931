// Base64, PEM and the object codec of the crypto layers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qocapi/handle.h"

enum : std::uint32_t {
    QO_CODEC_TEXT_OUT = 0x1000, // QoXCAPI_EncodeObject: base64 text instead of DER
    QO_CODEC_TEXT_IN = 0x2000   // QoXCAPI_DecodeObject: the input is PEM or base64 text
};

// Standard alphabet with "=" padding, a line feed after every 64 characters
// and at the end of every non-empty text. Text result (see QoBlob).
[[nodiscard]] int qobase64_encode(const unsigned char* data, std::size_t length, QoBlob* out);
// Line feeds and carriage returns are skipped, a space reads as "+", the
// first "=" ends the data; 5008 for any other character or a length (without
// line breaks) that is not a multiple of 4.
[[nodiscard]] int qobase64_decode(const char* text, std::size_t length, QoBlob* out);

// Base64, or PEM ("-----BEGIN %s-----\n" ... "-----END %s-----\n") when
// `pemTitle` is not empty.
[[nodiscard]] int QoXCAPI_Encode(const unsigned char* data, std::size_t length,
                                 const char* pemTitle, QoBlob* out);
// Skips leading white space; with `titleList` ("A;B;C") and a text starting
// with "-", decodes the body between BEGIN and END lines of the first title
// found (5045 when there is none, or a title is longer than 110
// characters); otherwise the whole text as base64.
[[nodiscard]] int QoXCAPI_Decode(const char* text, std::size_t length, const char* titleList,
                                 QoBlob* out);

// Decodes DER (or text with 0x2000) into a handle of `type`: 1 certificate
// (5040 when undecodable), 4 PKCS#7, 5 signer info, 6 private key (kept in
// memory only), 7 public key (5045 when undecodable).
[[nodiscard]] int QoXCAPI_DecodeObject(std::int32_t type, const unsigned char* data,
                                       std::size_t length, std::uint32_t flags, QoHandle** out);
// DER of the handle's object, or base64 text with 0x1000 (PEM armour when
// `pem` is non-zero). 5006 when the handle is not of `expectedType`, 5205
// for a private key that cannot be exported.
[[nodiscard]] int QoXCAPI_EncodeObject(const QoHandle* handle, std::int32_t expectedType,
                                       QoBlob* out, std::uint32_t flags, int pem);
