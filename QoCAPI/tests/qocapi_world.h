// The certificates, token and containers the crypto-layer tests share: made
// once per test process with the openssl command line and SoftHSM2 tools.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cert_test_support.h"
#include "qocapi/handle.h"
// The records behind the handles, from the layers' private headers.
#include "handle_records.h"
#include "key_storage.h"

namespace qotest {

struct World {
    certtest::Pki pki;
    std::unique_ptr<certtest::SoftToken> token;
    World();
    std::string tokenContainer(const std::string& id) const;
};

World& world();

QoCertContext certificate(const std::string& name);
// A store set of one memory store holding the named certificates in order.
QoHandle* storeSetOf(const std::vector<std::string>& names);
// The common name of a certificate handle.
std::string commonName(const QoHandle* cert);

// Owners of what an operation hands out, with the raw fields in reach for
// its output parameters (`&blob.b`, `&handle.h`).
struct Handle {
    QoHandle* h = nullptr;
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { qoxCAPIReleaseHandle(h); }
};

struct Blob {
    QoBlob b;
    Blob() = default;
    Blob(const Blob&) = delete;
    Blob& operator=(const Blob&) = delete;
    ~Blob() { qoxCAPIFreeBlob(&b); }
    std::vector<std::uint8_t> bytes() const {
        return b.data != nullptr ? std::vector<std::uint8_t>(b.data, b.data + b.length)
                                 : std::vector<std::uint8_t>();
    }
    std::string text() const {
        return b.data != nullptr ? std::string(reinterpret_cast<const char*>(b.data), b.length)
                                 : std::string();
    }
};

using certtest::opensslVerifies;
using certtest::sha256;

inline std::vector<std::uint8_t> bytesOf(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Runs a command-line tool (openssl) that must succeed.
void runOk(const std::vector<std::string>& argv);

// A scripted selection dialog: records its requests and answers with the
// status and indices set here.
struct DialogScript {
    int status = 0;
    std::vector<std::uint32_t> answer;
    int calls = 0;
    std::vector<std::string> shownNames;
    bool multiple = false;
    std::string message;
};
DialogScript& dialog();
void installDialog(); // resets the script

} // namespace qotest
