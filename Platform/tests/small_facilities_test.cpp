/*
 * Checks four small platform facilities against what the system itself reports. Bstr strings carry
 * a 32-bit byte count in the four bytes before the returned pointer and a NUL unit after the data.
 * randomBytes must fill buffers of any length, including a zero-length null one. The kernel
 * release and word size are compared with /proc and uname. UniqueFd must close its descriptor only
 * while it owns it, across moves, reset, release and close.
 */
#include "platform/bstr.h"
#include "platform/os_info.h"
#include "platform/random.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <vector>

using namespace qo::platform;

TEST(Bstr, CarriesByteLengthPrefixUnitsAndTerminator) {
    // An embedded NUL and a surrogate pair mean the length must come from the count given, not
    // from scanning: 6 units give a prefix of 12.
    const char16_t text[] = {u'a', u'\0', u'b', 0x00E9, 0xD83D, 0xDE00};
    Bstr s = bstrAlloc(text, 6);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(bstrLength(s), 6u);
    std::uint32_t prefix;
    // memcpy reads the prefix without assuming the address is aligned for a uint32_t.
    std::memcpy(&prefix, reinterpret_cast<const char*>(s) - 4, 4);
    EXPECT_EQ(prefix, 12u) << "the prefix counts bytes, not units";
    EXPECT_EQ(std::memcmp(s, text, sizeof text), 0);
    // The terminator sits one past the last unit and is not counted in the length.
    EXPECT_EQ(s[6], u'\0');
    bstrFree(s);

    // A null source with a length yields zero-filled units; the loop runs to 3 inclusive, so the
    // terminator is checked too.
    Bstr zeroed = bstrAlloc(nullptr, 3);
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(bstrLength(zeroed), 3u);
    for (int i = 0; i <= 3; ++i)
        EXPECT_EQ(zeroed[i], u'\0');
    bstrFree(zeroed);

    Bstr empty = bstrAlloc(text, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(bstrLength(empty), 0u);
    EXPECT_EQ(empty[0], u'\0');
    bstrFree(empty);

    Bstr fromText = bstrFromText(u"PIN\u00e9");
    ASSERT_NE(fromText, nullptr);
    EXPECT_EQ(bstrLength(fromText), 4u);
    EXPECT_EQ(std::u16string(fromText), u"PIN\u00e9");
    bstrFree(fromText);

    // A null text gives a null string, and length and free both accept null.
    EXPECT_EQ(bstrFromText(nullptr), nullptr);
    EXPECT_EQ(bstrLength(nullptr), 0u);
    bstrFree(nullptr);
    // A length whose byte count does not fit the prefix is refused, not wrapped.
    EXPECT_EQ(bstrAlloc(nullptr, 0x80000000u), nullptr);
    // 0x80000000 units would be 0x100000000 bytes, one past what 32 bits hold; every larger length
    // is refused too.
    EXPECT_EQ(bstrAlloc(nullptr, 0xFFFFFFFFu), nullptr);
}

TEST(Random, FillsBuffersOfAnySize) {
    EXPECT_TRUE(randomBytes(nullptr, 0));
    unsigned char a[32] = {};
    unsigned char b[32] = {};
    ASSERT_TRUE(randomBytes(a, sizeof a));
    ASSERT_TRUE(randomBytes(b, sizeof b));
    // Two equal 32-byte draws are possible but so unlikely that a match means the buffers were not
    // really filled.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);

    // With 1 MiB, each byte is zero with chance 1/256.
    std::vector<unsigned char> big(1 << 20, 0);
    ASSERT_TRUE(randomBytes(big.data(), big.size()));
    std::size_t zeros = 0;
    for (unsigned char c : big)
        zeros += c == 0;
    // About 4096 expected; an unfilled tail would show as far more.
    EXPECT_LT(zeros, 8192u);
}

TEST(OsInfo, ReportsTheRunningKernel) {
    std::ifstream in("/proc/sys/kernel/osrelease");
    std::string release;
    // getline drops the trailing newline, so the comparison below is exact.
    std::getline(in, release);
    EXPECT_FALSE(kernelRelease().empty());
    EXPECT_EQ(kernelRelease(), release);

    utsname info{};
    ASSERT_EQ(uname(&info), 0);
    std::string machine = info.machine;
    // Machine names not listed here are not checked at all.
    if (machine == "x86_64" || machine == "aarch64") {
        EXPECT_TRUE(is64BitMachine());
    } else if (machine == "i686" || machine == "i386" || machine == "armv7l") {
        EXPECT_FALSE(is64BitMachine());
    }
}

namespace {

// F_GETFD fails on a descriptor number that is not open.
bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) >= 0;
}

} // namespace

TEST(UniqueFd, ClosesItsDescriptorOnceAndOnlyWhileItOwnsIt) {
    int first = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(first, 0);
    {
        UniqueFd owner(first);
        UniqueFd moved(std::move(owner));
        EXPECT_FALSE(owner.valid());
        EXPECT_EQ(moved.get(), first);
        EXPECT_TRUE(isOpen(first));

        UniqueFd assigned;
        assigned = std::move(moved);
        EXPECT_FALSE(moved.valid());
        EXPECT_EQ(assigned.get(), first);
    }
    // Only assigned still owned the descriptor when the scope ended, so its destructor is the one
    // that closed it.
    EXPECT_FALSE(isOpen(first)) << "the last owner did not close it";

    int second = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int third = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(third, 0);
    {
        UniqueFd owner(second);
        owner.reset(third);
        // reset closes the descriptor it held before taking the new one.
        EXPECT_FALSE(isOpen(second)) << "reset kept the old descriptor";
        EXPECT_EQ(owner.get(), third);
        owner.reset(third); // the same descriptor again is no close
        EXPECT_TRUE(isOpen(third));
        // After release the owner's destructor leaves the descriptor open.
        const int released = owner.release();
        EXPECT_EQ(released, third);
        EXPECT_FALSE(owner.valid());
    }
    EXPECT_TRUE(isOpen(third)) << "a released descriptor was closed";
    {
        UniqueFd owner(third);
        EXPECT_TRUE(owner.close());
        EXPECT_FALSE(isOpen(third));
        EXPECT_FALSE(owner.valid());
        EXPECT_TRUE(owner.close()) << "closing an empty owner is no failure";
    }

    UniqueFd readEnd;
    UniqueFd writeEnd;
    ASSERT_TRUE(makePipe(readEnd, writeEnd));
    // Both pipe ends must carry FD_CLOEXEC.
    EXPECT_TRUE(fcntl(readEnd.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(writeEnd.get(), F_GETFD) & FD_CLOEXEC);
}
