// A client that ends with a session still open on a driver whose state lives in static
// objects (the test driver): the library must close the session while the driver is still
// whole. Run as a test, it passes when the process exits cleanly (under AddressSanitizer:
// with nothing reported). The library is loaded after its configuration is written, as a
// client that binds it by name would.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <vorn.h>

int main() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-exit-XXXXXX").string();
    const std::filesystem::path folder = ::mkdtemp(pattern.data());
    const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion";
    std::ofstream(folder / "HKEY_LOCAL_MACHINE.reg")
        << "Windows Registry Editor Version 5.00\n\n"
        << key << "]\n\"BaseDir\"=\"" VORN_LIB_DIR "\"\n\n"
        << key << "\\Params]\n\"testdrv\"=\"LU Name Unused Num1 Num2 P1\"\n\n"
        << key << "\\INTF0]\n\"Interface\"=\"testdrv\"\n\"LU\"=\"7\"\n\"Name\"=\"tst\"\n";
    ::setenv("VORN_REGISTRY", folder.c_str(), 1);
    ::setenv("VORN_EVENTLOG_FILE", (folder / "events.log").c_str(), 1);

    void* library = ::dlopen(VORN32_SO, RTLD_NOW);
    std::filesystem::remove_all(folder);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 1;
    }
    auto open = reinterpret_cast<decltype(&iopen)>(::dlsym(library, "iopen"));
    auto write = reinterpret_cast<decltype(&iwrite)>(::dlsym(library, "iwrite"));
    const INST device = open("tst,5");
    const INST interface = open("tst");
    unsigned long count = 0;
    if (device == 0 || interface == 0 || write(device, "x", 1, 1, &count) != 0) {
        std::fprintf(stderr, "sessions on the test driver did not open\n");
        return 1;
    }
    return 0;  // both sessions are left open
}
