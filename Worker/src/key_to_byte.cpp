/*
 * Reads a whole key file into a secret buffer, turns its bytes into a single C array declaration
 * line, and appends that line to Cert.h in the current folder. keyToByteArray checks the name, has
 * readKeyFile fill the buffer and arrayText format it, then writes the result. Scratch buffers are
 * wiped after use.
 */
#include "key_to_byte.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "exit_status.h"
#include "kelvane/log.h"
#include "kelvane/secret.h"
#include "platform/unique_fd.h"

namespace kelvane_worker {

namespace {

constexpr char kOutputFile[] = "Cert.h";

// Reads until read returns 0 or fails. The result is true only at end of file (n == 0), so a read
// error partway through returns false, with errno left by read for the caller to log.
bool readKeyFile(const std::string& fileName, kelvane::SecretBuffer& bytes) {
    const qo::platform::UniqueFd fd(open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd.get(), chunk, sizeof chunk)) > 0)
        bytes.append(chunk, static_cast<std::size_t>(n));
    qo::platform::wipeSecret(chunk, sizeof chunk);
    return n == 0;
}

// The key's bytes as the array's text; the text is as secret as the key.
kelvane::SecretBuffer arrayText(const std::string& fileName, const kelvane::SecretBuffer& bytes) {
    kelvane::SecretBuffer text;
    // The name is chosen by "_RSA." anywhere in the file name, so "id_RSA.der" gives RSAKey and
    // "id.der" gives ECKey.
    const bool rsa = fileName.find("_RSA.") != std::string::npos;
    char item[32];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned value = static_cast<unsigned char>(bytes.data()[i]);
        // The first item carries the declaration and every later item starts with ", ". Bytes
        // 0x30, 0x0A give "byte ECKey[] = { 0x30, 0xA};\n" because %X is not zero-padded.
        const int length = i == 0 ? std::snprintf(item, sizeof item, "byte %s[] = { 0x%X",
                                                  rsa ? "RSAKey" : "ECKey", value)
                                  : std::snprintf(item, sizeof item, ", 0x%X", value);
        text.append(item, static_cast<std::size_t>(length));
    }
    text.append("};\n", 3);
    qo::platform::wipeSecret(item, sizeof item);
    return text;
}

} // namespace

int keyToByteArray(const std::string& fileName) {
    logNormal("", "KeyToByte area");
    logNormal("FileName: ", fileName.c_str());
    if (fileName.empty()) {
        logWarning("KeyToByte: ", "No file name");
        return kExitUsage;
    }
    kelvane::SecretBuffer bytes;
    if (!readKeyFile(fileName, bytes)) {
        logErrorInt("KeyToByte: cannot read the key file: ", errno);
        return kExitFailed;
    }
    if (bytes.empty()) {
        // An array without elements is no C array.
        logError("KeyToByte: ", "the key file is empty");
        return kExitFailed;
    }
    const kelvane::SecretBuffer text = arrayText(fileName, bytes);
    // The array holds the key: the file is the user's alone, and a link in
    // its place is not written through.
    const qo::platform::UniqueFd out(
        open(kOutputFile, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    // With O_APPEND each run adds one more line. Mode 0600 applies only when the file is created;
    // an existing Cert.h keeps its mode.
    if (!out.valid() || !qo::platform::writeAll(out.get(), text.data(), text.size())) {
        logErrorInt("KeyToByte: cannot write Cert.h: ", errno);
        return kExitFailed;
    }
    return kExitDone;
}

} // namespace kelvane_worker
