#include "ioservers/connection_name.h"

namespace ioservers {

HRESULT compose_connection_name(std::string_view bus, int board, int primary, int secondary,
                                std::string* text) {
    if (board == -1) {
        *text = "Must set Board Number and Primary Address before connecting without a name.";
        return hresult(0x80040500);
    }
    *text = std::string(bus) + std::to_string(board);
    if (primary != -1) {
        *text += "::" + std::to_string(primary);
        if (secondary != -1) *text += "::" + std::to_string(secondary);
    }
    return S_OK;
}

}  // namespace ioservers
