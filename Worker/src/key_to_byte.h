// "-KeyToByte <file>": a key file written as a C byte array, for building
// keys into a program. The array is appended to "Cert.h" in the current
// folder, one line per file:
//   byte RSAKey[] = { 0x30, 0x82, ...};   (a file name holding "_RSA.")
//   byte ECKey[] = { 0x30, 0x77, ...};    (any other)
#pragma once

#include <string>

namespace kelvane_worker {

int keyToByteArray(const std::string& fileName);

} // namespace kelvane_worker
