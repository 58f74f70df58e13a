// comreg [-u] MODULE: registers (or with -u unregisters) an in-process server by calling its
// DllRegisterServer (DllUnregisterServer). The module is loaded by its resolved absolute
// path; the entry point's HRESULT is printed; the exit status is 0 only on success.
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "com/literal.h"
#include "com/types.h"

int main(int argc, char** argv) {
    const bool unregister = argc == 3 && std::strcmp(argv[1], "-u") == 0;
    if (argc != 2 + (unregister ? 1 : 0)) {
        std::fprintf(stderr, "usage: comreg [-u] MODULE\n");
        return 2;
    }
    const char* given = argv[argc - 1];
    std::unique_ptr<char, decltype(&free)> path(realpath(given, nullptr), &free);
    if (!path) {
        std::fprintf(stderr, "comreg: cannot find %s\n", given);
        return 1;
    }
    void* module = dlopen(path.get(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "comreg: cannot load %s: %s\n", path.get(), dlerror());
        return 1;
    }
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto* call = reinterpret_cast<HRESULT (*)()>(dlsym(module, entry));
    if (!call) {
        std::fprintf(stderr, "comreg: %s has no %s\n", path.get(), entry);
        return 1;
    }
    const HRESULT hr = call();
    std::printf("%s in %s: %s\n", entry, path.get(), com::hresult_text(hr).c_str());
    return SUCCEEDED(hr) ? 0 : 1;
}
