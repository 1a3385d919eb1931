// Crash dumps. When the process crashes (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT or SIGTRAP), the exception handler runs the registered crash
// handlers on the crashing thread, last registered first, each once, and then
// lets the process die of its signal with the default action, as it would
// have without us. CrashDumpCallBack is the handler that writes a minidump of
// the crash into a dump folder and keeps only the newest few dumps there.
//
// Everything that runs during a crash is async-signal-safe: it allocates
// nothing, takes no lock the crashing thread may hold, uses no stdio and
// throws nothing. What it needs is prepared when a handler is made and when
// the exception handler is installed.
//
// The handlers run on an alternate signal stack, so that a thread that
// overflowed its own stack can still be handled. A thread has one when it
// called installAlternateSignalStack(); install() gives one to the thread that
// installs. A thread without one (one a library started, say) still runs the
// handlers when it crashes, on its own stack; only when that stack is
// exhausted the kernel cannot start the handler and kills the process with
// SIGSEGV at once: no dump then, the process dies as it would have anyway.
//
// Dumps are written for x86-64 only; on other processors CrashDumpCallBack
// writes nothing and the crash takes its course.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <signal.h>
#include <string>
#include <sys/types.h>
#include <variant>

namespace qo::platform::forensic {

// What a crash handler learns about the crash, as the kernel gave it to the
// signal handler.
struct CrashInfo {
    int signal = 0;
    const siginfo_t* info = nullptr;
    const void* context = nullptr; // the crashing thread's ucontext_t
    pid_t threadId = 0;
};

// A crash handler that needs nothing about the crash. It runs inside a signal
// handler: it must be async-signal-safe.
class IHandler {
public:
    virtual ~IHandler() = default;
    virtual void handle() noexcept = 0;
};

// A crash handler that is given the crash. It runs inside a signal handler:
// it must be async-signal-safe. `crash` is null when it is called outside a
// crash. The result says whether it did its work; the exception handler does
// not look at it.
class IExceptionCallBack {
public:
    virtual ~IExceptionCallBack() = default;
    virtual bool handle(const CrashInfo* crash) noexcept = 0;
};

// The one object of T, made on first use (thread-safe), destroyed at exit.
template <typename T> class Singleton {
public:
    static T& instance() {
        static T object;
        return object;
    }
};

class ExceptionHandler {
public:
    using Entry = std::variant<std::unique_ptr<IHandler>, std::unique_ptr<IExceptionCallBack>>;
    // Handlers beyond this many are refused: the crash path reads a fixed
    // table, never the growing list.
    static constexpr std::size_t kMaxHandlers = 32;

    // Makes the crash signals run the exception handler: SA_SIGINFO and
    // SA_ONSTACK handlers for the six crash signals. Destroying it puts back
    // what was there before.
    class SignalInstaller {
    public:
        static constexpr std::size_t kSignalCount = 6;

        SignalInstaller() = default;
        virtual ~SignalInstaller();
        SignalInstaller(const SignalInstaller&) = delete;
        SignalInstaller& operator=(const SignalInstaller&) = delete;
        // Throws std::system_error when a handler cannot be set.
        virtual void install();

    private:
        struct sigaction previous_[kSignalCount] = {};
        bool installed_ = false;
    };

    ~ExceptionHandler();
    ExceptionHandler(const ExceptionHandler&) = delete;
    ExceptionHandler& operator=(const ExceptionHandler&) = delete;

    // Installs the signal handlers (once) and gives the calling thread an
    // alternate signal stack. Throws std::system_error when either fails.
    void install();

    // Appends a handler under the registration lock. Throws
    // std::length_error beyond kMaxHandlers and std::invalid_argument for a
    // null handler.
    void add(std::unique_ptr<IHandler> handler);
    void add(std::unique_ptr<IExceptionCallBack> handler);

    // Runs every registered handler, last registered first, each once; a
    // second call runs none. Called on the crashing thread; takes no lock.
    void runHandlers(const CrashInfo& crash) noexcept;

private:
    friend class Singleton<ExceptionHandler>;
    ExceptionHandler() = default;
    void append(Entry entry, IHandler* handler, IExceptionCallBack* callBack);

    struct Published {
        IHandler* handler;
        IExceptionCallBack* callBack;
    };

    std::mutex mutex_;
    std::unique_ptr<SignalInstaller> installer_;
    std::deque<Entry> handlers_;
    // What the crash path reads: entries are written before the count that
    // makes them visible, and never change afterwards.
    Published published_[kMaxHandlers] = {};
    std::atomic<std::size_t> publishedCount_{0};
    std::atomic<bool> ran_{false};
};

// Gives the calling thread an alternate signal stack big enough for the crash
// handlers, unless it has one of that size already; the stack is freed when
// the thread ends. Returns false (errno set) when none could be made.
[[nodiscard]] bool installAlternateSignalStack() noexcept;

namespace detail {
struct DumpWorkspace;
}

// Writes a minidump of the crash as "<folder>/<name><seconds>.dmp" (seconds
// since 1970 in UTC, ten digits), keeping the `limit` newest dumps of that
// name in the folder with the new one: older ones beyond that are deleted
// first. The folder is never created: without it there is no dump. The file
// is created 0600 and never through a link; when the name is taken (two
// crashes in one second, or anything else there) the dump is
// "<name><seconds>_<n>.dmp" with n from 1 to 9, which sorts after the plain
// name. A limit of 0 keeps no old dump, as 1 does.
class CrashDumpCallBack : public IExceptionCallBack {
public:
    // Throws std::invalid_argument for an empty folder or a name that is
    // empty, holds '/' or is too long for a file name, std::system_error
    // when the memory for the crash cannot be set aside.
    CrashDumpCallBack(std::filesystem::path folder, std::string name, std::uint32_t limit);
    ~CrashDumpCallBack() override;
    CrashDumpCallBack(const CrashDumpCallBack&) = delete;
    CrashDumpCallBack& operator=(const CrashDumpCallBack&) = delete;

    // Prunes, then writes the dump; true when the dump was written. Outside
    // a crash (`crash` null) it dumps the calling thread as it is.
    bool handle(const CrashInfo* crash) noexcept override;

    const std::filesystem::path& folder() const { return folder_; }
    const std::string& name() const { return name_; }
    std::uint32_t limit() const { return limit_; }

private:
    std::filesystem::path folder_;
    std::string name_;
    std::uint32_t limit_;
    detail::DumpWorkspace* workspace_ = nullptr;
    std::atomic_flag busy_;
};

// Start-up of a program that wants crash dumps: installs the exception
// handler of Singleton<ExceptionHandler> and registers a CrashDumpCallBack
// with `folder`, `name` and `limit`. Throws as those do.
void installCrashDumps(const std::filesystem::path& folder, const std::string& name,
                       std::uint32_t limit);

} // namespace qo::platform::forensic
