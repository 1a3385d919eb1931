#include "component_object.h"

#include <atomic>
#include <fstream>

#include "component_log.h"
#include "kelvane/tools.h"
#include "platform/codepage.h"
#include "platform/key_provider.h"
#include "qocapi/qocapi_state.h"
#include "qocapi/wpz.h"
#include "status_messages.h"

namespace mztqocapi {

namespace {

std::atomic<std::int32_t> gLiveObjects{0};

// The file whose presence turns on the timing logs: the settings file in the
// user's temporary folder, where this platform keeps what Windows keeps at
// the root of the system drive.
bool timingLogRequested() {
    const std::string folder = getUserTempPath();
    if (folder.empty())
        return false;
    std::ifstream probe(folder + "QoLog.ini");
    return probe.is_open();
}

} // namespace

CMZTQoCAPINQD::CMZTQoCAPINQD() {
    ++gLiveObjects;
    startComponentLog();
    NQD_LOG("%s Compile Time : %s %s", "CMZTQoCAPINQD::CMZTQoCAPINQD", __DATE__, __TIME__);
    state_.timingLog = timingLogRequested();
}

CMZTQoCAPINQD::~CMZTQoCAPINQD() {
    --gLiveObjects;
    // Each page's session has an object of its own, and every session shares
    // the decoded keys of this library: when a session ends, the keys it may
    // have used go with it. Other sessions decode theirs again once.
    qo::platform::forgetCachedKeys();
    // The same for the PKCS#12 files the second firm's flow opened.
    QoCAPI_WPZClearCache();
}

std::int32_t CMZTQoCAPINQD::liveObjects() {
    return gLiveObjects;
}

HRESULT CMZTQoCAPINQD::QueryInterface(const Guid& iid, void** out) {
    if (out == nullptr)
        return qo::platform::kE_POINTER;
    if (iid == qo::platform::kIID_IUnknown || iid == kIID_IMZTQoCAPINQD) {
        *out = static_cast<IMZTQoCAPINQD*>(this);
        AddRef();
        return qo::platform::kS_OK;
    }
    *out = nullptr;
    return qo::platform::kE_NOINTERFACE;
}

std::uint32_t CMZTQoCAPINQD::AddRef() {
    return addRefImpl();
}

std::uint32_t CMZTQoCAPINQD::Release() {
    const std::uint32_t left = releaseImpl();
    if (left == 0)
        delete this;
    return left;
}

HRESULT CMZTQoCAPINQD::notAvailable(const char* member, Bstr* text, std::int32_t* number,
                                    Variant* list) {
    if (text != nullptr)
        *text = nullptr;
    if (list != nullptr)
        qo::platform::variantInit(list);
    state_.lastError = kStatusNotAvailable;
    if (number != nullptr)
        *number = state_.lastError;
    NQD_LOG("%s not available in this build", member);
    return qo::platform::kE_NOTIMPL;
}

ArgText CMZTQoCAPINQD::argument(Bstr text, kelvane::SecretBuffer& out) {
    const ArgText result = argumentToBytes(state_.codePage, text, out);
    if (result == ArgText::Failed)
        state_.lastError = kStatusCodePageConversion;
    return result;
}

void CMZTQoCAPINQD::textResult(std::string_view bytes, Bstr* out) {
    const int status = bytesToResult(state_.codePage, bytes, out);
    if (status != kStatusOk)
        state_.lastError = status;
}

bool CMZTQoCAPINQD::requiredArgument(Bstr text, kelvane::SecretBuffer& out) {
    switch (argument(text, out)) {
    case ArgText::Null:
    case ArgText::Empty:
        state_.lastError = kStatusBadArgument;
        return false;
    case ArgText::Failed:
        return false;
    case ArgText::Converted:
        break;
    }
    return true;
}

bool CMZTQoCAPINQD::optionalArgument(Bstr text, kelvane::SecretBuffer& out) {
    return argument(text, out) != ArgText::Failed;
}

void CMZTQoCAPINQD::utf8Result(std::string_view text, Bstr* out) {
    const int status = bytesToResult(qo::platform::kCodePageUtf8, text, out);
    if (status != kStatusOk)
        state_.lastError = status;
}

SelectionTextGuard CMZTQoCAPINQD::prepareSelection(const char* message) {
    if (message != nullptr)
        qoxCAPISetSelectionMessage(message);
    // The filters know code pages only by number: hand them the one that
    // code page 0 resolves to, so that they compare in the same bytes as
    // every other conversion of this object.
    qoxCAPISetFilterCodePage(static_cast<int>(qo::platform::codePageNumber(state_.codePage)));
    return SelectionTextGuard(state_.dialog);
}

void CMZTQoCAPINQD::storedResult(const std::optional<std::string>& stored, Bstr* out) {
    *out = nullptr;
    if (stored)
        textResult(*stored, out);
}

void CMZTQoCAPINQD::storeText(Bstr value, std::optional<std::string>& into) {
    kelvane::SecretBuffer bytes;
    switch (argument(value, bytes)) {
    case ArgText::Null:
        state_.lastError = kStatusBadArgument;
        return;
    case ArgText::Failed:
        return;
    case ArgText::Empty:
        into = std::string();
        return;
    case ArgText::Converted:
        into = bytes.str();
        return;
    }
}

} // namespace mztqocapi
