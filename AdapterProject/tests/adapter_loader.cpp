/*
 * Test helpers that load the adapter library as the gateway does and drive the recording
 * component. AdapterCopy copies the built library to a file in its own folder before dlopen, since
 * a distinct path gets a separate loaded image rather than one already loaded. It resolves the two
 * exports at construction, then unloads and deletes its folder at destruction. FakeComponent is
 * loaded once per program and looks up each control function by name on every call.
 */
#include "adapter_loader.h"

#include <dlfcn.h>
#include <filesystem>
#include <stdexcept>

#include "fake_component.h"
#include "kelvane_test/isolated_environment.h"
#include "platform/com.h"

namespace adapter_test {

namespace {

// A missing export throws with its name, so the caller never stores a null function pointer.
template <class Fn> Fn bind(void* handle, const char* name) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr)
        throw std::runtime_error(std::string("missing export ") + name);
    return reinterpret_cast<Fn>(symbol);
}

} // namespace

JsonMap* buildMap(const Entries& entries) {
    JsonMap* map = createJsonMap();
    if (map == nullptr)
        throw std::runtime_error("createJsonMap failed");
    for (const auto& [key, value] : entries)
        setJsonMapValue(map, key.c_str(), value.c_str());
    return map;
}

AdapterCopy::AdapterCopy() {
    folder_ = kelvane_test::makeTempFolder("adapter_copy");
    path_ = folder_ + "/MZTQoCAPIATLNQDAdapter.so";
    // With default options copy_file throws when the target file already exists.
    std::filesystem::copy_file(ADAPTER_LIBRARY, path_);
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr)
        throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
    callMethod_ = bind<CallMethodFn>(handle_, "callMethod");
    callJsonMapMethod_ = bind<CallJsonMapMethodFn>(handle_, "callJsonMapMethod");
}

AdapterCopy::~AdapterCopy() {
    // The copy is closed before its folder is removed. Removal errors go into an ignored
    // error_code, so the destructor does not throw from here.
    unload();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void AdapterCopy::unload() {
    if (handle_ != nullptr)
        dlclose(handle_);
    // Resetting the handle means a second unload, such as the destructor's after an explicit one,
    // skips dlclose.
    handle_ = nullptr;
    callMethod_ = nullptr;
    callJsonMapMethod_ = nullptr;
}

const char* AdapterCopy::callRaw(const JsonMap* map, const char* function) {
    return callJsonMapMethod_(map, function);
}

std::string AdapterCopy::call(const std::string& function, const Entries& entries) {
    JsonMap* map = buildMap(entries);
    // The answer is copied into a string before the map is freed.
    std::string answer = callRaw(map, function.c_str());
    freeJsonMap(map);
    return answer;
}

std::string AdapterCopy::callIndex(int index, const std::string& function, const Entries& entries) {
    Entries withIndex = entries;
    // The index goes after the given entries: callIndex(5, ...) adds the pair
    // ("KelvaneFunctionIndex", "5").
    withIndex.emplace_back("KelvaneFunctionIndex", std::to_string(index));
    return call(function, withIndex);
}

const char* AdapterCopy::callTextRaw(const char* json) {
    return callMethod_(json);
}

std::string AdapterCopy::callText(const char* json) {
    return callTextRaw(json);
}

FakeComponent::FakeComponent() {
    handle_ = dlopen(FAKE_COMPONENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr)
        throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
}

FakeComponent& FakeComponent::instance() {
    // The function-local static loads the component on first use only, and its initialisation runs
    // once even with several threads.
    static FakeComponent component;
    return component;
}

void FakeComponent::registerServer() {
    if (qo::platform::failed(qo::platform::comRegisterServer(FAKE_COMPONENT_LIBRARY)))
        throw std::runtime_error("registering the test component failed");
}

void FakeComponent::unregisterServer() {
    if (qo::platform::failed(qo::platform::comUnregisterServer(FAKE_COMPONENT_LIBRARY)))
        throw std::runtime_error("unregistering the test component failed");
}

std::string FakeComponent::calls() const {
    return bind<FakeComponentCallsFn>(handle_, "fakeComponentCalls")();
}

void FakeComponent::reset() {
    bind<FakeComponentResetFn>(handle_, "fakeComponentReset")();
}

void FakeComponent::failMember(const std::string& member) {
    bind<FakeComponentFailMemberFn>(handle_, "fakeComponentFailMember")(member.c_str());
}

void FakeComponent::nullTexts(bool on) {
    bind<FakeComponentNullTextsFn>(handle_, "fakeComponentNullTexts")(on ? 1 : 0);
}

int FakeComponent::created() const {
    return bind<FakeComponentCountFn>(handle_, "fakeComponentObjectsCreated")();
}

int FakeComponent::alive() const {
    return bind<FakeComponentCountFn>(handle_, "fakeComponentObjectsAlive")();
}

std::string realComponentPath() {
#ifdef REAL_COMPONENT_LIBRARY
    return REAL_COMPONENT_LIBRARY;
#else
    return {};
#endif
}

} // namespace adapter_test
