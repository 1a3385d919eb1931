/*
 * Writes a minidump of one thread in a single front-to-back pass over the dump file, using only
 * the preallocated DumpWorkspace. writeMinidump first walks the memory map to collect the mapped
 * ELF modules and the stack window. It then appends a zeroed header and the system info, thread
 * context and stack bytes. The thread, memory, exception, module and misc streams follow, then a
 * copy of /proc/self/maps, and last the stream directory. The real header is written over the
 * placeholder at offset 0, and DumpFile's failure flag, once set by any write, makes the whole
 * dump report false.
 */
#include "minidump_writer.h"

#include "loaded_elf.h"
#include "minidump_format.h"
#include "platform/unique_fd.h"
#include "process_maps.h"
#include "self_memory.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace qo::platform::forensic::detail {

#if !defined(__x86_64__)

// On other processors no dump is made, because only the x86-64 thread context is described.
bool writeMinidump(int, const CrashInfo*, std::uint32_t, DumpWorkspace&) noexcept {
    return false;
}

#else

namespace {

using namespace minidump;

// The x86-64 red zone below the stack pointer, which the crashing function
// may still use, and how much of the stack above it goes into the dump:
// enough for the frames a debugger needs to walk back to the thread's start
// in all but the deepest stacks.
constexpr std::uintptr_t kRedZone = 128;
// The window is counted from the start of the copied range, red zone included, and never runs past
// the end of the stack's mapping.
constexpr std::uintptr_t kStackWindow = 256 * 1024;

// The file, written front to back; the header is written last, in place.
class DumpFile {
public:
    explicit DumpFile(int fd) : fd_(fd) {}
    bool ok() const { return ok_; }
    std::uint32_t position() const { return position_; }

    // Appends and returns where it went.
    std::uint32_t append(const void* data, std::size_t size) {
        const std::uint32_t at = position_;
        // Returns the current position even when nothing is written. After any failure the file
        // stays as it is and every later call is a no-op.
        if (!ok_ || size == 0)
            return at;
        // RVAs are 32-bit, so a file that would grow past 4 GiB fails the dump instead of wrapping
        // the position.
        if (size > UINT32_MAX - position_ || !writeAll(fd_, data, size)) {
            ok_ = false;
            return at;
        }
        position_ += static_cast<std::uint32_t>(size);
        return at;
    }

    void align(std::uint32_t alignment) {
        static constexpr unsigned char kZeros[16] = {};
        // Pads with zeros to the next multiple: at position 13 with alignment 16 it writes 3
        // bytes, and at 16 it writes none. kZeros limits alignments to at most 16.
        append(kZeros, (alignment - position_ % alignment) % alignment);
    }

    void writeAt(std::uint32_t at, const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        while (ok_ && size > 0) {
            // pwrite leaves the file offset alone, so rewriting the header does not move where
            // append writes. Partial writes are continued, and a write of zero bytes counts as
            // failure.
            const ssize_t n = ::pwrite(fd_, bytes, size, at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok_ = false;
                return;
            }
            bytes += n;
            at += static_cast<std::uint32_t>(n);
            size -= static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
    // Bytes appended so far, which is also the RVA of the next append.
    std::uint32_t position_ = 0;
    bool ok_ = true;
};

struct Streams {
    // Room for eight streams; writeMinidump adds at most seven.
    Directory entries[8];
    std::uint32_t count = 0;
    void add(std::uint32_t type, std::uint32_t rva, std::uint32_t size) {
        entries[count++] = Directory{type, LocationDescriptor{size, rva}};
    }
};

struct StackRange {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};

// UTF-16 code units of `text` (UTF-8; a byte that is not part of a valid
// sequence becomes U+FFFD), at most `capacity`.
std::size_t toUtf16(const char* text, std::size_t length, char16_t* out, std::size_t capacity) {
    std::size_t count = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t at = 0;
    // Stops at the text's end or at capacity; writeString leaves one unit of its buffer free for
    // the NUL.
    while (at < length && count < capacity) {
        const unsigned char lead = bytes[at];
        std::uint32_t code = 0xFFFD;
        std::size_t size = 1;
        std::size_t trail = 0;
        std::uint32_t minimum = 0;
        if (lead < 0x80) {
            code = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            trail = 1, code = lead & 0x1F, minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            trail = 2, code = lead & 0x0F, minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            trail = 3, code = lead & 0x07, minimum = 0x10000;
        }
        if (trail > 0) {
            // Every trail byte must lie inside the text and be a continuation byte. For "é" (C3
            // A9) the code is 0x03 << 6 | 0x29 = 0xE9.
            bool valid = at + trail < length;
            for (std::size_t i = 1; valid && i <= trail; ++i) {
                if ((bytes[at + i] & 0xC0) != 0x80)
                    valid = false;
                else
                    code = code << 6 | (bytes[at + i] & 0x3F);
            }
            // Overlong forms, values past U+10FFFF and surrogates become U+FFFD. Then only the
            // lead byte is consumed, so the bytes after it are read again as leads.
            if (valid && code >= minimum && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF))
                size = trail + 1;
            else
                code = 0xFFFD;
        }
        at += size;
        // Above the BMP a surrogate pair is written: U+1F600 gives 0xD83D then 0xDE00. A pair that
        // would not fit ends the text rather than leaving half a pair.
        if (code >= 0x10000) {
            if (count + 2 > capacity)
                break;
            code -= 0x10000;
            out[count++] = static_cast<char16_t>(0xD800 + (code >> 10));
            out[count++] = static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out[count++] = static_cast<char16_t>(code);
        }
    }
    return count;
}

// A MINIDUMP_STRING: its length in bytes, the UTF-16 text, a NUL.
std::uint32_t writeString(DumpFile& out, const char* text, std::size_t length,
                          DumpWorkspace& workspace) {
    const std::size_t units =
        toUtf16(text, length, workspace.text16, DumpWorkspace::kText16Size - 1);
    // The length field counts bytes without the NUL, but the NUL is still written after the text.
    workspace.text16[units] = 0;
    out.align(4);
    const std::uint32_t bytes = static_cast<std::uint32_t>(units * sizeof(char16_t));
    const std::uint32_t rva = out.append(&bytes, sizeof bytes);
    out.append(workspace.text16, bytes + sizeof(char16_t));
    return rva;
}

// Reads decimal digits and leaves `at` on the first other character. For "6.1.0-13" it yields 6,
// then 1 and 0 after the dots, and stops at '-'.
std::uint32_t parseNumber(const char*& at) {
    std::uint32_t value = 0;
    for (; *at >= '0' && *at <= '9'; ++at)
        value = value * 10 + static_cast<std::uint32_t>(*at - '0');
    return value;
}

std::uint32_t writeSystemInfo(DumpFile& out, DumpWorkspace& workspace) {
    SystemInfo info{};
    info.processorArchitecture = kProcessorArchitectureAmd64;
    info.platformId = kPlatformLinux;

    unsigned eax, ebx, ecx, edx;
    // The vendor string is the words of EBX, EDX and ECX, in that order.
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        info.vendorId[0] = ebx;
        info.vendorId[1] = edx;
        info.vendorId[2] = ecx;
    }
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        info.versionInformation = eax;
        info.featureInformation = edx;
        // Extended family is added only for family 0xF; extended model is prefixed for family 6
        // and for 0xF and above. EAX 0x000806EC gives level 6 and revision 0x8E0C (model 0x8E,
        // stepping 0xC).
        std::uint32_t family = (eax >> 8) & 0xF;
        std::uint32_t model = (eax >> 4) & 0xF;
        if (family == 0xF)
            family += (eax >> 20) & 0xFF;
        if (family == 0x6 || family >= 0xF)
            model |= ((eax >> 16) & 0xF) << 4;
        info.processorLevel = static_cast<std::uint16_t>(family);
        info.processorRevision = static_cast<std::uint16_t>(model << 8 | (eax & 0xF));
    }
    cpu_set_t cpus;
    // Counts the processors this process may run on, clamped to the field's 255.
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
        const int count = CPU_COUNT(&cpus);
        info.numberOfProcessors = static_cast<std::uint8_t>(count > 255 ? 255 : count);
    }

    // The kernel's release ("6.1.0-13-amd64") gives the version numbers; the
    // service-pack text carries the whole identification.
    utsname names;
    std::size_t length = 0;
    // The text is built in workspace.io, which writeString leaves alone, since it converts into
    // workspace.text16.
    char* text = reinterpret_cast<char*>(workspace.io);
    if (::uname(&names) == 0) {
        const char* at = names.release;
        info.majorVersion = parseNumber(at);
        if (*at == '.')
            info.minorVersion = parseNumber(++at);
        if (*at == '.')
            info.buildNumber = parseNumber(++at);
        // The parts are joined by spaces; a part that would not fit, with its separator, ends the
        // text there.
        for (const char* part : {names.sysname, names.release, names.version, names.machine}) {
            const std::size_t size = std::strlen(part);
            if (length + size + 1 > sizeof workspace.io)
                break;
            if (length > 0)
                text[length++] = ' ';
            std::memcpy(text + length, part, size);
            length += size;
        }
    }
    // The string is written before the record that holds its RVA. When uname fails it is an empty
    // string.
    info.csdVersionRva = writeString(out, text, length, workspace);
    out.align(4);
    return out.append(&info, sizeof info);
}

void fillContext(ContextAmd64& context, const ucontext_t& user) {
    std::memset(&context, 0, sizeof context);
    const greg_t* r = user.uc_mcontext.gregs;
    context.contextFlags =
        kContextControl | kContextInteger | kContextSegments | kContextFloatingPoint;
    context.rax = static_cast<std::uint64_t>(r[REG_RAX]);
    context.rcx = static_cast<std::uint64_t>(r[REG_RCX]);
    context.rdx = static_cast<std::uint64_t>(r[REG_RDX]);
    context.rbx = static_cast<std::uint64_t>(r[REG_RBX]);
    context.rsp = static_cast<std::uint64_t>(r[REG_RSP]);
    context.rbp = static_cast<std::uint64_t>(r[REG_RBP]);
    context.rsi = static_cast<std::uint64_t>(r[REG_RSI]);
    context.rdi = static_cast<std::uint64_t>(r[REG_RDI]);
    context.r8 = static_cast<std::uint64_t>(r[REG_R8]);
    context.r9 = static_cast<std::uint64_t>(r[REG_R9]);
    context.r10 = static_cast<std::uint64_t>(r[REG_R10]);
    context.r11 = static_cast<std::uint64_t>(r[REG_R11]);
    context.r12 = static_cast<std::uint64_t>(r[REG_R12]);
    context.r13 = static_cast<std::uint64_t>(r[REG_R13]);
    context.r14 = static_cast<std::uint64_t>(r[REG_R14]);
    context.r15 = static_cast<std::uint64_t>(r[REG_R15]);
    context.rip = static_cast<std::uint64_t>(r[REG_RIP]);
    context.eFlags = static_cast<std::uint32_t>(r[REG_EFL]);
    // cs, gs and fs, and ss in the top bits on kernels that save it.
    const auto segments = static_cast<std::uint64_t>(r[REG_CSGSFS]);
    context.segCs = static_cast<std::uint16_t>(segments);
    context.segGs = static_cast<std::uint16_t>(segments >> 16);
    context.segFs = static_cast<std::uint16_t>(segments >> 32);
    context.segSs = static_cast<std::uint16_t>(segments >> 48);
    // The 512 bytes are the FXSAVE image; MXCSR is also copied into its own field of the context
    // header.
    if (user.uc_mcontext.fpregs != nullptr) {
        static_assert(sizeof(*user.uc_mcontext.fpregs) == sizeof context.fltSave);
        std::memcpy(context.fltSave, user.uc_mcontext.fpregs, sizeof context.fltSave);
        context.mxCsr = user.uc_mcontext.fpregs->mxcsr;
    }
}

// Closes the module being gathered: kept when it has code and is an ELF file.
void finishModule(DumpWorkspace& workspace, SelfMemory& memory, ModuleRecord*& module) {
    if (module == nullptr)
        return;
    // A module is kept only if one of its mappings is executable and its first byte holds an ELF
    // header. A missing build-id does not drop it.
    const bool keep =
        module->executable &&
        inspectLoadedElf(memory, module->base, workspace.elfScratch, sizeof workspace.elfScratch,
                         module->buildId, module->buildIdLength);
    if (keep)
        ++workspace.moduleCount;
    else
        workspace.pathPoolUsed = module->pathOffset;
    module = nullptr;
}

// Walks the memory map: the mapped ELF files into workspace.modules, and the
// part of the stack around `stackPointer` that goes into the dump.
StackRange scanMemoryMap(DumpWorkspace& workspace, SelfMemory& memory,
                         std::uintptr_t stackPointer) {
    workspace.moduleCount = 0;
    workspace.pathPoolUsed = 0;
    StackRange stack;
    MapsReader maps(workspace.maps, sizeof workspace.maps);
    if (!maps.open())
        return stack;
    ModuleRecord* module = nullptr;
    MapsEntry entry;
    while (maps.next(entry)) {
        // Only one mapping can hold the stack pointer. With mapping 0x70000000 to 0x70100000 and
        // the pointer at 0x70000040, only 0x40 lies below, so begin is 0x70000000 and end is
        // 0x70040000.
        if (entry.readable && stackPointer >= entry.start && stackPointer < entry.end) {
            const std::uintptr_t below = stackPointer - entry.start;
            stack.begin = stackPointer - (below < kRedZone ? below : kRedZone);
            const std::uintptr_t above = entry.end - stack.begin;
            stack.end = stack.begin + (above < kStackWindow ? above : kStackWindow);
        }
        // Unnamed mappings, pseudo paths such as "[stack]" and inode-less ones are skipped without
        // closing the current module, so an unnamed bss after a library's data does not split it.
        if (entry.pathLength == 0 || entry.path[0] != '/' || entry.inode == 0)
            continue;
        // Further mappings of the file being gathered (code, data, the
        // reserved gaps between them) make it longer.
        if (module != nullptr && module->inode == entry.inode && module->device == entry.device &&
            module->pathLength == entry.pathLength &&
            std::memcmp(workspace.pathPool + module->pathOffset, entry.path, entry.pathLength) ==
                0) {
            module->end = entry.end;
            module->executable |= entry.executable;
            continue;
        }
        finishModule(workspace, memory, module);
        // Only a readable mapping at file offset 0 starts a module; other file mappings only close
        // the current one. Once the table or the path pool is full, later files are left out.
        if (entry.offset != 0 || !entry.readable ||
            workspace.moduleCount == DumpWorkspace::kMaxModules ||
            entry.pathLength > DumpWorkspace::kPathPoolSize - workspace.pathPoolUsed)
            continue;
        module = &workspace.modules[workspace.moduleCount];
        *module = ModuleRecord{};
        module->base = entry.start;
        module->end = entry.end;
        module->inode = entry.inode;
        module->device = entry.device;
        module->executable = entry.executable;
        module->pathOffset = static_cast<std::uint32_t>(workspace.pathPoolUsed);
        module->pathLength = static_cast<std::uint32_t>(entry.pathLength);
        // The path is stored without a NUL; pathLength bounds it.
        std::memcpy(workspace.pathPool + workspace.pathPoolUsed, entry.path, entry.pathLength);
        workspace.pathPoolUsed += entry.pathLength;
    }
    finishModule(workspace, memory, module);
    return stack;
}

// Copies memory into the file; a page that cannot be read ends the copy.
MemoryDescriptor writeMemory(DumpFile& out, SelfMemory& memory, DumpWorkspace& workspace,
                             StackRange range) {
    MemoryDescriptor descriptor{range.begin, LocationDescriptor{0, 0}};
    out.align(16);
    descriptor.memory.rva = out.position();
    // Copied in chunks the size of the io buffer. A short read stops the copy, so dataSize is the
    // readable run from range.begin. An empty range gives size 0 at address 0.
    for (std::uintptr_t at = range.begin; at < range.end;) {
        const std::size_t wanted =
            range.end - at < sizeof workspace.io ? range.end - at : sizeof workspace.io;
        const std::size_t got = memory.read(workspace.io, at, wanted);
        out.append(workspace.io, got);
        descriptor.memory.dataSize += static_cast<std::uint32_t>(got);
        at += got;
        if (got < wanted)
            break;
    }
    return descriptor;
}

std::uint32_t writeModuleList(DumpFile& out, DumpWorkspace& workspace) {
    // This first pass writes names and CodeView records so their RVAs are known. The fixed-size
    // records are written afterwards because they must follow the count as one array.
    for (std::size_t i = 0; i < workspace.moduleCount; ++i) {
        ModuleRecord& module = workspace.modules[i];
        module.nameRva =
            writeString(out, workspace.pathPool + module.pathOffset, module.pathLength, workspace);
        module.cvSize = 0;
        if (module.buildIdLength > 0) {
            out.align(4);
            // The record is the 4-byte signature followed by the raw build-id, so cvSize is 4 plus
            // its length.
            module.cvRva = out.append(&kCvSignatureElfBuildId, sizeof kCvSignatureElfBuildId);
            out.append(module.buildId, module.buildIdLength);
            module.cvSize =
                static_cast<std::uint32_t>(sizeof kCvSignatureElfBuildId) + module.buildIdLength;
        }
    }
    out.align(4);
    const auto count = static_cast<std::uint32_t>(workspace.moduleCount);
    const std::uint32_t rva = out.append(&count, sizeof count);
    for (std::size_t i = 0; i < workspace.moduleCount; ++i) {
        const ModuleRecord& source = workspace.modules[i];
        Module module{};
        module.baseOfImage = source.base;
        const std::uint64_t size = source.end - source.base;
        // The size runs from the first mapping to the end of the last, gaps included, clamped to
        // 32 bits.
        module.sizeOfImage = static_cast<std::uint32_t>(size > UINT32_MAX ? UINT32_MAX : size);
        module.moduleNameRva = source.nameRva;
        module.cvRecord = LocationDescriptor{source.cvSize, source.cvSize ? source.cvRva : 0};
        out.append(&module, sizeof module);
    }
    return rva;
}

// A copy of /proc/self/maps; false when it could not be read.
bool writeMapsText(DumpFile& out, DumpWorkspace& workspace, std::uint32_t& rva,
                   std::uint32_t& size) {
    // The file is read again here, unaligned, because the stream is plain text. A read error stops
    // the copy, but the bytes already copied are still reported.
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    rva = out.position();
    size = 0;
    for (;;) {
        const ssize_t n = ::read(fd, workspace.io, sizeof workspace.io);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(workspace.io, static_cast<std::size_t>(n));
        size += static_cast<std::uint32_t>(n);
    }
    ::close(fd);
    return true;
}

bool isFault(int signal) {
    // SIGABRT is left out, since its si_addr holds no faulting address.
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE ||
           signal == SIGTRAP;
}

} // namespace

bool writeMinidump(int fd, const CrashInfo* crash, std::uint32_t timeStamp,
                   DumpWorkspace& workspace) noexcept {
    SelfMemory memory;
    ucontext_t own;
    const ucontext_t* user;
    // Without a crash context, such as a dump asked for outside a signal, getcontext supplies the
    // current thread's own registers.
    if (crash != nullptr && crash->context != nullptr) {
        user = static_cast<const ucontext_t*>(crash->context);
    } else {
        if (::getcontext(&own) != 0)
            return false;
        user = &own;
    }
    const auto threadId = static_cast<std::uint32_t>(
        crash != nullptr && crash->threadId != 0 ? crash->threadId : ::gettid());
    const auto stackPointer = static_cast<std::uintptr_t>(user->uc_mcontext.gregs[REG_RSP]);
    // Walked before anything is written, so the module table and the stack range are ready when
    // their streams are laid out.
    const StackRange stack = scanMemoryMap(workspace, memory, stackPointer);

    DumpFile out(fd);
    Header header{};
    // The zeroed placeholder takes offset 0 so every later RVA is final; the real header replaces
    // it at the end.
    out.append(&header, sizeof header);
    Streams streams;

    streams.add(kSystemInfoStream, writeSystemInfo(out, workspace), sizeof(SystemInfo));

    ContextAmd64 context;
    fillContext(context, *user);
    out.align(16);
    // The context is aligned to 16. The thread record and the exception stream both point at this
    // one copy.
    const LocationDescriptor contextAt{sizeof context, out.append(&context, sizeof context)};
    const MemoryDescriptor stackMemory = writeMemory(out, memory, workspace, stack);

    out.align(4);
    const std::uint32_t threadCount = 1;
    const std::uint32_t threadsAt = out.append(&threadCount, sizeof threadCount);
    Thread thread{};
    thread.threadId = threadId;
    thread.stack = stackMemory;
    thread.threadContext = contextAt;
    out.append(&thread, sizeof thread);
    // The thread list is a count of one and the single Thread record, whose stack descriptor
    // points at the bytes just copied.
    streams.add(kThreadListStream, threadsAt, sizeof threadCount + sizeof thread);

    // The stack again as memory, where debuggers look up what they read.
    const std::uint32_t rangeCount = stackMemory.memory.dataSize > 0 ? 1 : 0;
    // The memory list is empty when no stack bytes were copied.
    const std::uint32_t rangesAt = out.append(&rangeCount, sizeof rangeCount);
    if (rangeCount > 0)
        out.append(&stackMemory, sizeof stackMemory);
    streams.add(kMemoryListStream, rangesAt,
                static_cast<std::uint32_t>(sizeof rangeCount + rangeCount * sizeof stackMemory));

    // A dump made without a crash has no exception stream.
    if (crash != nullptr) {
        // As Linux dumps have it: the signal as the code, its si_code as the
        // flags, and the faulting address for faults the kernel reported.
        ExceptionStream exception{};
        exception.threadId = threadId;
        exception.exceptionRecord.exceptionCode = static_cast<std::uint32_t>(crash->signal);
        if (crash->info != nullptr) {
            exception.exceptionRecord.exceptionFlags =
                static_cast<std::uint32_t>(crash->info->si_code);
            // si_code > 0 marks a signal the kernel raised for a fault; a signal sent by a process
            // (si_code <= 0) gets no address.
            if (isFault(crash->signal) && crash->info->si_code > 0)
                exception.exceptionRecord.exceptionAddress =
                    reinterpret_cast<std::uintptr_t>(crash->info->si_addr);
        }
        exception.threadContext = contextAt;
        streams.add(kExceptionStream, out.append(&exception, sizeof exception), sizeof exception);
    }

    const std::uint32_t modulesAt = writeModuleList(out, workspace);
    streams.add(
        kModuleListStream, modulesAt,
        static_cast<std::uint32_t>(sizeof(std::uint32_t) + workspace.moduleCount * sizeof(Module)));

    // flags1 marks only the process id as valid; the times stay 0.
    const MiscInfo misc{
        sizeof(MiscInfo), kMiscInfoProcessId, static_cast<std::uint32_t>(::getpid()), 0, 0, 0};
    streams.add(kMiscInfoStream, out.append(&misc, sizeof misc), sizeof misc);

    std::uint32_t mapsAt, mapsSize;
    // The stream is left out of the directory when /proc/self/maps cannot be opened.
    if (writeMapsText(out, workspace, mapsAt, mapsSize))
        streams.add(kLinuxMapsStream, mapsAt, mapsSize);

    out.align(4);
    header.signature = kSignature;
    header.version = kVersion;
    header.numberOfStreams = streams.count;
    // The directory comes last, and its position goes into the header.
    header.streamDirectoryRva = out.append(streams.entries, streams.count * sizeof(Directory));
    header.timeDateStamp = timeStamp;
    // ok() also covers this final write, so any failed write along the way makes the dump report
    // false.
    out.writeAt(0, &header, sizeof header);
    return out.ok();
}

#endif

} // namespace qo::platform::forensic::detail
