// Hooks of the test component (fake_component.cpp), looked up with dlsym by
// the adapter tests.
#pragma once

#define FAKE_COMPONENT_EXPORT __attribute__((visibility("default")))

extern "C" {
// Every member call so far, one line each: "Member(arg|arg|...)". Strings
// appear as UTF-8 ("<null>" for a null string), the PEM title as "V:<text>".
using FakeComponentCallsFn = const char* (*)();
// Clears the call log and the failure settings.
using FakeComponentResetFn = void (*)();
// Makes the named member return E_FAIL ("" for none).
using FakeComponentFailMemberFn = void (*)(const char* member);
// Makes every string result null.
using FakeComponentNullTextsFn = void (*)(int on);
using FakeComponentCountFn = int (*)();
}
