// A static object that is never destroyed, for state that must outlive the
// clean-up at process exit (OpenSSL, PKCS#11 modules and X11 may already be
// torn down when static destructors run, and using them then crashes).
// Unlike `*new T`, the object lives in the library's own static storage: a
// library copy that is unloaded takes it along instead of leaving it on the
// heap, once per copy.
#pragma once

#include <new>
#include <utility>

namespace qo::platform {

template <typename T> class NoDestructor {
public:
    template <typename... Args> explicit NoDestructor(Args&&... args) {
        new (storage_) T(std::forward<Args>(args)...);
    }
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;

    T& operator*() { return *get(); }
    T* operator->() { return get(); }
    T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

} // namespace qo::platform
