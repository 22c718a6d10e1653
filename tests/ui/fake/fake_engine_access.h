// The tests' way to the fake engine's control block: the library the bridge loaded from this
// program's folder, found again with RTLD_NOLOAD (never a second copy).
#pragma once

#include "fake_engine_control.h"
#include "ui/bridge/engine_bridge.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>

namespace varnholt::test {

inline fake::FakeEngineControl& fakeEngine() {
    ui::EngineBridge::instance().openLibrary();
    const QByteArray path =
        QFile::encodeName(QCoreApplication::applicationDirPath() + "/libvarnholt_core.so");
    void* handle = ::dlopen(path.constData(), RTLD_NOW | RTLD_NOLOAD);
    auto* get = handle ? reinterpret_cast<decltype(&fake_engine_control)>(
                             ::dlsym(handle, "fake_engine_control"))
                       : nullptr;
    if (!get) {
        std::fprintf(stderr, "the library beside this test is not the fake engine: %s\n",
                     path.constData());
        std::abort();
    }
    return *get();
}

// The fake's state, locked for the scope.
class FakeScript {
  public:
    FakeScript() : control_(fakeEngine()), lock_(control_.mutex) {}
    fake::FakeState* operator->() { return &control_.state; }
    fake::FakeState& operator*() { return control_.state; }

  private:
    fake::FakeEngineControl& control_;
    std::lock_guard<std::recursive_mutex> lock_;
};

// Forgets every script, count and copy.
inline void resetFake() {
    FakeScript script;
    *script = fake::FakeState{};
}

}  // namespace varnholt::test
