// MZTKelvaneRegister, the stand-in for the installer's registration step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "kelvane_test/isolated_environment.h"
#include "mztqocapi/imztqocapinqd.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "test_support.h"

// Passed to posix_spawn, so the registration program runs with this test process's environment.
extern char** environ;

using namespace qo::platform;

namespace {

// Runs the registration program with `args` after its own path as argv[0], and returns its exit
// code. It returns -1 when the spawn fails or the child does not end by exiting, for example when
// a signal ends it.
int runRegister(std::vector<std::string> args) {
    args.insert(args.begin(), MZTKELVANE_REGISTER);
    std::vector<char*> argv;
    // argv points into the strings of `args`, which is a by-value copy, so data() is writable and
    // stays valid through posix_spawn.
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Its usage text is not the test's output.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A class counts as registered when its CLSID key in ClassesRoot has an InprocServer32 subkey.
bool classRegistered() {
    return regKeyExists(Hive::ClassesRoot,
                        "CLSID\\" + guidToString(kCLSID_MZTQoCAPINQD) + "\\InprocServer32");
}

class RegisterProgram : public ::testing::Test {
protected:
    // Other tests of this process may have left the class registered.
    void SetUp() override { ASSERT_EQ(comUnregisterServer(MZTQOCAPI_LIBRARY), kS_OK); }
};

TEST_F(RegisterProgram, RegistersAndUnregistersTheLibrary) {
    ASSERT_FALSE(classRegistered());
    EXPECT_EQ(runRegister({MZTQOCAPI_LIBRARY}), 0);
    EXPECT_TRUE(classRegistered());
    EXPECT_EQ(runRegister({"-u", MZTQOCAPI_LIBRARY}), 0);
    EXPECT_FALSE(classRegistered());
}

// A missing path, a relative path or a second path each give exit code 2. An absolute path to a
// file that does not exist gives 1, when registering or when unregistering.
TEST_F(RegisterProgram, RefusesWhatIsNoAbsoluteLibraryPath) {
    const struct {
        std::vector<std::string> args;
        int exitCode;
    } cases[] = {
        {{}, 2},
        {{"-u"}, 2},
        {{"MZTQoCAPIATLNQD.so"}, 2},
        {{"-u", "relative/MZTQoCAPIATLNQD.so"}, 2},
        {{MZTQOCAPI_LIBRARY, MZTQOCAPI_LIBRARY}, 2},
        {{kelvane_test::isolatedRoot() + "/absent.so"}, 1},
        {{"-u", kelvane_test::isolatedRoot() + "/absent.so"}, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runRegister(c.args), c.exitCode) << ::testing::PrintToString(c.args);
        // SetUp unregistered the class, so no refused call may have registered it.
        EXPECT_FALSE(classRegistered());
    }
}

} // namespace
