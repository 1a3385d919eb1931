// Installs the crash handler as a program does at start-up and then crashes
// in crashHere, as its arguments ask:
//
//   crash_probe <folder> <name> <limit> [options]
//     --kind segv|abort|bus|fpe|ill|trap|overflow|thread-overflow
//                      how to crash (default segv; segv writes to 0x1234)
//     --threads <n>    n threads crash at the same moment
//     --marker <file>  also registers two handlers that append a line to
//                      the file when they run: "callback <signal>" (added
//                      first) and "handler" (added last, and taking 300 ms)
//     --at <seconds>   crash once the clock reaches this second since 1970
//     --deny-unlink    no file can be deleted (a seccomp filter), as if every
//                      old dump were protected against deletion
//
// It leaves no core file. Exit 2: bad arguments, 3: it did not crash, 4: it
// could not prepare the crash.
#include "platform/crash_dump.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__x86_64__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

namespace forensic = qo::platform::forensic;

namespace {

enum class Kind { Segv, Abort, Bus, Fpe, Ill, Trap, Overflow, ThreadOverflow };

constexpr std::uintptr_t kFaultAddress = 0x1234;

volatile std::uintptr_t g_faultAddress = kFaultAddress;
volatile int g_zero = 0;
volatile int g_one = 1;
volatile int g_sink = 0;
volatile char* g_truncatedMapping = nullptr;

[[noreturn]] void fail(int code, const char* what) {
    std::fprintf(stderr, "crash_probe: %s\n", what);
    std::exit(code);
}

__attribute__((noinline)) int recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth < 0)
        return 0;
    return recurse(depth + 1) + frame[0];
}

// Without the undefined-behaviour checks of sanitizer builds: the crashes
// here are meant to reach the processor.
__attribute__((noinline, no_sanitize_undefined)) void crashHere(Kind kind) {
    switch (kind) {
    case Kind::Segv:
        *reinterpret_cast<volatile int*>(g_faultAddress) = 1;
        break;
    case Kind::Abort:
        std::abort();
    case Kind::Bus:
        g_sink = *g_truncatedMapping;
        break;
    case Kind::Fpe:
        g_sink = g_one / g_zero;
        break;
    case Kind::Ill:
        __builtin_trap();
    case Kind::Trap:
#if defined(__x86_64__) || defined(__i386__)
        asm volatile("int3");
#else
        ::raise(SIGTRAP);
#endif
        break;
    case Kind::Overflow:
    case Kind::ThreadOverflow:
        g_sink = recurse(0);
        break;
    }
}

// A page past the end of an empty file: reading it raises SIGBUS.
void prepareBusError() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/crash_probe_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        fail(4, "cannot make the file for SIGBUS");
    ::unlink(name.data());
    void* mapping = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapping == MAP_FAILED)
        fail(4, "cannot map the file for SIGBUS");
    g_truncatedMapping = static_cast<volatile char*>(mapping);
}

void denyUnlink() {
#if defined(__x86_64__)
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlink, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlinkat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        fail(4, "cannot install the seccomp filter");
#else
    fail(4, "--deny-unlink needs x86-64");
#endif
}

class MarkerCallBack : public forensic::IExceptionCallBack {
public:
    explicit MarkerCallBack(int fd) : fd_(fd) {}
    bool handle(const forensic::CrashInfo* crash) noexcept override {
        char line[32] = "callback ";
        std::size_t at = std::strlen(line);
        int signal = crash != nullptr ? crash->signal : 0;
        char digits[12];
        std::size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + signal % 10);
            signal /= 10;
        } while (signal > 0);
        while (count > 0)
            line[at++] = digits[--count];
        line[at++] = '\n';
        return ::write(fd_, line, at) == static_cast<ssize_t>(at);
    }

private:
    int fd_;
};

class MarkerHandler : public forensic::IHandler {
public:
    explicit MarkerHandler(int fd) : fd_(fd) {}
    void handle() noexcept override {
        g_sink = static_cast<int>(::write(fd_, "handler\n", 8));
        // Slow, so that the other crashing threads arrive while it runs.
        const timespec pause{0, 300'000'000};
        ::nanosleep(&pause, nullptr);
    }

private:
    int fd_;
};

Kind parseKind(const std::string& text) {
    static const std::pair<const char*, Kind> kinds[] = {
        {"segv", Kind::Segv},         {"abort", Kind::Abort},
        {"bus", Kind::Bus},           {"fpe", Kind::Fpe},
        {"ill", Kind::Ill},           {"trap", Kind::Trap},
        {"overflow", Kind::Overflow}, {"thread-overflow", Kind::ThreadOverflow},
    };
    for (const auto& [name, kind] : kinds)
        if (text == name)
            return kind;
    fail(2, "unknown --kind");
}

void waitForSecond(std::int64_t second) {
    for (;;) {
        timespec now;
        ::clock_gettime(CLOCK_REALTIME, &now);
        if (now.tv_sec >= second)
            return;
        const timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        fail(2, "usage: crash_probe <folder> <name> <limit> [options]");
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);

    Kind kind = Kind::Segv;
    int threads = 0;
    const char* marker = nullptr;
    std::int64_t at = 0;
    bool noUnlink = false;
    for (int i = 4; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "--kind" && hasValue)
            kind = parseKind(argv[++i]);
        else if (option == "--threads" && hasValue)
            threads = std::atoi(argv[++i]);
        else if (option == "--marker" && hasValue)
            marker = argv[++i];
        else if (option == "--at" && hasValue)
            at = std::atoll(argv[++i]);
        else if (option == "--deny-unlink")
            noUnlink = true;
        else
            fail(2, "unknown option");
    }

    forensic::installCrashDumps(argv[1], argv[2],
                                static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)));
    if (marker != nullptr) {
        const int fd = ::open(marker, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            fail(4, "cannot open the marker file");
        auto& handler = forensic::Singleton<forensic::ExceptionHandler>::instance();
        handler.add(std::make_unique<MarkerCallBack>(fd));
        handler.add(std::make_unique<MarkerHandler>(fd));
    }
    if (kind == Kind::Bus)
        prepareBusError();
    if (noUnlink)
        denyUnlink();
    if (at > 0)
        waitForSecond(at);

    if (kind == Kind::ThreadOverflow) {
        std::thread([] {
            if (!forensic::installAlternateSignalStack())
                fail(4, "no alternate signal stack");
            crashHere(Kind::ThreadOverflow);
        }).join();
    } else if (threads > 0) {
        std::atomic<int> ready{0};
        std::vector<std::thread> crashing;
        for (int i = 0; i < threads; ++i)
            crashing.emplace_back([&] {
                ready.fetch_add(1);
                while (ready.load() < threads) {
                }
                crashHere(kind);
            });
        for (auto& thread : crashing)
            thread.join();
    } else {
        crashHere(kind);
    }
    fail(3, "did not crash");
}
