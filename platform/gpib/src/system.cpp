#include "system.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>
#include <system_error>

#include "gpib32.h"

namespace gpib {
namespace {

constexpr const char* kConfigVariable = "VORN_GPIB_CONFIG";

std::shared_ptr<BusState> build(const BusConfig& config) {
    auto bus = std::make_shared<BusState>();
    for (const auto& board : config.boards)
        bus->boards[static_cast<std::size_t>(board.index)] =
            std::make_unique<Board>(board, config.devices);
    return bus;
}

BusConfig config_from(const char* path) {
    if (!path) path = secure_getenv(kConfigVariable);
    if (!path || !*path) return default_config();
    return load_config_file(path);
}

// A message may quote a garbage file: its control characters go out as \xNN, so no byte of
// the file reaches a terminal or a caller's text raw.
std::string printable(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7f) {
            out += ch;
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
        out += escaped;
    }
    return out;
}

std::shared_ptr<BusState>& installed() {
    static std::shared_ptr<BusState> bus;
    return bus;
}

}  // namespace

int BusState::add_unit(const DeviceUnit& unit) {
    while (units.count(next_descriptor)) {
        next_descriptor = next_descriptor == INT_MAX ? kFirstDeviceDescriptor : next_descriptor + 1;
    }
    const int descriptor = next_descriptor;
    next_descriptor = next_descriptor == INT_MAX ? kFirstDeviceDescriptor : next_descriptor + 1;
    units.emplace(descriptor, std::make_shared<DeviceUnit>(unit));
    return descriptor;
}

BusState::~BusState() {
    if (transfers.empty()) return;  // (also a bus that failed to build under the lock)
    {
        std::lock_guard lock(bus_lock());
        for (auto& board : boards)
            if (board) board->retired = true;
        for (auto& [descriptor, transfer] : transfers) transfer->cancelled = true;
        bus_changed().notify_all();
    }
    for (auto& [descriptor, transfer] : transfers)
        if (transfer->worker.joinable()) transfer->worker.join();
}

std::shared_ptr<AsyncTransfer> BusState::transfer_of(int descriptor) const {
    const auto found = transfers.find(descriptor);
    return found == transfers.end() ? nullptr : found->second;
}

Outcome BusState::collect(int descriptor) {
    const auto found = transfers.find(descriptor);
    const std::shared_ptr<AsyncTransfer> transfer = found->second;
    // Done: its thread has let go of the lock for good, so joining here cannot wait on us.
    transfer->worker.join();
    transfers.erase(found);
    return transfer->outcome;
}

Board* BusState::find_board(int index) const {
    if (index < 0 || index >= kBoardCount) return nullptr;
    return boards[static_cast<std::size_t>(index)].get();
}

std::shared_ptr<BusState> current_bus() {
    auto& bus = installed();
    if (!bus) {
        try {
            bus = build(config_from(nullptr));
        } catch (const std::system_error& error) {
            // Out of a resource (descriptors, memory, threads): this call fails with the system
            // error and the next one tries again.
            std::fprintf(stderr, "gpib: %s\n", printable(error.what()).c_str());
            throw Failure{EDVR, 0, error.code().value()};
        } catch (const std::bad_alloc&) {
            throw Failure{EDVR, 0, ENOMEM};
        } catch (const std::exception& error) {
            // A broken configuration leaves no boards, so every call reports it.
            std::fprintf(stderr, "gpib: %s\n", printable(error.what()).c_str());
            bus = std::make_shared<BusState>();
        }
    }
    return bus;
}

std::string replace_bus(const char* path) {
    std::shared_ptr<BusState> fresh;
    try {
        fresh = build(config_from(path));
    } catch (const std::exception& error) {
        return printable(error.what());
    }
    std::lock_guard lock(bus_lock());
    if (auto& old = installed()) {
        for (auto& board : old->boards)
            if (board) board->retired = true;
    }
    // The old bus is released after the lock: its devices may join threads that need it.
    installed().swap(fresh);
    bus_changed().notify_all();
    return {};
}

}  // namespace gpib
