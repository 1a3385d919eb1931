// Alternate signal stacks: one per thread that asks, freed when it ends.
#include "platform/crash_dump.h"

#include <cerrno>
#include <csignal>
#include <sys/mman.h>
#include <unistd.h>

namespace qo::platform::forensic {
namespace {

// The handlers' own frames are small (their buffers are set aside
// beforehand); this leaves room for sanitizer builds and future handlers.
constexpr std::size_t kStackSize = 256 * 1024;
// Someone else's alternate stack of at least this size is kept.
constexpr std::size_t kEnoughStack = 64 * 1024;

class AlternateStack {
public:
    AlternateStack() = default;
    AlternateStack(const AlternateStack&) = delete;
    AlternateStack& operator=(const AlternateStack&) = delete;

    ~AlternateStack() {
        if (memory_ == nullptr)
            return;
        stack_t current;
        if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == stackStart()) {
            stack_t off = {};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
        }
        ::munmap(memory_, mapped_);
    }

    bool install() noexcept {
        if (memory_ == nullptr) {
            const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            const std::size_t size = kStackSize + page;
            void* memory =
                ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (memory == MAP_FAILED)
                return false;
            // A guard page below, so that a handler overrunning the stack
            // faults instead of writing over other memory.
            if (::mprotect(memory, page, PROT_NONE) != 0) {
                const int error = errno;
                ::munmap(memory, size);
                errno = error;
                return false;
            }
            memory_ = memory;
            mapped_ = size;
            guard_ = page;
        }
        stack_t stack = {};
        stack.ss_sp = stackStart();
        stack.ss_size = mapped_ - guard_;
        return ::sigaltstack(&stack, nullptr) == 0;
    }

private:
    void* stackStart() const { return static_cast<char*>(memory_) + guard_; }

    void* memory_ = nullptr;
    std::size_t mapped_ = 0;
    std::size_t guard_ = 0;
};

thread_local AlternateStack t_alternateStack;

} // namespace

bool installAlternateSignalStack() noexcept {
    stack_t current;
    if (::sigaltstack(nullptr, &current) != 0)
        return false;
    if ((current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= kEnoughStack)
        return true;
    return t_alternateStack.install();
}

} // namespace qo::platform::forensic
