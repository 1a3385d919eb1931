// The crash handler that writes a minidump into the dump folder.
#include "dump_folder.h"
#include "dump_workspace.h"
#include "minidump_writer.h"
#include "platform/crash_dump.h"
#include "platform/secure_wipe.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>

namespace qo::platform::forensic {

using detail::DumpWorkspace;

namespace {

// Room the longest dump file name needs beyond the dump name: ten digits, a
// suffix "_9" and ".dmp".
constexpr std::size_t kFileNameExtra = 10 + 2 + 4;

} // namespace

CrashDumpCallBack::CrashDumpCallBack(std::filesystem::path folder, std::string name,
                                     std::uint32_t limit)
    : folder_(std::move(folder)), name_(std::move(name)), limit_(limit) {
    if (folder_.empty())
        throw std::invalid_argument("The crash dump folder must not be empty");
    if (name_.empty() || name_.find('/') != std::string::npos ||
        name_.find('\0') != std::string::npos ||
        name_.size() + kFileNameExtra >= DumpWorkspace::kFileNameSize)
        throw std::invalid_argument("Unusable crash dump name: " + name_);
    // Absolute now: during a crash the working folder may be anything.
    folder_ = std::filesystem::absolute(folder_);
    const std::string& folderText = folder_.native();
    if (folderText.size() >= sizeof DumpWorkspace::folder ||
        folderText.find('\0') != std::string::npos)
        throw std::invalid_argument("Unusable crash dump folder: " + folderText);

    // Populated now, so that a crash under memory pressure finds its pages.
    void* memory = ::mmap(nullptr, sizeof(DumpWorkspace), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (memory == MAP_FAILED)
        throw std::system_error(errno, std::generic_category(),
                                "Failed to set memory aside for crash dumps");
    workspace_ = new (memory) DumpWorkspace;
    std::memcpy(workspace_->folder, folderText.c_str(), folderText.size() + 1);
    std::memcpy(workspace_->name, name_.c_str(), name_.size() + 1);
    workspace_->nameLength = name_.size();
}

CrashDumpCallBack::~CrashDumpCallBack() {
    if (workspace_ != nullptr)
        ::munmap(workspace_, sizeof(DumpWorkspace));
}

bool CrashDumpCallBack::handle(const CrashInfo* crash) noexcept {
    if (!detail::kMinidumpSupported)
        return false;
    // One dump at a time: a second caller gets no dump rather than a wait.
    if (busy_.test_and_set(std::memory_order_acquire))
        return false;
    DumpWorkspace& workspace = *workspace_;
    const std::string_view name(workspace.name, workspace.nameLength);
    bool written = false;

    int folderFd;
    do {
        folderFd = ::open(workspace.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (folderFd < 0 && errno == EINTR);
    if (folderFd >= 0) {
        // Room for the new dump first. Pruning that fails (an old dump that
        // cannot be deleted) costs the folder its limit, never the dump.
        const std::uint32_t keep = limit_ > 0 ? limit_ - 1 : 0;
        (void)detail::pruneDumps(folderFd, name, keep, workspace);

        timespec now = {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const int fd = detail::createDumpFile(folderFd, name,
                                              static_cast<std::uint64_t>(now.tv_sec), workspace);
        if (fd >= 0) {
            written =
                detail::writeMinidump(fd, crash, static_cast<std::uint32_t>(now.tv_sec), workspace);
            if (::close(fd) != 0 && errno != EINTR)
                written = false;
            // Half a dump only misleads whoever opens it.
            if (!written)
                ::unlinkat(folderFd, workspace.dumpFileName, 0);
        }
        ::close(folderFd);
    }
    wipeSecret(workspace.io, sizeof workspace.io);
    busy_.clear(std::memory_order_release);
    return written;
}

void installCrashDumps(const std::filesystem::path& folder, const std::string& name,
                       std::uint32_t limit) {
    ExceptionHandler& handler = Singleton<ExceptionHandler>::instance();
    handler.install();
    handler.add(std::make_unique<CrashDumpCallBack>(folder, name, limit));
}

} // namespace qo::platform::forensic
