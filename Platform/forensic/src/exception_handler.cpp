// The exception handler: registration of crash handlers, and the signal
// handler that runs them and then lets the process die of its signal.
#include "platform/crash_dump.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <stdexcept>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace qo::platform::forensic {
namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
static_assert(std::size(kCrashSignals) == ExceptionHandler::SignalInstaller::kSignalCount);
// How long a thread that crashes while another thread handles its crash
// waits for that one to end the process, before it ends it itself: long
// enough for pruning's retries and a slow disk, short enough that a handler
// stuck for good does not keep a broken process alive.
constexpr int kWaitForFirstCrashSeconds = 60;

std::atomic<ExceptionHandler*> g_handler{nullptr};
// The thread that handles the crash; 0 while there is none.
std::atomic<pid_t> g_handlingThread{0};

static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<ExceptionHandler*>::is_always_lock_free);

// Lets the process die of `signal` as it would have without us. The signal is
// blocked while its handler runs, so the one sent here waits and is delivered
// with the default action when the handler returns. Returning alone would
// not do: abort(), int3 and a signal sent by another process do not happen
// again.
void dieOf(int signal, pid_t thread) {
    struct sigaction defaultAction = {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ::sigaction(signal, &defaultAction, nullptr);
    ::syscall(SYS_tgkill, ::getpid(), thread, signal);
}

void onCrashSignal(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    pid_t handling = 0;
    if (g_handlingThread.compare_exchange_strong(handling, self)) {
        if (ExceptionHandler* handler = g_handler.load(std::memory_order_acquire))
            handler->runHandlers(CrashInfo{signal, info, context, self});
    } else if (handling != self) {
        // Another thread is writing the dump of its crash; dying now would
        // cut it short. It ends the process when it is done.
        for (int i = 0; i < kWaitForFirstCrashSeconds * 10; ++i) {
            timespec tenth{0, 100'000'000};
            ::nanosleep(&tenth, nullptr);
        }
    }
    dieOf(signal, self);
    errno = savedErrno;
}

} // namespace

ExceptionHandler::SignalInstaller::~SignalInstaller() {
    if (!installed_)
        return;
    for (std::size_t i = 0; i < std::size(kCrashSignals); ++i)
        ::sigaction(kCrashSignals[i], &previous_[i], nullptr);
}

void ExceptionHandler::SignalInstaller::install() {
    if (installed_)
        return;
    struct sigaction action = {};
    action.sa_sigaction = onCrashSignal;
    // On the alternate stack, so that a stack overflow can be handled; with
    // every crash signal blocked, so that a fault inside the handlers ends
    // the process at once instead of starting them again.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : kCrashSignals)
        sigaddset(&action.sa_mask, signal);
    for (std::size_t i = 0; i < std::size(kCrashSignals); ++i) {
        if (::sigaction(kCrashSignals[i], &action, &previous_[i]) != 0) {
            const int error = errno;
            while (i-- > 0)
                ::sigaction(kCrashSignals[i], &previous_[i], nullptr);
            throw std::system_error(error, std::generic_category(),
                                    "Failed to install the crash signal handlers");
        }
    }
    installed_ = true;
}

ExceptionHandler::~ExceptionHandler() {
    ExceptionHandler* self = this;
    g_handler.compare_exchange_strong(self, nullptr);
    installer_.reset();
}

void ExceptionHandler::install() {
    {
        std::lock_guard lock(mutex_);
        if (!installer_) {
            auto installer = std::make_unique<SignalInstaller>();
            g_handler.store(this, std::memory_order_release);
            installer->install();
            installer_ = std::move(installer);
        }
    }
    if (!installAlternateSignalStack())
        throw std::system_error(errno, std::generic_category(),
                                "Failed to make an alternate signal stack");
}

void ExceptionHandler::add(std::unique_ptr<IHandler> handler) {
    if (!handler)
        throw std::invalid_argument("A crash handler must not be null");
    IHandler* raw = handler.get();
    append(Entry(std::move(handler)), raw, nullptr);
}

void ExceptionHandler::add(std::unique_ptr<IExceptionCallBack> handler) {
    if (!handler)
        throw std::invalid_argument("A crash handler must not be null");
    IExceptionCallBack* raw = handler.get();
    append(Entry(std::move(handler)), nullptr, raw);
}

void ExceptionHandler::append(Entry entry, IHandler* handler, IExceptionCallBack* callBack) {
    std::lock_guard lock(mutex_);
    const std::size_t count = handlers_.size();
    if (count == kMaxHandlers)
        throw std::length_error("Too many crash handlers");
    handlers_.push_back(std::move(entry));
    published_[count] = Published{handler, callBack};
    publishedCount_.store(count + 1, std::memory_order_release);
}

void ExceptionHandler::runHandlers(const CrashInfo& crash) noexcept {
    if (ran_.exchange(true))
        return;
    // The handlers stay alive: destroying them would free memory, which a
    // signal handler must not do; the process ends right after.
    for (std::size_t i = publishedCount_.load(std::memory_order_acquire); i-- > 0;) {
        const Published& entry = published_[i];
        if (entry.handler != nullptr)
            entry.handler->handle();
        else if (entry.callBack != nullptr)
            entry.callBack->handle(&crash);
    }
}

} // namespace qo::platform::forensic
