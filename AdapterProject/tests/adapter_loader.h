// Loads copies of the built adapter library the way the gateway does, and
// drives the recording test component.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kelvane/json_map.h"

namespace adapter_test {

using Entries = std::vector<std::pair<std::string, std::string>>;

// A new map holding `entries` (freed by the caller with freeJsonMap).
JsonMap* buildMap(const Entries& entries);

// A private copy of the adapter: the library file copied to a folder of its
// own and loaded with dlopen(RTLD_NOW | RTLD_LOCAL), as each session does.
class AdapterCopy {
public:
    AdapterCopy();
    ~AdapterCopy();
    AdapterCopy(const AdapterCopy&) = delete;
    AdapterCopy& operator=(const AdapterCopy&) = delete;

    // callJsonMapMethod with a map of `entries`; the answer copied.
    std::string call(const std::string& function, const Entries& entries = {});
    // The same by position ("KelvaneFunctionIndex").
    std::string callIndex(int index, const std::string& function, const Entries& entries = {});
    // The pointer exactly as the export returns it.
    const char* callRaw(const JsonMap* map, const char* function);
    // callMethod with JSON text; the answer copied.
    std::string callText(const char* json);
    const char* callTextRaw(const char* json);

    // Unloads the copy now (the destructor does it otherwise).
    void unload();
    bool loaded() const { return handle_ != nullptr; }

private:
    using CallMethodFn = const char* (*)(const char*);
    using CallJsonMapMethodFn = const char* (*)(const JsonMap*, const char*);

    std::string folder_;
    std::string path_;
    void* handle_ = nullptr;
    CallMethodFn callMethod_ = nullptr;
    CallJsonMapMethodFn callJsonMapMethod_ = nullptr;
};

// The recording component (fake_component/), loaded once per test program.
class FakeComponent {
public:
    static FakeComponent& instance();

    void registerServer();
    void unregisterServer();

    // The call log since the last reset, one "Member(arg|...)" per line.
    std::string calls() const;
    void reset();
    void failMember(const std::string& member);
    void nullTexts(bool on);
    int created() const;
    int alive() const;

private:
    FakeComponent();
    void* handle_ = nullptr;
};

// Path of the real component library, or "" when this tree does not build it.
std::string realComponentPath();

} // namespace adapter_test
