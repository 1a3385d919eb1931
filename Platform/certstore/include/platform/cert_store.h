// Certificate stores: the user's and the machine's system stores kept on
// disk, memory stores, the component's file store and stores read from
// PKCS#12 bytes, all behind one interface.
//
// System stores live in folders of DER files with a properties file beside
// each certificate; enumeration follows insertion order. Current user:
// <data folder>/CertStores/<name>; local machine: <machine folder>/CertStores/
// <name>, writable by root only. The machine's Root store also shows the
// system trust anchors, and the user's My store the certificates of present
// tokens that hold their private key; both kinds of entry are read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/certificate.h"
#include "platform/certstore_status.h"

namespace qo::platform {

enum class StoreLocation { CurrentUser, LocalMachine };

enum class AddMode {
    New,            // Exists when a DER-equal certificate is present
    UseExisting,    // keep the present one (success)
    ReplaceExisting // replace it, properties included
};

class CertStore {
public:
    virtual ~CertStore() = default;

    virtual const std::string& name() const = 0;
    virtual bool readOnly() const = 0;

    // Every certificate in insertion order, with its properties.
    [[nodiscard]] virtual CertStatus certificates(std::vector<Certificate>& out) const = 0;
    // Adds a copy of `cert` with its properties (the attached key of a memory
    // or PKCS#12 store travels with it only into memory stores).
    [[nodiscard]] virtual CertStatus add(const Certificate& cert, AddMode mode) = 0;
    // Removes the DER-equal certificate; NotFound when absent.
    [[nodiscard]] virtual CertStatus remove(const Certificate& cert) = 0;
    // Replaces the properties of the DER-equal certificate.
    [[nodiscard]] virtual CertStatus setProperties(const Certificate& cert,
                                                   const CertProperties& props) = 0;

    [[nodiscard]] virtual CertStatus crls(std::vector<Crl>& out) const = 0;
    [[nodiscard]] virtual CertStatus addCrl(const Crl& crl, AddMode mode) = 0;
};

// Opens a system store: current user My, Root, CA, AddressBook, Request;
// local machine My, Root, CA, AddressBook (names compared without case).
// A store that was never written is empty. Opening for writing fails with
// AccessDenied when this user cannot write the store's folder.
[[nodiscard]] CertStatus openSystemStore(StoreLocation location, const std::string& name,
                                         bool writable, std::unique_ptr<CertStore>& out);

std::unique_ptr<CertStore> createMemoryStore(const std::string& name = "Memory");

// The component's own file store ("qoys.st" in the user's temporary folder).
std::string fileStorePath();
// Loads a serialized store. NotFound when the file is absent, BadEncoding
// when it is not one of ours. Changes stay in memory until saveStoreToFile.
[[nodiscard]] CertStatus openFileStore(const std::string& path, std::unique_ptr<CertStore>& out);
// Writes every certificate, its properties and the CRLs of `store` to `path`
// (0600, atomically). Attached keys are not written.
[[nodiscard]] CertStatus saveStoreToFile(const CertStore& store, const std::string& path);

// Reads a PKCS#12 blob into a memory store. Certificates whose key is in the
// blob carry that key attached, in memory only, and key-provider information
// naming a software provider and a container that exists nowhere else.
// WrongPassword when the MAC (or a key bag) does not open with `password`
// (UTF-8; null or empty tries the empty and the absent password).
CertStatus openPkcs12Store(const std::uint8_t* data, std::size_t length, const char* password,
                           std::unique_ptr<CertStore>& out);

// Asked before a certificate is added to a Root store (current user or local
// machine). Without a hook, or when it answers false, the add is Cancelled.
using RootAddConfirmation = std::function<bool(const Certificate&)>;
void setRootAddConfirmation(RootAddConfirmation hook);

// The system's trust anchors shown in the machine's Root store.
std::string systemAnchorsPath();

} // namespace qo::platform
