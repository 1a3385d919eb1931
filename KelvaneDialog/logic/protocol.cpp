/*
 * Converts dialog requests and answers to and from the JSON messages of the dialog protocol.
 * Encoding builds a json::Value tree with the header members protocol and kind plus only the
 * members that kind uses, then writes it into a SecretBuffer; encodeRequest runs validateRequest
 * first and refuses a bad request. Decoding parses the text, checks the header through readHeader,
 * and reads members through Reader, which leaves absent members at their defaults and refuses
 * wrong types. Both decoders fill a local object and assign the caller's output only after every
 * check passed. Request decoding fails with kStatusBadArgument and answer decoding with
 * kStatusSystemFailure.
 */
#include "kelvane_dialog/protocol.h"

#include <algorithm>
#include <initializer_list>

#include "json.h"

namespace kelvane::dialog {

namespace {

using json::Value;

struct KindName {
    DialogKind kind;
    std::string_view name;
};

// One table serves both directions: kindName and kindFromName scan it, so a kind without a row
// here encodes with an empty name, and readHeader then refuses that message as an unknown kind.
constexpr KindName kKindNames[] = {
    {DialogKind::SelectOne, "selectOne"},
    {DialogKind::SelectMany, "selectMany"},
    {DialogKind::ShowCertificate, "showCertificate"},
    {DialogKind::PinPad, "pinPad"},
    {DialogKind::Password, "password"},
    {DialogKind::ConfirmCode, "confirmCode"},
    {DialogKind::OpenFile, "openFile"},
    {DialogKind::SaveFile, "saveFile"},
    {DialogKind::SelectFolder, "selectFolder"},
    {DialogKind::Message, "message"},
    {DialogKind::OriginConsent, "originConsent"},
    {DialogKind::RootConfirm, "rootConfirm"},
    {DialogKind::CertConfig, "certConfig"},
};

// An array position is the enum value: encodeRequest indexes these arrays with the MessageButtons
// and MessageIcon values, and decodeRequest turns the found position back into the enum, so the
// order must follow those enums.
constexpr std::string_view kButtonNames[] = {"ok", "okCancel", "yesNo"};
constexpr std::string_view kIconNames[] = {"info", "warning", "error", "question"};

bool isSelection(DialogKind kind) {
    return kind == DialogKind::SelectOne || kind == DialogKind::SelectMany;
}

bool isFileDialog(DialogKind kind) {
    return kind == DialogKind::OpenFile || kind == DialogKind::SaveFile;
}

// The kinds whose messages carry a certificates list; validateRequest refuses them with an empty
// list, and the decoder reads the list only for them.
bool usesCertificates(DialogKind kind) {
    return isSelection(kind) || kind == DialogKind::ShowCertificate ||
           kind == DialogKind::RootConfirm;
}

// Always returns false, so a bool reader can report and fail in one statement.
bool setError(std::string* error, std::string text) {
    if (error != nullptr)
        *error = std::move(text);
    return false;
}

// Typed readers: a missing member leaves the target as it is; a member of
// the wrong type is an error.
class Reader {
public:
    // Holds a reference to the object, so the Value must outlive the Reader. error may be null, in
    // which case messages are dropped and only the false result remains.
    Reader(const Value& object, std::string* error) : object_(object), error_(error) {}

    // A JSON null counts as missing, like an absent member, and also leaves out untouched.
    bool text(std::string_view key, std::string& out) {
        const Value* v = object_.find(key);
        if (v == nullptr || v->isNull())
            return true;
        if (v->type() != Value::Type::String)
            return setError(error_, std::string(key) + " must be a text");
        out = v->asString();
        return true;
    }

    // Wipes the target before appending, so an earlier secret neither lingers nor gets the new
    // text joined onto it.
    bool secret(std::string_view key, kelvane::SecretBuffer& out) {
        const Value* v = object_.find(key);
        if (v == nullptr || v->isNull())
            return true;
        if (v->type() != Value::Type::String)
            return setError(error_, std::string(key) + " must be a text");
        out.wipe();
        out.append(v->asString().data(), v->asString().size());
        return true;
    }

    // The range is checked on the long long before the narrowing cast, so with bounds that fit an
    // int the cast cannot overflow; for example logo 70000 is refused by its 1 to 65534 range
    // instead of being cut down.
    bool integer(std::string_view key, int& out, long long low, long long high) {
        const Value* v = object_.find(key);
        if (v == nullptr || v->isNull())
            return true;
        if (v->type() != Value::Type::Integer || v->asInteger() < low || v->asInteger() > high)
            return setError(error_, std::string(key) + " must be an integer from " +
                                        std::to_string(low) + " to " + std::to_string(high));
        out = static_cast<int>(v->asInteger());
        return true;
    }

    bool boolean(std::string_view key, bool& out) {
        const Value* v = object_.find(key);
        if (v == nullptr || v->isNull())
            return true;
        if (v->type() != Value::Type::Bool)
            return setError(error_, std::string(key) + " must be true or false");
        out = v->asBool();
        return true;
    }

    // Needed because every reader accepts a missing member: decodeAnswer calls this first wherever
    // a member is required.
    bool present(std::string_view key) const {
        const Value* v = object_.find(key);
        return v != nullptr && !v->isNull();
    }

    // The array must hold exactly N items. Items are written to out as they are checked, so when a
    // later item is out of range, out already holds the earlier ones.
    template <std::size_t N>
    bool intArray(std::string_view key, std::array<int, N>& out, int low, int high) {
        const Value* v = object_.find(key);
        if (v == nullptr || v->isNull())
            return true;
        if (v->type() != Value::Type::Array || v->items().size() != N)
            return setError(error_,
                            std::string(key) + " must hold " + std::to_string(N) + " integers");
        for (std::size_t i = 0; i < N; ++i) {
            const Value& item = v->items()[i];
            if (item.type() != Value::Type::Integer || item.asInteger() < low ||
                item.asInteger() > high)
                return setError(error_, std::string(key) + " holds a value out of range");
            out[i] = static_cast<int>(item.asInteger());
        }
        return true;
    }

    // Reads column and descending from a nested object with a Reader of its own; either may be
    // absent and then keeps its old value. Column runs from -1 to kColumnCount - 1.
    bool sort(SortState& out) {
        const Value* v = object_.find("sort");
        if (v == nullptr || v->isNull())
            return true;
        if (v->type() != Value::Type::Object)
            return setError(error_, "sort must be an object");
        Reader inner(*v, error_);
        return inner.integer("column", out.column, -1, kColumnCount - 1) &&
               inner.boolean("descending", out.descending);
    }

private:
    const Value& object_;
    std::string* error_;
};

// All eight fields are always written, empty ones included.
Value certificateValue(const CertificateEntry& entry) {
    Value v = Value::object();
    v.set("subject", Value::string(entry.subject));
    v.set("issuer", Value::string(entry.issuer));
    v.set("notBefore", Value::string(entry.notBefore));
    v.set("notAfter", Value::string(entry.notAfter));
    v.set("serial", Value::string(entry.serial));
    v.set("email", Value::string(entry.email));
    v.set("owner", Value::string(entry.owner));
    v.set("issuerShort", Value::string(entry.issuerShort));
    return v;
}

// Stops at the first field that is not a text; absent fields keep what entry already held.
bool readCertificate(const Value& v, CertificateEntry& entry, std::string* error) {
    if (v.type() != Value::Type::Object)
        return setError(error, "a certificate must be an object");
    Reader r(v, error);
    return r.text("subject", entry.subject) && r.text("issuer", entry.issuer) &&
           r.text("notBefore", entry.notBefore) && r.text("notAfter", entry.notAfter) &&
           r.text("serial", entry.serial) && r.text("email", entry.email) &&
           r.text("owner", entry.owner) && r.text("issuerShort", entry.issuerShort);
}

Value sortValue(SortState sort) {
    Value v = Value::object();
    v.set("column", Value::integer(sort.column));
    v.set("descending", Value::boolean(sort.descending));
    return v;
}

template <std::size_t N> Value intArrayValue(const std::array<int, N>& values) {
    Value v = Value::array();
    for (int n : values)
        v.push(Value::integer(n));
    return v;
}

// Takes pointers so the strings are not copied; an empty list counts as all valid.
bool allUtf8(std::initializer_list<const std::string*> texts) {
    return std::all_of(texts.begin(), texts.end(),
                       [](const std::string* s) { return isValidUtf8(*s); });
}

// protocol must equal kProtocolVersion exactly and kind must name a row of kKindNames. Since find
// returns the last member of a name, a repeated member counts by its last value.
bool readHeader(const Value& root, DialogKind* kind, std::string* error) {
    if (root.type() != Value::Type::Object)
        return setError(error, "the message must be an object");
    const Value* protocol = root.find("protocol");
    if (protocol == nullptr || protocol->type() != Value::Type::Integer ||
        protocol->asInteger() != kProtocolVersion)
        return setError(error, "protocol must be 1");
    const Value* name = root.find("kind");
    if (name == nullptr || name->type() != Value::Type::String)
        return setError(error, "kind missing");
    if (!kindFromName(name->asString(), kind))
        return setError(error, "unknown kind " + name->asString());
    return true;
}

} // namespace

// Returns an empty view for a kind missing from the table.
std::string_view kindName(DialogKind kind) {
    for (const auto& entry : kKindNames)
        if (entry.kind == kind)
            return entry.name;
    return "";
}

bool kindFromName(std::string_view name, DialogKind* kind) {
    for (const auto& entry : kKindNames) {
        if (entry.name == name) {
            *kind = entry.kind;
            return true;
        }
    }
    return false;
}

// Checks run in order and the first failure is reported, so error always names a single reason.
// The common texts and every certificate are checked for UTF-8 whatever the kind, even fields that
// kind never sends.
int validateRequest(const DialogRequest& request, std::string* error) {
    auto bad = [&](std::string why) {
        setError(error, std::move(why));
        return kStatusBadArgument;
    };
    if (request.language < kLanguageNone || request.language > kLanguageJapanese)
        return bad("language must be 0 to 4");
    if (!allUtf8({&request.title, &request.displayText, &request.fontFace, &request.message,
                  &request.initialFolder, &request.fileName, &request.filterLabel, &request.pattern,
                  &request.defaultExtension, &request.text, &request.origin, &request.thumbprint}))
        return bad("a text is not UTF-8");
    for (const auto& c : request.certificates)
        if (!allUtf8({&c.subject, &c.issuer, &c.notBefore, &c.notAfter, &c.serial, &c.email,
                      &c.owner, &c.issuerShort}))
            return bad("a certificate text is not UTF-8");
    // Selections need at least one certificate, while ShowCertificate and RootConfirm need exactly
    // one.
    if (usesCertificates(request.kind) && request.certificates.empty())
        return bad("no certificates");
    if ((request.kind == DialogKind::ShowCertificate || request.kind == DialogKind::RootConfirm) &&
        request.certificates.size() != 1)
        return bad("exactly one certificate expected");
    // Font, sort and column widths are checked only for selections, because only they send these
    // members.
    if (isSelection(request.kind)) {
        if (request.fontFace.empty() || request.fontHeight <= 0 || request.fontHeight > 200)
            return bad("font needs a face and a height from 1 to 200");
        if (request.sort.column < -1 || request.sort.column >= kColumnCount)
            return bad("sort column must be -1 to 3");
        for (int w : request.columnWidths)
            if (w <= 0 || w > 4000)
                return bad("column widths must be 1 to 4000");
    }
    if (request.kind == DialogKind::PinPad &&
        (request.pinMode < kPinPadFull || request.pinMode > kPinPadBoth))
        return bad("pinMode must be 0 to 3");
    // The code is checked through its str() view; places must pass isValidPlaces.
    if (request.kind == DialogKind::ConfirmCode) {
        if (!isValidConfirmationCode(request.code.str()))
            return bad("code must be six characters of the code alphabet");
        if (!isValidPlaces(request.places))
            return bad("places must order 1 to 4");
    }
    // A pattern is only required when pfxCheck is set.
    if (isFileDialog(request.kind) && request.pfxCheck && request.pattern.empty())
        return bad("pattern missing");
    if (request.kind == DialogKind::OriginConsent && request.origin.empty())
        return bad("origin missing");
    if (request.kind == DialogKind::CertConfig) {
        if (request.userId.empty() || request.userId.size() > kMaxCertUserIdBytes)
            return bad("userId must be 1 to 19 bytes");
        if (request.folder.size() > kMaxCertFolderBytes)
            return bad("folder longer than 255 bytes");
        if (request.password.size() > kMaxCertPasswordBytes)
            return bad("password longer than 127 bytes");
        // userId, folder and password are not in the common UTF-8 list above, so they are checked
        // here.
        if (!allUtf8({&request.userId, &request.folder, &request.password.str()}))
            return bad("a text is not UTF-8");
        if (request.passwordMode < kCertModeStored || request.passwordMode > kCertModeEveryUse)
            return bad("mode must be 1 to 3");
    }
    return kStatusOk;
}

// Validates first, so only a request validateRequest accepts is encoded; the result is therefore
// only kStatusOk or kStatusBadArgument. The header, language, title and timeout go into every
// message, the rest only for the kinds that use them.
int encodeRequest(const DialogRequest& request, kelvane::SecretBuffer& out) {
    if (validateRequest(request) != kStatusOk)
        return kStatusBadArgument;
    Value root = Value::object();
    root.set("protocol", Value::integer(kProtocolVersion));
    root.set("kind", Value::string(kindName(request.kind)));
    root.set("language", Value::integer(request.language));
    root.set("title", Value::string(request.title));
    root.set("timeout", Value::integer(request.timeoutSeconds));
    // Certificates are written only for the kinds that use them, in the request's order;
    // decodeAnswer checks selected indices against this count.
    if (usesCertificates(request.kind)) {
        Value list = Value::array();
        for (const auto& c : request.certificates)
            list.push(certificateValue(c));
        root.set("certificates", std::move(list));
    }
    // Each case writes only the members its kind reads; Password needs nothing beyond the common
    // members.
    switch (request.kind) {
    case DialogKind::SelectOne:
    case DialogKind::SelectMany: {
        root.set("displayText", Value::string(request.displayText));
        root.set("html", Value::boolean(request.html));
        Value font = Value::object();
        font.set("face", Value::string(request.fontFace));
        font.set("height", Value::integer(request.fontHeight));
        root.set("font", std::move(font));
        root.set("logo", Value::integer(request.logo));
        root.set("columnWidths", intArrayValue(request.columnWidths));
        root.set("sort", sortValue(request.sort));
        break;
    }
    case DialogKind::ShowCertificate:
        root.set("message", Value::string(request.message));
        break;
    case DialogKind::PinPad:
        root.set("pinMode", Value::integer(request.pinMode));
        break;
    case DialogKind::ConfirmCode:
        root.set("code", Value::string(request.code.str()));
        root.set("places", intArrayValue(request.places));
        break;
    case DialogKind::OpenFile:
    case DialogKind::SaveFile:
        root.set("initialFolder", Value::string(request.initialFolder));
        root.set("fileName", Value::string(request.fileName));
        root.set("filterLabel", Value::string(request.filterLabel));
        root.set("pattern", Value::string(request.pattern));
        root.set("pfxCheck", Value::boolean(request.pfxCheck));
        root.set("defaultExtension", Value::string(request.defaultExtension));
        break;
    case DialogKind::SelectFolder:
        root.set("initialFolder", Value::string(request.initialFolder));
        break;
    case DialogKind::Message:
        root.set("text", Value::string(request.text));
        // Buttons and icon travel as names looked up by enum value in the tables above.
        root.set("buttons", Value::string(kButtonNames[static_cast<int>(request.buttons)]));
        root.set("icon", Value::string(kIconNames[static_cast<int>(request.icon)]));
        break;
    case DialogKind::OriginConsent:
        root.set("origin", Value::string(request.origin));
        break;
    case DialogKind::RootConfirm:
        root.set("thumbprint", Value::string(request.thumbprint));
        break;
    case DialogKind::CertConfig:
        root.set("userId", Value::string(request.userId));
        root.set("folder", Value::string(request.folder));
        root.set("password", Value::string(request.password.str()));
        root.set("mode", Value::integer(request.passwordMode));
        break;
    case DialogKind::Password:
        break;
    }
    // The buffer is wiped first, so nothing it held before stays beside the new message.
    out.wipe();
    json::write(root, out);
    return kStatusOk;
}

// The size is checked before parsing, so an oversized text is never parsed. Everything is read
// into a local request and out is replaced only on full success, so on any failure the caller's
// request stays as it was.
int decodeRequest(std::string_view text, DialogRequest& out, std::string* error) {
    if (text.size() > kMaxMessageBytes) {
        setError(error, "request too large");
        return kStatusBadArgument;
    }
    Value root;
    if (!json::parse(text, root, error))
        return kStatusBadArgument;
    DialogRequest request;
    if (!readHeader(root, &request.kind, error))
        return kStatusBadArgument;
    Reader r(root, error);
    long long timeout = 0;
    // The timeout is read by hand as a long long rather than through Reader, so any integer goes
    // through effectiveCountdown; a missing or null timeout passes 0.
    if (const Value* t = root.find("timeout"); t != nullptr && !t->isNull()) {
        if (t->type() != Value::Type::Integer) {
            setError(error, "timeout must be an integer");
            return kStatusBadArgument;
        }
        timeout = t->asInteger();
    }
    request.timeoutSeconds = effectiveCountdown(timeout);
    bool ok = r.integer("language", request.language, kLanguageNone, kLanguageJapanese) &&
              r.text("title", request.title);
    // The list is read only for kinds that use certificates; for others it is ignored. Every item
    // must be an object, and the first bad one fails the whole request.
    if (ok && usesCertificates(request.kind)) {
        const Value* list = root.find("certificates");
        if (list != nullptr && !list->isNull()) {
            if (list->type() != Value::Type::Array) {
                setError(error, "certificates must be an array");
                return kStatusBadArgument;
            }
            for (const auto& item : list->items()) {
                CertificateEntry entry;
                if (!readCertificate(item, entry, error))
                    return kStatusBadArgument;
                request.certificates.push_back(std::move(entry));
            }
        }
    }
    if (ok) {
        switch (request.kind) {
        case DialogKind::SelectOne:
        case DialogKind::SelectMany: {
            // logo must be 1 to 65534 and column widths 1 to 4000, the same width bounds
            // validateRequest applies.
            ok = r.text("displayText", request.displayText) && r.boolean("html", request.html) &&
                 r.integer("logo", request.logo, 1, 65534) &&
                 r.intArray("columnWidths", request.columnWidths, 1, 4000) && r.sort(request.sort);
            if (ok) {
                // The font object is optional; without it fontFace and fontHeight keep their
                // defaults, and validateRequest below decides whether those pass.
                if (const Value* font = root.find("font"); font != nullptr && !font->isNull()) {
                    if (font->type() != Value::Type::Object) {
                        setError(error, "font must be an object");
                        return kStatusBadArgument;
                    }
                    Reader f(*font, error);
                    ok = f.text("face", request.fontFace) &&
                         f.integer("height", request.fontHeight, 1, 200);
                }
            }
            break;
        }
        case DialogKind::ShowCertificate:
            ok = r.text("message", request.message);
            break;
        case DialogKind::PinPad:
            ok = r.integer("pinMode", request.pinMode, kPinPadFull, kPinPadBoth);
            break;
        case DialogKind::ConfirmCode:
            // The code is read into a SecretBuffer, so it is wiped with the request.
            ok = r.secret("code", request.code) && r.intArray("places", request.places, 1, 4);
            break;
        case DialogKind::OpenFile:
        case DialogKind::SaveFile:
            ok = r.text("initialFolder", request.initialFolder) &&
                 r.text("fileName", request.fileName) &&
                 r.text("filterLabel", request.filterLabel) && r.text("pattern", request.pattern) &&
                 r.boolean("pfxCheck", request.pfxCheck) &&
                 r.text("defaultExtension", request.defaultExtension);
            break;
        case DialogKind::SelectFolder:
            ok = r.text("initialFolder", request.initialFolder);
            break;
        case DialogKind::Message: {
            // Absent buttons or icon default to ok and info; a name not found in the tables is
            // refused rather than mapped to a default.
            std::string buttons = "ok";
            std::string icon = "info";
            ok = r.text("text", request.text) && r.text("buttons", buttons) && r.text("icon", icon);
            if (!ok)
                break;
            auto b = std::find(std::begin(kButtonNames), std::end(kButtonNames), buttons);
            auto i = std::find(std::begin(kIconNames), std::end(kIconNames), icon);
            if (b == std::end(kButtonNames) || i == std::end(kIconNames)) {
                setError(error, "unknown buttons or icon");
                return kStatusBadArgument;
            }
            request.buttons = static_cast<MessageButtons>(b - std::begin(kButtonNames));
            request.icon = static_cast<MessageIcon>(i - std::begin(kIconNames));
            break;
        }
        case DialogKind::OriginConsent:
            ok = r.text("origin", request.origin);
            break;
        case DialogKind::RootConfirm:
            ok = r.text("thumbprint", request.thumbprint);
            break;
        case DialogKind::CertConfig:
            ok = r.text("userId", request.userId) && r.text("folder", request.folder) &&
                 r.secret("password", request.password) &&
                 r.integer("mode", request.passwordMode, kCertModeStored, kCertModeEveryUse);
            break;
        case DialogKind::Password:
            break;
        }
    }
    if (!ok)
        return kStatusBadArgument;
    // Over-long title, message and font face are shortened to their UTF-16 unit limits before
    // validation, so they are cut, not refused.
    request.title = truncateUtf16Units(request.title, kMaxTitleUnits);
    request.message = truncateUtf16Units(request.message, kMaxMessageUnits);
    request.fontFace = truncateUtf16Units(request.fontFace, kMaxFaceUnits);
    // Repeats the checks the typed readers cannot make, such as the certificate count for the kind
    // or a pattern when pfxCheck is set.
    int status = validateRequest(request, error);
    if (status != kStatusOk)
        return status;
    out = std::move(request);
    return kStatusOk;
}

// Reads only the kind: no protocol check, no error text, and no other member is looked at, though
// the whole text is still parsed.
bool peekRequestKind(std::string_view text, DialogKind* kind) {
    if (text.size() > kMaxMessageBytes)
        return false;
    Value root;
    if (!json::parse(text, root, nullptr) || root.type() != Value::Type::Object)
        return false;
    const Value* name = root.find("kind");
    return name != nullptr && name->type() == Value::Type::String &&
           kindFromName(name->asString(), kind);
}

// Every field except kind and status keeps its default. A consent dialog that was not accepted is
// set to Deny, which keeps the pairing decodeAnswer insists on between consent and status.
DialogAnswer answerFor(DialogKind kind, Outcome outcome) {
    DialogAnswer answer;
    answer.kind = kind;
    answer.status = statusForOutcome(outcome);
    if (kind == DialogKind::OriginConsent && outcome != Outcome::Accepted)
        answer.consent = Consent::Deny;
    return answer;
}

// status is always written. Payload members such as index, indices, password, path and the
// CertConfig fields go out only with kStatusOk, while sort, button and consent go out on any
// status. It never fails.
int encodeAnswer(const DialogAnswer& answer, kelvane::SecretBuffer& out) {
    Value root = Value::object();
    root.set("protocol", Value::integer(kProtocolVersion));
    root.set("kind", Value::string(kindName(answer.kind)));
    root.set("status", Value::integer(answer.status));
    const bool ok = answer.status == kStatusOk;
    switch (answer.kind) {
    case DialogKind::SelectOne:
    case DialogKind::SelectMany:
        if (ok && answer.kind == DialogKind::SelectOne)
            root.set("index", Value::integer(answer.index));
        if (ok && answer.kind == DialogKind::SelectMany) {
            Value list = Value::array();
            for (int i : answer.indices)
                list.push(Value::integer(i));
            root.set("indices", std::move(list));
        }
        // Written on every status, because decodeAnswer requires sort in every selection answer.
        root.set("sort", sortValue(answer.sort));
        if (ok && answer.hasColumnWidths)
            root.set("columnWidths", intArrayValue(answer.columnWidths));
        break;
    case DialogKind::PinPad:
    case DialogKind::Password:
        if (ok)
            root.set("password", Value::string(answer.password.str()));
        break;
    case DialogKind::OpenFile:
    case DialogKind::SaveFile:
    case DialogKind::SelectFolder:
        if (ok)
            root.set("path", Value::string(answer.path));
        break;
    case DialogKind::Message:
        root.set("button", Value::string(answer.button));
        break;
    case DialogKind::OriginConsent: {
        std::string_view consent = answer.consent == Consent::Always ? "always"
                                   : answer.consent == Consent::Once ? "once"
                                                                     : "deny";
        root.set("consent", Value::string(consent));
        break;
    }
    case DialogKind::CertConfig:
        if (ok) {
            root.set("folder", Value::string(answer.folder));
            root.set("password", Value::string(answer.password.str()));
            root.set("mode", Value::integer(answer.passwordMode));
        }
        break;
    case DialogKind::ShowCertificate:
    case DialogKind::ConfirmCode:
    case DialogKind::RootConfirm:
        break;
    }
    out.wipe();
    json::write(root, out);
    return kStatusOk;
}

// The answer must be of the expected kind, and selected indices must lie below certificateCount.
// Everything is read into a local answer and out is assigned only on success.
int decodeAnswer(std::string_view text, DialogKind expected, std::size_t certificateCount,
                 DialogAnswer& out, std::string* error) {
    auto broken = [&](std::string why) {
        setError(error, std::move(why));
        return kStatusSystemFailure;
    };
    if (text.size() > kMaxMessageBytes)
        return broken("answer too large");
    Value root;
    if (!json::parse(text, root, error))
        return kStatusSystemFailure;
    DialogAnswer answer;
    if (!readHeader(root, &answer.kind, error))
        return kStatusSystemFailure;
    if (answer.kind != expected)
        return broken("answer to another kind of dialog");
    Reader r(root, error);
    if (!r.present("status"))
        return broken("status missing");
    // Any non-negative int is accepted as status; a negative or larger value is refused.
    if (!r.integer("status", answer.status, 0, 0x7FFFFFFF))
        return kStatusSystemFailure;
    const bool ok = answer.status == kStatusOk;
    switch (answer.kind) {
    case DialogKind::SelectOne:
    case DialogKind::SelectMany: {
        if (!r.present("sort"))
            return broken("sort missing");
        if (!r.sort(answer.sort))
            return kStatusSystemFailure;
        if (!ok)
            break;
        // Indices run from 0 to count - 1. With 3 certificates, index 2 is accepted and 3 refused,
        // and indices [2, 0] pass while [1, 1] fails as index twice. With no certificates every
        // index is refused.
        auto count = static_cast<long long>(certificateCount);
        if (answer.kind == DialogKind::SelectOne) {
            if (!r.present("index"))
                return broken("index missing");
            if (!r.integer("index", answer.index, 0, count - 1))
                return kStatusSystemFailure;
        } else {
            const Value* list = root.find("indices");
            // An empty array is refused, so an OK SelectMany answer always selects at least one
            // entry.
            if (list == nullptr || list->type() != Value::Type::Array || list->items().empty())
                return broken("indices missing");
            for (const auto& item : list->items()) {
                if (item.type() != Value::Type::Integer || item.asInteger() < 0 ||
                    item.asInteger() >= count)
                    return broken("index out of range");
                int index = static_cast<int>(item.asInteger());
                if (std::find(answer.indices.begin(), answer.indices.end(), index) !=
                    answer.indices.end())
                    return broken("index twice");
                answer.indices.push_back(index);
            }
        }
        // Widths are required in OK selection answers, and the bound of 0 to 100000 is wider than
        // the 1 to 4000 a request allows.
        if (!r.present("columnWidths"))
            return broken("columnWidths missing");
        if (!r.intArray("columnWidths", answer.columnWidths, 0, 100000))
            return kStatusSystemFailure;
        answer.hasColumnWidths = true;
        break;
    }
    case DialogKind::PinPad:
    case DialogKind::Password:
        if (!ok)
            break;
        if (!r.present("password"))
            return broken("password missing");
        if (!r.secret("password", answer.password))
            return kStatusSystemFailure;
        // The length is checked after the secret is read, so an over-long password is refused
        // rather than cut.
        if (answer.password.size() > kMaxPasswordBytes)
            return broken("password too long");
        break;
    case DialogKind::OpenFile:
    case DialogKind::SaveFile:
    case DialogKind::SelectFolder:
        if (!ok)
            break;
        // A missing path leaves the string empty, so the check below refuses both an absent path
        // and an empty one.
        if (!r.text("path", answer.path))
            return kStatusSystemFailure;
        if (answer.path.empty())
            return broken("path missing");
        break;
    case DialogKind::Message:
        // Read on any status; a missing button leaves the text empty.
        if (!r.text("button", answer.button))
            return kStatusSystemFailure;
        break;
    case DialogKind::OriginConsent: {
        std::string consent;
        // A missing consent leaves the text empty, which ends as unknown consent.
        if (!r.text("consent", consent))
            return kStatusSystemFailure;
        if (consent == "always")
            answer.consent = Consent::Always;
        else if (consent == "once")
            answer.consent = Consent::Once;
        else if (consent == "deny")
            answer.consent = Consent::Deny;
        else
            return broken("unknown consent");
        // An allowance must come with OK and a refusal never with it.
        if (ok != (answer.consent != Consent::Deny))
            return broken("consent and status disagree");
        break;
    }
    case DialogKind::CertConfig:
        if (!ok)
            break;
        // Both members are optional to the reader; an empty folder is refused afterwards, but an
        // empty password is accepted.
        if (!r.text("folder", answer.folder) || !r.secret("password", answer.password))
            return kStatusSystemFailure;
        if (answer.folder.empty())
            return broken("folder missing");
        if (answer.folder.size() > kMaxCertFolderBytes)
            return broken("folder too long");
        if (answer.password.size() > kMaxCertPasswordBytes)
            return broken("password too long");
        if (!r.present("mode"))
            return broken("mode missing");
        // mode must be present and lie from kCertModeStored to kCertModeEveryUse.
        if (!r.integer("mode", answer.passwordMode, kCertModeStored, kCertModeEveryUse))
            return kStatusSystemFailure;
        break;
    case DialogKind::ShowCertificate:
    case DialogKind::ConfirmCode:
    case DialogKind::RootConfirm:
        break;
    }
    out = std::move(answer);
    return kStatusOk;
}

} // namespace kelvane::dialog
