// "-KeyToByte": each key file becomes one C array appended to Cert.h in the
// current folder, named after the key's kind.
#include <sys/stat.h>
#include <unistd.h>

#include "worker_case.h"

namespace worker_test {

TEST_F(WorkerCase, KeyToByteAppendsOneArrayPerKeyFile) {
    const std::string folder = root_ + "/keys";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    kelvane_test::writeFile(folder + "/server_RSA.der", std::string("\x00\xAB\x10", 3));
    kelvane_test::writeFile(folder + "/server_EC.der", "\x7F");
    char* previous = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(folder.c_str()), 0);

    EXPECT_EQ(runWorker({"-KeyToByte", "server_RSA.der"}).exitCode, 0);
    EXPECT_EQ(runWorker({"-KeyToByte", "server_EC.der"}).exitCode, 0);
    EXPECT_EQ(runWorker({"-KeyToByte", "missing.der"}).exitCode, 1);
    EXPECT_EQ(runWorker({"-KeyToByte"}).exitCode, 2);
    EXPECT_EQ(chdir(previous), 0);
    free(previous);

    EXPECT_EQ(kelvane_test::readFile(folder + "/Cert.h"),
              "byte RSAKey[] = { 0x0, 0xAB, 0x10};\nbyte ECKey[] = { 0x7F};\n");
    struct stat status {};
    ASSERT_EQ(stat((folder + "/Cert.h").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u); // it holds the key
}

} // namespace worker_test
