// Included once by each program that hosts the browser engine.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
// The browser engine (a system library we cannot rebuild) frees some of its
// own objects with a sized delete of another type when a page goes; the
// sanitizer build keeps every other check.
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}
// Its process-wide state (and what it holds of udev and fontconfig) lives
// until the process ends and is never freed, by design.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6WebEngineCore.so\nleak:libudev.so\nleak:libfontconfig.so\n";
}
#endif
