// Which paths a page may name, and reading and hashing the files it names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cert_test_support.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "qocapi/page_paths.h"
#include "qocapi/signing.h"
#include "qocapi_world.h"

namespace {

struct Blob {
    QoBlob b;
    ~Blob() { qoxCAPIFreeBlob(&b); }
    std::string text() const {
        return std::string(reinterpret_cast<const char*>(b.data), b.length);
    }
};

std::u16string wide(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

int readWhole(const std::string& path, std::string* content = nullptr) {
    Blob out;
    int status = QoCAPI_readFileAndHash(wide(path).c_str(), 0, &out.b);
    if (content != nullptr)
        *content = out.text();
    return status;
}

void setAllowedFolders(const std::string* folders) {
    using namespace qo::platform;
    if (folders == nullptr)
        // No setting: a value that was never set is as good as deleted.
        (void)regDeleteValue(Hive::CurrentUser, kQoPagePathKey, kQoPagePathValue);
    else
        ASSERT_EQ(regSetValue(Hive::CurrentUser, kQoPagePathKey, kQoPagePathValue,
                              RegValue::string(*folders)),
                  RegStatus::Ok);
}

// The user's Documents with a few files, a hidden folder and links, and a
// folder outside every allowed one.
struct Tree {
    std::string documents = qo::platform::documentsFolder();
    std::string outside = certtest::makeTempDir("outside");
    Tree() {
        mkdir(documents.c_str(), 0700);
        mkdir((documents + "/sub").c_str(), 0700);
        mkdir((documents + "/.secret").c_str(), 0700);
        certtest::writeText(documents + "/sub/order.txt", "buy 100");
        certtest::writeText(documents + "/.secret/key.txt", "hidden");
        certtest::writeText(documents + "/.profile", "hidden file");
        certtest::writeText(documents + "/empty.txt", "");
        certtest::writeText(outside + "/passwd", "outside");
        symlink((outside + "/passwd").c_str(), (documents + "/escape").c_str());
        symlink(outside.c_str(), (documents + "/escape-folder").c_str());
        symlink("sub/order.txt", (documents + "/inner-link").c_str());
        mkfifo((documents + "/fifo").c_str(), 0600);
    }
};

} // namespace

TEST(PagePaths, ServedOnlyInsideAllowedFoldersAndNotHidden) {
    Tree t;
    const std::string& d = t.documents;
    const struct {
        std::string path;
        int status;
    } cases[] = {
        {d + "/sub/order.txt", 0},
        {d + "/sub/../sub/order.txt", 0},
        {d + "/inner-link", 0}, // a link that stays inside
        {d + "/escape", kStatusPathRefused},
        {d + "/escape-folder/passwd", kStatusPathRefused},
        {d + "/../Documents/sub/order.txt", 0},
        {d + "/sub/../../", kStatusPathRefused},
        {t.outside + "/passwd", kStatusPathRefused},
        {d + "/.secret/key.txt", kStatusPathRefused},
        {d + "/.profile", kStatusPathRefused},
        {d + "/sub/missing.txt", kStatusFileNotFound},
        {d + "/nothing/missing.txt", kStatusFolderNotFound},
        {d + "/sub/order.txt/x", kStatusFolderNotFound},
        {d + "/.hidden-missing", kStatusPathRefused},
        // Whether something exists outside is not told.
        {t.outside + "/missing", kStatusPathRefused},
        {"/nonexistent-root-folder/x", kStatusPathRefused},
        {"sub/order.txt", kStatusPathRefused},
        {"C:\\Windows\\win.ini", kStatusPathRefused},
        {"\\Windows\\win.ini", kStatusPathRefused},
        {"/etc/passwd", kStatusPathRefused},
        {"", kStatusBadArgument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string resolved;
        EXPECT_EQ(qoxCAPIResolvePagePath(c.path.c_str(), QoPagePathUse::Read, &resolved), c.status);
        EXPECT_EQ(resolved.empty(), c.status != 0);
        EXPECT_EQ(readWhole(c.path), c.status);
    }
    std::string content;
    ASSERT_EQ(readWhole(d + "/inner-link", &content), 0);
    EXPECT_EQ(content, "buy 100");
    EXPECT_EQ(qoxCAPIResolvePagePath(nullptr, QoPagePathUse::Read, &content), kStatusBadArgument);
}

TEST(PagePaths, SettingReplacesTheDefaultsAndDataFoldersStayRefused) {
    Tree t;
    // The temporary folder, where the system reads its log settings, is not
    // allowed by default; a user may name it.
    const std::string tempFolder = qo::platform::userTempFolder();
    const std::string temp = tempFolder + "/page.txt";
    certtest::writeText(temp, "temp");
    EXPECT_EQ(readWhole(temp), kStatusPathRefused);
    const std::vector<std::string> defaults = qoxCAPIAllowedFolders();
    EXPECT_NE(std::find(defaults.begin(), defaults.end(), t.documents), defaults.end());
    EXPECT_EQ(std::find(defaults.begin(), defaults.end(), tempFolder), defaults.end());
    setAllowedFolders(&tempFolder);
    EXPECT_EQ(readWhole(temp), 0);

    // Only the folder above the data folder (and a relative entry, which
    // counts for nothing).
    const std::string dataHome = std::getenv("XDG_DATA_HOME");
    const std::string setting = dataHome + ":relative/folder:" + t.outside + "/absent";
    setAllowedFolders(&setting);
    EXPECT_EQ(qoxCAPIAllowedFolders(), std::vector<std::string>{dataHome});
    mkdir((dataHome + "/reports").c_str(), 0700);
    certtest::writeText(dataHome + "/reports/a.txt", "report");
    const std::string ours = qo::platform::dataFolder() + "/secret.bin";
    certtest::writeText(ours, "ours");
    EXPECT_EQ(readWhole(dataHome + "/reports/a.txt"), 0);
    EXPECT_EQ(readWhole(ours), kStatusPathRefused);
    EXPECT_EQ(readWhole(t.documents + "/sub/order.txt"), kStatusPathRefused);
    EXPECT_EQ(readWhole(temp), kStatusPathRefused);

    // The configuration and runtime folders are ours too.
    const std::string home = std::getenv("HOME");
    const std::string wide = std::string("/:") + home;
    setAllowedFolders(&wide);
    const std::string settings = qo::platform::configFolder() + "/settings.txt";
    certtest::writeText(settings, "settings");
    EXPECT_EQ(readWhole(settings), kStatusPathRefused);
    EXPECT_EQ(readWhole(qo::platform::runtimeFolder() + "/x"), kStatusPathRefused);
    EXPECT_EQ(readWhole(t.outside + "/passwd"), 0);

    const std::string nothing;
    setAllowedFolders(&nothing);
    EXPECT_EQ(readWhole(t.documents + "/sub/order.txt"), kStatusPathRefused);
    setAllowedFolders(nullptr);
    EXPECT_EQ(readWhole(t.documents + "/sub/order.txt"), 0);
}

TEST(PagePaths, ReadingAndHashingFiles) {
    Tree t;
    const std::string order = t.documents + "/sub/order.txt";
    // Each code against the one-shot hash of the same bytes, across the
    // 4096-byte blocks of the reader.
    std::string big(10000, 'x');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    certtest::writeText(t.documents + "/big.txt", big);
    for (std::uint32_t code : {1u, 2u, 4u, 5u, 6u}) {
        SCOPED_TRACE(code);
        Blob file, direct;
        ASSERT_EQ(QoCAPI_readFileAndHash(wide(t.documents + "/big.txt").c_str(), code, &file.b), 0);
        ASSERT_EQ(QoXCAPI_HashData(code, reinterpret_cast<const unsigned char*>(big.data()),
                                   big.size(), &direct.b),
                  0);
        EXPECT_EQ(file.text(), direct.text());
        EXPECT_EQ(file.b.length, qoxCAPIHashLength(code));
    }
    std::string content;
    ASSERT_EQ(readWhole(t.documents + "/big.txt", &content), 0);
    EXPECT_EQ(content, big);

    // An empty file has a digest but no content; a folder or FIFO is not a
    // file (and the FIFO must not block the reader).
    Blob emptyDigest;
    EXPECT_EQ(QoCAPI_readFileAndHash(wide(t.documents + "/empty.txt").c_str(), 4, &emptyDigest.b),
              0);
    EXPECT_EQ(readWhole(t.documents + "/empty.txt"), 5006);
    EXPECT_EQ(readWhole(t.documents + "/sub"), 5006);
    EXPECT_EQ(readWhole(t.documents + "/fifo"), 5006);

    Blob out;
    EXPECT_EQ(QoCAPI_readFileAndHash(nullptr, 0, &out.b), kStatusBadArgument);
    EXPECT_EQ(QoCAPI_readFileAndHash(wide(order).c_str(), 0, nullptr), kStatusBadArgument);
    EXPECT_EQ(QoCAPI_readFileAndHash(wide(order).c_str(), 3, &out.b), kStatusBadArgument);
    // A caller's buffer that is too small gets the needed length.
    unsigned char small[4];
    QoBlob tooSmall{sizeof small, small};
    EXPECT_EQ(QoCAPI_readFileAndHash(wide(order).c_str(), 0, &tooSmall), kStatusBufferTooSmall);
    EXPECT_EQ(tooSmall.length, 7u);
}

TEST(PagePaths, FilesCreatedForWriting) {
    Tree t;
    int fd = -1;
    const std::string fresh = t.documents + "/sub/new.p12";
    ASSERT_EQ(qoxCAPICreatePageFile(fresh.c_str(), &fd), 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(certtest::readText(fresh), "abc");
    // Written again: truncated first.
    ASSERT_EQ(qoxCAPICreatePageFile(fresh.c_str(), &fd), 0);
    close(fd);
    EXPECT_EQ(certtest::readText(fresh), "");

    // A link out, a dangling link, a hidden name, a missing folder.
    symlink((t.outside + "/created-by-page").c_str(), (t.documents + "/dangling").c_str());
    const struct {
        std::string path;
        int status;
    } refused[] = {
        {t.documents + "/escape", kStatusPathRefused},
        {t.documents + "/dangling", kStatusPathRefused},
        {t.documents + "/.new", kStatusPathRefused},
        {t.documents + "/nothing/new", kStatusFolderNotFound},
        {t.outside + "/new", kStatusPathRefused},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(qoxCAPICreatePageFile(c.path.c_str(), &fd), c.status);
        EXPECT_EQ(fd, -1);
    }
    EXPECT_EQ(certtest::readText(t.outside + "/passwd"), "outside");
    EXPECT_FALSE(certtest::exists(t.outside + "/created-by-page"));
}

TEST(PagePaths, SettingsFilesAreRefusedEvenInsideAllowedFolders) {
    Tree t;
    const std::string& d = t.documents;
    // The names the system reads its settings under, and near misses that
    // it never opens.
    for (const char* name : {"MZTKelvane.ini", "QoLog.ini", "KelvaneSession.ini", "qoys.st",
                             "user-dirs.dirs", "mztkelvane.ini", "QoLog.ini.bak", "QoLog.log"})
        certtest::writeText(d + "/sub/" + name, "[x]");
    symlink("sub/QoLog.ini", (d + "/notes.txt").c_str());      // an innocent name
    symlink("sub/order.txt", (d + "/MZTKelvane.ini").c_str()); // a settings name
    symlink("sub/missing.ini", (d + "/QoLog.ini").c_str());    // dangling
    link((d + "/sub/order.txt").c_str(), (d + "/second-name.txt").c_str());
    const struct {
        std::string path;
        int read;
        int write;
    } cases[] = {
        {d + "/sub/MZTKelvane.ini", kStatusPathRefused, kStatusPathRefused},
        {d + "/sub/QoLog.ini", kStatusPathRefused, kStatusPathRefused},
        {d + "/sub/KelvaneSession.ini", kStatusPathRefused, kStatusPathRefused},
        {d + "/sub/qoys.st", kStatusPathRefused, kStatusPathRefused},
        {d + "/sub/user-dirs.dirs", kStatusPathRefused, kStatusPathRefused},
        {d + "/sub/../sub/QoLog.ini/", kStatusPathRefused, kStatusPathRefused},
        // Not yet there: a page may not create one either.
        {d + "/sub/MZTQoCAPIATLNQDAdapter.ini", kStatusPathRefused, kStatusPathRefused},
        // Links: the resolved name counts, and so does the name given.
        {d + "/notes.txt", kStatusPathRefused, kStatusPathRefused},
        {d + "/MZTKelvane.ini", kStatusPathRefused, kStatusPathRefused},
        {d + "/QoLog.ini", kStatusPathRefused, kStatusPathRefused},
        // A file with a second name is read, never written.
        {d + "/second-name.txt", 0, kStatusPathRefused},
        // Names are compared exactly, as the system opens them.
        {d + "/sub/mztkelvane.ini", 0, 0},
        {d + "/sub/QoLog.ini.bak", 0, 0},
        {d + "/sub/QoLog.log", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string resolved;
        EXPECT_EQ(qoxCAPIResolvePagePath(c.path.c_str(), QoPagePathUse::Read, &resolved), c.read);
        EXPECT_EQ(readWhole(c.path), c.read);
        int fd = -1;
        EXPECT_EQ(qoxCAPICreatePageFile(c.path.c_str(), &fd), c.write);
        if (fd >= 0)
            close(fd);
    }
    EXPECT_EQ(certtest::readText(d + "/sub/QoLog.ini"), "[x]");
    EXPECT_EQ(certtest::readText(d + "/sub/order.txt"), "buy 100");
    EXPECT_FALSE(certtest::exists(d + "/sub/MZTQoCAPIATLNQDAdapter.ini"));
    EXPECT_FALSE(certtest::exists(d + "/sub/missing.ini"));

    // A user who allows the temporary folder allows its other files, never
    // the settings the system reads there.
    const std::string temp = qo::platform::userTempFolder();
    setAllowedFolders(&temp);
    int fd = -1;
    EXPECT_EQ(qoxCAPICreatePageFile((temp + "/MZTKelvane.ini").c_str(), &fd), kStatusPathRefused);
    EXPECT_EQ(qoxCAPICreatePageFile((temp + "/QoLog.ini").c_str(), &fd), kStatusPathRefused);
    EXPECT_EQ(qoxCAPICreatePageFile((temp + "/qoys.st").c_str(), &fd), kStatusPathRefused);
    EXPECT_FALSE(certtest::exists(temp + "/MZTKelvane.ini"));
    ASSERT_EQ(qoxCAPICreatePageFile((temp + "/export.p12").c_str(), &fd), 0);
    close(fd);
    setAllowedFolders(nullptr);
}
