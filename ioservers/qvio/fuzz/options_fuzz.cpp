// Any connection name through the RS-232 option parser: the name the library sees is the
// upper-cased text before the first "::", and every setting stays in its list.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "com/object.h"
#include "serial_options.h"

COM_MODULE()

namespace {

bool in(LONG value, std::initializer_list<LONG> allowed) {
    for (LONG a : allowed)
        if (value == a) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    qvio::VornData record;
    const std::string library_name = qvio::ParseSerialOptions(name, record);
    if (library_name.size() > name.size() || library_name.find("::") != std::string::npos)
        std::abort();
    if (record.BaudRate < 1 || !in(record.Parity, {1, 2, 3}) ||
        !in(record.CharacterSize, {5, 6, 7, 8}) || !in(record.StopBits, {1, 3}) ||
        !in(record.HandShake, {1, 2, 3, 4}) || !in(record.Duplex, {1, 2}))
        std::abort();
    return 0;
}
