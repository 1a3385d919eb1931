// The second firm's flow below the page: user IDs, the stored configuration
// record, the cache of opened PKCS#12 files and the configuration dialog
// run through a test hook. Files come from the openssl command line, which
// also checks the signatures.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cert_test_support.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "qocapi/encryption.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/qoxcrypt.h"
#include "qocapi/wpz.h"
#include "qocapi_world.h"
#include "status.h"

using namespace qo::platform;
using qotest::Blob;

using qotest::bytesOf;
using qotest::runOk;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kUser = "A123456789";
constexpr const char* kPassword = "wpz pass 1";

// PKCS#12 files of the holder "CN=A123456789" (the same key and certificate
// exported twice, so with other bytes) and of another holder, made once.
struct Files {
    // Built once per test process, since the Files object lives in a function static; keys,
    // certificates and exported files share this directory.
    std::string dir = certtest::makeTempDir("wpz");
    Bytes holder, holderAgain, other;

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // Exports the key and certificate named by stem into name under kPassword and returns the
    // bytes written; runOk fails the test if openssl exits non-zero.
    Bytes exportP12(const std::string& stem, const std::string& name) {
        runOk({"openssl", "pkcs12", "-export", "-in", path(stem + ".pem"), "-inkey",
               path(stem + ".key"), "-passout", std::string("pass:") + kPassword, "-out",
               path(name)});
        return certtest::readBytes(path(name));
    }

    Files() {
        // One self-signed P-256 certificate per holder, valid 30 days; -nodes leaves the key
        // unencrypted, so the export needs no input pass phrase.
        for (const auto& [stem, subject] : {std::pair{"holder", "/O=Kelvane/CN=A123456789"},
                                            {"other", "/O=Kelvane/CN=B987654321"}})
            runOk({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:P-256", "-nodes", "-keyout", path(std::string(stem) + ".key"),
                   "-out", path(std::string(stem) + ".pem"), "-subj", subject, "-days", "30"});
        holder = exportP12("holder", "holder.p12");
        // A second export of the same pair gives other bytes; the replaced-file test asserts they
        // differ before relying on it.
        holderAgain = exportP12("holder", "holder-again.p12");
        other = exportP12("other", "other.p12");
    }
};

// Runs openssl on the first call only; later calls return the same object.
Files& files() {
    static Files made;
    return made;
}

// ---- Names ------------------------------------------------------------------------

TEST(WpzNames, UserIdsAndValueNames) {
    // Each row holds the input, the expected status and the ID expected on success; failing rows
    // expect an empty ID.
    const struct {
        const char* input;
        int status;
        const char* id;
    } ids[] = {
        {"A123456789", 0, "A123456789"},
        {"A123456789 Wang Da-ming", 0, "A123456789"},
        {"a.b-c_d@e", 0, "a.b-c_d@e"},
        {"1234567890123456789", 0, "1234567890123456789"},
        {"1234567890123456789 and more", 0, "1234567890123456789"},
        {"12345678901234567890", kStatusBadArgument, ""},
        {"", kStatusBadArgument, ""},
        {" A123456789", kStatusBadArgument, ""},
        {"A12\\3456789", kStatusBadArgument, ""},
        {"..\\..\\Software", kStatusBadArgument, ""},
        {"A12/3456789", kStatusBadArgument, ""},
        {"A12\n3456789", kStatusBadArgument, ""},
        {"A12,OU=x", kStatusBadArgument, ""},
        {"CN=A123", kStatusBadArgument, ""},
        {"A12*", kStatusBadArgument, ""},
        {"A12\t3456789", kStatusBadArgument, ""},
        {"王小明", kStatusBadArgument, ""},
        {"A12\xC3\xA9", kStatusBadArgument, ""},
    };
    // The rows show what is accepted: IDs of at most 19 characters made of letters, digits and
    // ".-_@", cut at the first space. Refused are the empty string, a leading space, 20 digits,
    // backslashes, slashes, newlines, tabs, ',', '=', '*' and non-ASCII bytes.
    for (const auto& c : ids) {
        SCOPED_TRACE(c.input);
        // Preset so a failing call is seen to empty the output instead of leaving it.
        std::string id = "left over";
        EXPECT_EQ(qoxCAPIWpzUserId(c.input, id), c.status);
        EXPECT_EQ(id, c.id);
    }
    std::string id;
    EXPECT_EQ(qoxCAPIWpzUserId(nullptr, id), kStatusBadArgument);

    // 64 characters is the longest value name accepted, and 65 is refused.
    const std::string longest(64, 'v');
    EXPECT_EQ(qoxCAPIWpzValueName("WPZ"), 0);
    EXPECT_EQ(qoxCAPIWpzValueName(longest.c_str()), 0);
    EXPECT_EQ(qoxCAPIWpzValueName((longest + "v").c_str()), kStatusBadArgument);
    // The empty name, a space, a backslash, '=' and a newline are each refused.
    for (const char* bad : {"", "WPZ 2", "a\\b", "a=b", "WPZ\n"})
        EXPECT_EQ(qoxCAPIWpzValueName(bad), kStatusBadArgument) << bad;
    EXPECT_EQ(qoxCAPIWpzValueName(nullptr), kStatusBadArgument);
}

// ---- The stored record --------------------------------------------------------------

void setSetting(const char* name, const RegValue* value) {
    // The result of the delete is ignored, since the value is often absent already.
    if (value == nullptr)
        (void)regDeleteValue(Hive::CurrentUser, kQoWpzSettingsKey, name);
    else
        ASSERT_EQ(regSetValue(Hive::CurrentUser, kQoWpzSettingsKey, name, *value), RegStatus::Ok);
}

// Removes the pass phrase setting (and any record of the test user) before
// and after each test.
class WpzRecordTest : public testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    // Removes both the pass phrase setting and the test user's record key, so no test sees state
    // another one left.
    static void clear() {
        setSetting(kQoWpzPassphraseValue, nullptr);
        (void)regDeleteKey(Hive::CurrentUser,
                           std::string("SOFTWARE\\Brellix\\CA_Config\\") + kUser);
    }
};

// The password is appended by data and size, so tabs, quotes and non-ASCII bytes in it are kept as
// given.
QoWpzRecord recordOf(const std::string& folder, const std::string& password, char mode) {
    QoWpzRecord record;
    record.folder = folder;
    record.password.append(password.data(), password.size());
    record.mode = mode;
    return record;
}

// Encodes under whatever pass phrase setting is current at the time and fails the test on a
// non-zero status.
std::string stored(const QoWpzRecord& record) {
    std::string text;
    EXPECT_EQ(rqxCAPIGetWPZEncodeCipher(record, text), 0);
    return text;
}

// A record stored with the default settings (triple DES of
// "<folder>[\t]Pw-2024![\t]1[\t]", as `openssl enc -d -des-ede3-cbc` with
// the derived key and IV reads it): records users saved must keep reading
// the same in every later version.
constexpr const char* kPinnedStored =
    "Cx1igTn7e4P9XWus45z3qoUu2d63YXZ1MzItPV0Et/WEsHLWxBrAZ8kwX/F6yGSZQ/zqmSxVr3CMtcOF2b7caA==";
// The folder and password the pinned text reads back as under the default key, in mode 1.
const char* const kPinnedFolder = "/home/kelvane/Documents/ekey/940/A123456789/S";
const char* const kPinnedPassword = "Pw-2024!";

TEST_F(WpzRecordTest, RoundTripsEveryModeAndKeepsPasswordOnlyInModeOne) {
    // Brackets, tabs, quotes and non-ASCII text appear, but never the exact "[\t]" sequence, so
    // the record is legal and every byte must survive the round trip.
    const std::string folder = "/home/kelvane/Documents/證書 [\t x]/S";
    const std::string password = "p[w\t] \"quoted\" 密碼";
    for (const char mode : {QO_WPZ_MODE_STORED, QO_WPZ_MODE_FIRST_USE, QO_WPZ_MODE_EVERY_USE}) {
        SCOPED_TRACE(mode);
        const std::string text = stored(recordOf(folder, password, mode));
        // The text is a single line, so it fits one registry string, and the folder must not be
        // readable in it.
        EXPECT_EQ(text.find('\n'), std::string::npos);
        EXPECT_EQ(text.find("kelvane"), std::string::npos);
        QoWpzRecord back;
        ASSERT_EQ(rqxCAPIGetWPZPlaintext(text.c_str(), back), 0);
        EXPECT_EQ(back.folder, folder);
        EXPECT_EQ(back.mode, mode);
        // Only mode 1 keeps the password; modes 2 and 3 read back with an empty one.
        EXPECT_EQ(back.password.str(), mode == QO_WPZ_MODE_STORED ? password : "");
    }
    // The longest folder and password, and empty ones.
    const std::string longFolder(kQoWpzMaxFolder, 'f');
    const std::string longPassword(kQoWpzMaxPassword, 'p');
    for (const auto& [f, p] :
         {std::pair{longFolder, longPassword}, {std::string(), std::string()}}) {
        QoWpzRecord back;
        ASSERT_EQ(rqxCAPIGetWPZPlaintext(stored(recordOf(f, p, '1')).c_str(), back), 0);
        EXPECT_EQ(back.folder, f);
        EXPECT_EQ(back.password.str(), p);
    }
}

TEST_F(WpzRecordTest, RefusesRecordsOutOfBounds) {
    // The field separator, the same sequence that splits the pinned plain form.
    const std::string separator = "[\t]";
    const struct {
        const char* name;
        std::string folder;
        std::string password;
        char mode;
    } cases[] = {
        {"separator in the folder", "/home/a" + separator + "b", "pw", '1'},
        {"separator in the password", "/home/a", "p" + separator + "w", '1'},
        {"separator in a password mode 2 would drop", "/home/a", separator, '2'},
        {"folder of 256", std::string(kQoWpzMaxFolder + 1, 'f'), "pw", '1'},
        {"password of 128", "/home/a", std::string(kQoWpzMaxPassword + 1, 'p'), '1'},
        {"mode 4", "/home/a", "pw", '4'},
        {"mode 0", "/home/a", "pw", '0'},
    };
    // Each case must be refused and leave the output empty. Mode 2 refuses a separator in the
    // password even though that mode drops the password.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "left over";
        EXPECT_EQ(rqxCAPIGetWPZEncodeCipher(recordOf(c.folder, c.password, c.mode), text),
                  kStatusBadArgument);
        EXPECT_TRUE(text.empty());
    }
}

// The pinned text decodes, and the same record encodes back to it, so no per-call random value
// enters the encoding.
TEST_F(WpzRecordTest, PinnedStoredTextKeepsReading) {
    QoWpzRecord back;
    ASSERT_EQ(rqxCAPIGetWPZPlaintext(kPinnedStored, back), 0);
    EXPECT_EQ(back.folder, kPinnedFolder);
    EXPECT_EQ(back.password.str(), kPinnedPassword);
    EXPECT_EQ(back.mode, QO_WPZ_MODE_STORED);
    EXPECT_EQ(stored(recordOf(kPinnedFolder, kPinnedPassword, '1')), kPinnedStored);
}

TEST_F(WpzRecordTest, PassphraseSettingChangesTheKey) {
    const QoWpzRecord record = recordOf(kPinnedFolder, kPinnedPassword, '1');
    // A 17-character string is the form the setting takes effect in; the 16- and 18-character
    // strings and the DWORD below are ignored.
    const RegValue another = RegValue::string("ANOTHER-PHRASE-17");
    setSetting(kQoWpzPassphraseValue, &another);
    QoWpzRecord back;
    const int old = rqxCAPIGetWPZPlaintext(kPinnedStored, back);
    // Under the wrong key the last block may still end in a valid padding by chance, so either
    // failure is accepted.
    EXPECT_TRUE(old == kStatusDecryptFailed || old == kStatusMalformedText) << old;
    const std::string text = stored(record);
    // The new key gives a new text, which reads back while the same setting stays.
    EXPECT_NE(text, kPinnedStored);
    ASSERT_EQ(rqxCAPIGetWPZPlaintext(text.c_str(), back), 0);
    EXPECT_EQ(back.folder, kPinnedFolder);
    EXPECT_EQ(back.password.str(), kPinnedPassword);

    // Settings of another form count as none: the default key reads the
    // pinned text.
    const RegValue others[] = {RegValue::string("ANOTHER-PHRASE16"),
                               RegValue::string("ANOTHER-PHRASE-018"), RegValue::dword(17)};
    // Each of these falls back to the default key, both for reading the pinned text and for
    // writing the record again.
    for (const RegValue& value : others) {
        SCOPED_TRACE(value.text);
        setSetting(kQoWpzPassphraseValue, &value);
        QoWpzRecord pinned;
        ASSERT_EQ(rqxCAPIGetWPZPlaintext(kPinnedStored, pinned), 0);
        EXPECT_EQ(pinned.folder, kPinnedFolder);
        EXPECT_EQ(stored(record), kPinnedStored);
    }
}

// The stored text of any plain text, under the pass phrase set here.
std::string enciphered(const std::string& plain) {
    // 17 characters, the length the setting needs; the key is derived from the same phrase and
    // length, so this text matches what the reader derives.
    const char* phrase = "TEST-PASSPHRASE17";
    const RegValue setting = RegValue::string(phrase);
    // The phrase stays in the registry for the rest of the test, so the reader uses it; TearDown
    // removes it.
    setSetting(kQoWpzPassphraseValue, &setting);
    qocapi::UniqueHandle key;
    qocapi::UniqueBlob cipher;
    Blob text;
    EXPECT_EQ(qoxCAPIPasswordKey(2, phrase, 17, key.put()), 0);
    EXPECT_EQ(qoxCAPICipherBuffer(key.get(), true,
                                  reinterpret_cast<const unsigned char*>(plain.data()),
                                  plain.size(), cipher.put()),
              0);
    EXPECT_EQ(qobase64_encode(cipher.data(), cipher.size(), &text.b), 0);
    std::string out;
    // The base64 encoder's newlines are dropped, because the stored form is one line.
    for (char c : text.text())
        if (c != '\n')
            out.push_back(c);
    return out;
}

TEST_F(WpzRecordTest, RefusesStoredTextsThatAreNoRecord) {
    // The helper's own record reads: the plain form is what it says.
    QoWpzRecord back;
    ASSERT_EQ(rqxCAPIGetWPZPlaintext(enciphered("/f[\t]pw[\t]1[\t]").c_str(), back), 0);
    EXPECT_EQ(back.folder, "/f");
    EXPECT_EQ(back.password.str(), "pw");

    const std::string sep = "[\t]";
    const struct {
        const char* name;
        std::string plain;
    } malformed[] = {
        {"no fields", "no fields at all"},
        {"two fields", "/f" + sep + "pw" + sep},
        {"mode 4", "/f" + sep + "pw" + sep + "4" + sep},
        {"two mode characters", "/f" + sep + "pw" + sep + "12" + sep},
        {"folder of 256", std::string(kQoWpzMaxFolder + 1, 'f') + sep + "pw" + sep + "1" + sep},
        {"password of 128", "/f" + sep + std::string(kQoWpzMaxPassword + 1, 'p') + sep + "1" + sep},
    };
    // Each plain text decrypts but does not parse as a record: too few fields, a mode outside 1 to
    // 3 or of two characters, or a field over its limit.
    for (const auto& c : malformed) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rqxCAPIGetWPZPlaintext(enciphered(c.plain).c_str(), back), kStatusMalformedText);
    }
    // Sixteen bytes that decrypt to nothing with a valid padding; and no
    // cipher text at all.
    EXPECT_EQ(rqxCAPIGetWPZPlaintext("AAAAAAAAAAAAAAAAAAAAAA==", back), kStatusDecryptFailed);
    // An empty text counts as malformed, not as a failed decryption; a null pointer is a bad
    // argument.
    EXPECT_EQ(rqxCAPIGetWPZPlaintext("", back), kStatusMalformedText);
    EXPECT_EQ(rqxCAPIGetWPZPlaintext(nullptr, back), kStatusBadArgument);
}

TEST_F(WpzRecordTest, RegistryKeepsOneRecordPerValueName) {
    QoWpzRecord back;
    // Before any write, the read reports no certificate.
    EXPECT_EQ(qoxCAPIReadWpzRecord(kUser, "WPZ", back), kStatusNoCertificate);
    ASSERT_EQ(qoxCAPIWriteWpzRecord(kUser, "WPZ", recordOf("/one", "pw1", '1')), 0);
    // Two value names under one user hold separate records, and writing one leaves the other as it
    // was.
    ASSERT_EQ(qoxCAPIWriteWpzRecord(kUser, "WPZ2", recordOf("/two", "pw2", '3')), 0);
    ASSERT_EQ(qoxCAPIReadWpzRecord(kUser, "WPZ", back), 0);
    EXPECT_EQ(back.folder, "/one");
    EXPECT_EQ(back.password.str(), "pw1");
    ASSERT_EQ(qoxCAPIReadWpzRecord(kUser, "WPZ2", back), 0);
    EXPECT_EQ(back.folder, "/two");
    EXPECT_EQ(back.mode, '3');
    // The value name is checked before anything is written, and '=' makes it invalid.
    EXPECT_EQ(qoxCAPIWriteWpzRecord(kUser, "W=Z", recordOf("/one", "", '1')), kStatusBadArgument);

    // What the registry holds is the stored text, not the password.
    RegValue value;
    // The same key path that clear() deletes.
    ASSERT_EQ(regGetValue(Hive::CurrentUser, std::string("SOFTWARE\\Brellix\\CA_Config\\") + kUser,
                          "WPZ", value),
              RegStatus::Ok);
    EXPECT_EQ(value.text, stored(recordOf("/one", "pw1", '1')));
    // A DWORD in place of the string makes the read report malformed text.
    ASSERT_EQ(regSetValue(Hive::CurrentUser, std::string("SOFTWARE\\Brellix\\CA_Config\\") + kUser,
                          "WPZ", RegValue::dword(1)),
              RegStatus::Ok);
    EXPECT_EQ(qoxCAPIReadWpzRecord(kUser, "WPZ", back), kStatusMalformedText);
}

// ---- The cache of opened files ----------------------------------------------------

class WpzCacheTest : public testing::Test {
protected:
    // files() builds the PKCS#12 files if needed, and the cache is emptied so each test starts
    // with nothing open.
    void SetUp() override {
        files();
        QoCAPI_WPZClearCache();
    }
    void TearDown() override { QoCAPI_WPZClearCache(); }
};

// Fixed data signed by default; the cache tests only look at the status.
const Bytes& probeData() {
    static const Bytes data = bytesOf("cache probe");
    return data;
}

// When out is null, the signature goes into a local blob that is discarded on return.
int p12Sign(const std::string& user, const Bytes& file, const char* password,
            std::uint32_t flags = 0, const Bytes& data = probeData(), Blob* out = nullptr) {
    Blob own;
    Blob& result = out != nullptr ? *out : own;
    return Qo_WPZ_Crypt_P12Sign(user.c_str(), file.data(), file.size(), password, data.data(),
                                data.size(), flags, 4, &result.b);
}

TEST_F(WpzCacheTest, SignsAndOpensslVerifies) {
    Files& f = files();
    // 0x1000: the data is base64 text, decoded before it is signed.
    Blob out;
    // Detached, so the signature holds no content and openssl must be given it separately.
    ASSERT_EQ(p12Sign(kUser, f.holder, kPassword, 0x1000 | QOX_SIGN_DETACHED,
                      bytesOf("aGVsbG8gV1BaIQ=="), &out),
              0);
    qocapi::UniqueBlob der;
    ASSERT_EQ(qobase64_decode(out.text().c_str(), out.text().size(), der.put()), 0);
    certtest::writeBytes(f.path("p7.der"), Bytes(der.data(), der.data() + der.size()));
    // The same bytes the base64 input decodes to; verification passes only if the decoded bytes,
    // not the base64 text, were signed.
    certtest::writeText(f.path("content"), "hello WPZ!");
    std::string output;
    // -binary keeps the content bytes as they are, and -CAfile makes the self-signed holder
    // certificate its own trust anchor; openssl's output is shown on failure.
    EXPECT_EQ(certtest::run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                             f.path("p7.der"), "-content", f.path("content"), "-CAfile",
                             f.path("holder.pem"), "-out", f.path("out")},
                            &output),
              0)
        << output;

    // Refused before anything is opened.
    EXPECT_EQ(p12Sign("A123\\456", f.holder, kPassword), kStatusBadArgument);
    // A null file with zero size is refused as an argument error, not as a malformed file.
    EXPECT_EQ(Qo_WPZ_Crypt_P12Sign(kUser, nullptr, 0, kPassword, nullptr, 0, 0, 4, &out.b),
              kStatusBadArgument);
    // Bytes that are not PKCS#12 get their own status, distinct from a wrong password.
    EXPECT_EQ(p12Sign(kUser, bytesOf("not a PKCS#12"), kPassword), kStatusPkcs12Malformed);
}

TEST_F(WpzCacheTest, EmptyPasswordServesOnlyWhatThisUserOpened) {
    Files& f = files();
    // Nothing opened yet: the empty password is tried on the file itself.
    EXPECT_EQ(p12Sign(kUser, f.holder, ""), kStatusWrongPassword);
    EXPECT_EQ(p12Sign(kUser, f.holder, nullptr), kStatusWrongPassword);
    ASSERT_EQ(p12Sign(kUser, f.holder, kPassword), 0);
    // After a successful open, an empty or null password reuses the file this user opened.
    EXPECT_EQ(p12Sign(kUser, f.holder, ""), 0);
    EXPECT_EQ(p12Sign(kUser, f.holder, nullptr), 0);
    // The cache keys on the ID cut at the space, so the extra text finds the same entry.
    EXPECT_EQ(p12Sign(kUser + std::string(" Wang"), f.holder, ""), 0); // the same user ID
    // Another user ID does not get this user's entry, even for the same file.
    EXPECT_EQ(p12Sign("B987654321", f.holder, ""), kStatusWrongPassword);
    // Another non-empty password is checked against the file, not the cache.
    EXPECT_EQ(p12Sign(kUser, f.holder, "wpz pass 2"), kStatusWrongPassword);
}

TEST_F(WpzCacheTest, ReplacedFileIsOpenedAfresh) {
    Files& f = files();
    // The cache tells the files apart by their bytes, so equal exports would prove nothing here.
    ASSERT_NE(f.holder, f.holderAgain);
    ASSERT_EQ(p12Sign(kUser, f.holder, kPassword), 0);
    // Different bytes are not served from the entry, though the key and certificate are the same.
    EXPECT_EQ(p12Sign(kUser, f.holderAgain, ""), kStatusWrongPassword);
    ASSERT_EQ(p12Sign(kUser, f.holderAgain, kPassword), 0);
    EXPECT_EQ(p12Sign(kUser, f.holderAgain, ""), 0);
    // A user keeps one file: the first one is no longer open.
    EXPECT_EQ(p12Sign(kUser, f.holder, ""), kStatusWrongPassword);
}

TEST_F(WpzCacheTest, ThirtyEntriesThenReusedInTurn) {
    Files& f = files();
    // IDs U101 to U131, one distinct user per sign.
    const auto user = [](int n) { return "U" + std::to_string(100 + n); };
    for (int n = 1; n <= 31; ++n)
        ASSERT_EQ(p12Sign(user(n), f.holder, kPassword), 0) << n;
    // The 31st took the first user's entry; the others are still open.
    EXPECT_EQ(p12Sign(user(31), f.holder, ""), 0);
    EXPECT_EQ(p12Sign(user(30), f.holder, ""), 0);
    // The first user's entry was reused, so the empty password goes to the file again and fails.
    EXPECT_EQ(p12Sign(user(1), f.holder, ""), kStatusWrongPassword);
    ASSERT_EQ(p12Sign(user(1), f.holder, kPassword), 0);
    EXPECT_EQ(p12Sign(user(1), f.holder, ""), 0);
}

TEST_F(WpzCacheTest, ClearingForgetsEveryFile) {
    Files& f = files();
    ASSERT_EQ(p12Sign(kUser, f.holder, kPassword), 0);
    ASSERT_EQ(p12Sign("B987654321", f.other, kPassword), 0);
    // Drops both users' entries in one call.
    QoCAPI_WPZClearCache();
    EXPECT_EQ(p12Sign(kUser, f.holder, ""), kStatusWrongPassword);
    EXPECT_EQ(p12Sign("B987654321", f.other, ""), kStatusWrongPassword);
    // The file itself still opens with its own password.
    EXPECT_EQ(p12Sign(kUser, f.holder, kPassword), 0);
}

// ---- The configuration dialog --------------------------------------------------------

// A scripted dialog: records what it was shown and answers with the status
// and the record set here.
struct ConfigScript {
    // The status the dialog returns; when it is not zero the record is left unchanged.
    int status = 0;
    std::string folder;
    std::string password;
    char mode = QO_WPZ_MODE_STORED;
    // Counted so a test can show the dialog was never reached.
    int calls = 0;
    // What the configuration code handed the dialog, kept for checks after it returns.
    std::string shownUser, shownFolder, shownPassword;
    char shownMode = 0;
};

// One shared object that the hook reads and the tests set; SetUp resets it.
ConfigScript& script() {
    static ConfigScript s;
    return s;
}

// Records the user ID and record it is given, then returns the scripted status, replacing the
// record with the scripted one only when that status is zero.
int scriptedConfigDialog(std::uintptr_t, const std::string& userId, QoWpzRecord& record) {
    ConfigScript& s = script();
    ++s.calls;
    s.shownUser = userId;
    s.shownFolder = record.folder;
    s.shownPassword = record.password.str();
    s.shownMode = record.mode;
    if (s.status != 0)
        return s.status;
    // The whole record is replaced, so a field the script leaves empty comes back empty.
    record = recordOf(s.folder, s.password, s.mode);
    return 0;
}

// Folders of the user's Documents holding certsig.p12 files, and one
// outside every folder a page may name.
class WpzConfigTest : public WpzRecordTest {
protected:
    std::string documents = documentsFolder();
    std::string holderFolder = documents + "/wpz-holder";
    std::string otherFolder = documents + "/wpz-other";
    std::string outsideFolder;

    // The holder and other folders sit under Documents. The outside folder holds the holder's own
    // file, so its refusal comes from the path alone.
    void SetUp() override {
        WpzRecordTest::SetUp();
        Files& f = files();
        // mkdir errors, such as for a folder that already exists, are ignored.
        mkdir(documents.c_str(), 0700);
        outsideFolder = certtest::makeTempDir("wpz-outside");
        for (const auto& [folder, bytes] : {std::pair{holderFolder, &f.holder},
                                            {otherFolder, &f.other},
                                            {outsideFolder, &f.holder}}) {
            mkdir(folder.c_str(), 0700);
            certtest::writeBytes(folder + "/" + kQoWpzFileName, *bytes);
        }
        script() = ConfigScript{};
        // Installed for each test; TearDown removes it before the registry is cleared.
        qoxCAPISetCertConfigDialog(scriptedConfigDialog);
    }
    void TearDown() override {
        qoxCAPISetCertConfigDialog(nullptr);
        WpzRecordTest::TearDown();
    }

    // Scripts the dialog's answer, runs the configuration for value name "WPZ" and returns its
    // status.
    int answer(int status, const std::string& folder, const std::string& password, char mode,
               const char* user = kUser) {
        ConfigScript& s = script();
        s.status = status;
        s.folder = folder;
        s.password = password;
        s.mode = mode;
        return QoCAPI_CertConfig(user, "WPZ", 0);
    }
};

TEST_F(WpzConfigTest, FailuresWriteNoRecord) {
    // With no dialog installed, the configuration reports a system failure.
    qoxCAPISetCertConfigDialog(nullptr);
    EXPECT_EQ(QoCAPI_CertConfig(kUser, "WPZ", 0), kStatusSystemFailure);
    qoxCAPISetCertConfigDialog(scriptedConfigDialog);

    const struct {
        const char* name;
        int dialog;
        std::string folder;
        std::string password;
        const char* user;
        int status;
    } cases[] = {
        {"cancelled", kStatusCancelled, holderFolder, kPassword, kUser, kStatusCancelled},
        {"time ran out", kStatusDialogTimeout, holderFolder, kPassword, kUser,
         kStatusDialogTimeout},
        {"another holder's file", 0, otherFolder, kPassword, kUser, kStatusFilterMismatch},
        {"a user ID that only begins the holder's", 0, holderFolder, kPassword, "A12345678",
         kStatusFilterMismatch},
        {"wrong password", 0, holderFolder, "wpz pass 2", kUser, kStatusWrongPassword},
        {"no file", 0, documents, kPassword, kUser, kStatusFileNotFound},
        {"a folder no page may name", 0, outsideFolder, kPassword, kUser, kStatusPathRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case answers in mode 1. "A12345678" shows that a prefix of the certificate's CN
        // does not match.
        EXPECT_EQ(answer(c.dialog, c.folder, c.password, '1', c.user), c.status);
        QoWpzRecord back;
        std::string id;
        // The case's user ID is cut the same way, so the read looks where a write would have gone.
        ASSERT_EQ(qoxCAPIWpzUserId(c.user, id), 0);
        EXPECT_EQ(qoxCAPIReadWpzRecord(id, "WPZ", back), kStatusNoCertificate);
    }
    // A user ID that could name another key never reaches the dialog.
    const int calls = script().calls;
    // The ID is checked before the dialog, so the call count must not change.
    EXPECT_EQ(answer(0, holderFolder, kPassword, '1', "..\\A123"), kStatusBadArgument);
    EXPECT_EQ(script().calls, calls);
}

TEST_F(WpzConfigTest, ChosenFileIsSavedAndShownNextTime) {
    // First run: the user ID cut at its space, the default folder, mode 2.
    ASSERT_EQ(answer(0, holderFolder, kPassword, '1', "A123456789 Wang"), 0);
    // With no record yet, the dialog sees the ID cut at its space, a default folder under
    // Documents built from that ID, no password and mode 2.
    EXPECT_EQ(script().shownUser, kUser);
    EXPECT_EQ(script().shownFolder, documents + "/ekey/940/A123456789/S");
    EXPECT_EQ(script().shownPassword, "");
    EXPECT_EQ(script().shownMode, QO_WPZ_MODE_FIRST_USE);
    QoWpzRecord back;
    ASSERT_EQ(qoxCAPIReadWpzRecord(kUser, "WPZ", back), 0);
    EXPECT_EQ(back.folder, holderFolder);
    EXPECT_EQ(back.password.str(), kPassword);
    EXPECT_EQ(back.mode, QO_WPZ_MODE_STORED);

    // The next run shows the record; a cancel leaves it as it was.
    EXPECT_EQ(answer(kStatusCancelled, "", "", '1'), kStatusCancelled);
    EXPECT_EQ(script().shownFolder, holderFolder);
    EXPECT_EQ(script().shownPassword, kPassword);
    EXPECT_EQ(script().shownMode, QO_WPZ_MODE_STORED);
    ASSERT_EQ(qoxCAPIReadWpzRecord(kUser, "WPZ", back), 0);
    EXPECT_EQ(back.password.str(), kPassword);

    // Mode 3: the typed password opens the file but is not kept, nor shown.
    ASSERT_EQ(answer(0, holderFolder, kPassword, '3'), 0);
    ASSERT_EQ(qoxCAPIReadWpzRecord(kUser, "WPZ", back), 0);
    EXPECT_EQ(back.password.str(), "");
    EXPECT_EQ(back.mode, QO_WPZ_MODE_EVERY_USE);
    EXPECT_EQ(answer(kStatusCancelled, "", "", '1'), kStatusCancelled);
    EXPECT_EQ(script().shownPassword, "");
    EXPECT_EQ(script().shownMode, QO_WPZ_MODE_EVERY_USE);

    // rqSetCertConfig hands the edited record back only when it is good.
    QoWpzRecord record = recordOf(holderFolder, "", '2');
    script().status = 0;
    script().folder = otherFolder;
    script().password = kPassword;
    // The other holder's file fails the check, so the record keeps its folder.
    EXPECT_EQ(rqSetCertConfig(kUser, record), kStatusFilterMismatch);
    EXPECT_EQ(record.folder, holderFolder);
    script().folder = holderFolder;
    script().mode = '2';
    // The record handed back carries the typed password even in mode 2, though stored records in
    // that mode drop it.
    ASSERT_EQ(rqSetCertConfig(kUser, record), 0);
    EXPECT_EQ(record.password.str(), kPassword);
    EXPECT_EQ(record.mode, '2');
}

} // namespace
