/*
 * Puts simulated instruments on the bus and lets one of them probe another. The factory copies the
 * options, resolves probe-on through a process-wide directory, builds the model and then enters it
 * under its device name. That order is why a probed device has to be made before the one that
 * probes it. From then on SimDevice hands each bus call to its model, passing the current
 * simulation time where the model's answer depends on it.
 */
#include "sim_device.h"

#include <sim/instrument.h>

#include <mutex>
#include <stdexcept>

namespace gpib {
namespace {

// Models by device name, so a meter can find the board its probe touches.
class ModelDirectory {
public:
    void add(const std::string& name, const std::shared_ptr<sim::Instrument>& model) {
        std::lock_guard lock(mutex_);
        // A later device of the same name takes over the entry; meters already made keep the model
        // they found.
        models_[name] = model;
    }
    std::shared_ptr<sim::Instrument> find(const std::string& name) {
        std::lock_guard lock(mutex_);
        auto it = models_.find(name);
        // An entry whose model has been destroyed gives null, just like a name that was never
        // added.
        return it == models_.end() ? nullptr : it->second.lock();
    }

private:
    // Its own mutex, because replace_bus builds devices without holding bus_lock().
    std::mutex mutex_;
    // Weak, so that the directory does not keep the models of a replaced bus alive.
    std::map<std::string, std::weak_ptr<sim::Instrument>> models_;
};

ModelDirectory& directory() {
    static ModelDirectory directory;
    return directory;
}

class SimDevice final : public Device {
public:
    SimDevice(std::shared_ptr<sim::Instrument> model, std::shared_ptr<sim::Instrument> probed)
        : model_(std::move(model)), probed_(std::move(probed)) {}

    std::string receive(std::string_view message) override {
        return model_->receive(message, sim::Clock::now(), true);
    }
    std::chrono::milliseconds reply_delay() override { return model_->faults().reply_delay; }
    std::uint8_t serial_poll() override { return model_->serial_poll(sim::Clock::now()); }
    bool requests_service() override { return model_->requesting_service(sim::Clock::now()); }
    std::optional<std::string> control(std::string_view command) override {
        return model_->control(command, sim::Clock::now());
    }

private:
    std::shared_ptr<sim::Instrument> model_;
    std::shared_ptr<sim::Instrument> probed_;  // keeps a meter's board alive
};

}  // namespace

std::unique_ptr<Device> make_sim_device(const DeviceSettings& settings, DeviceHost&) {
    sim::Options options;
    std::shared_ptr<sim::Instrument> probed;
    for (const auto& [key, value] : settings.options) {
        if (key != "probe-on") {
            options.values[key] = value;
            continue;
        }
        probed = directory().find(value);
        if (!probed)
            throw ConfigError("device \"" + settings.name + "\": no simulated board \"" + value +
                              "\" declared before it");
        // A plain pointer without ownership; the shared probed goes into the SimDevice below so
        // that the target outlives this call.
        options.probe_target = probed.get();
    }
    std::shared_ptr<sim::Instrument> model;
    try {
        model = sim::make_instrument(settings.kind, options);
    } catch (const std::invalid_argument& e) {
        throw ConfigError(e.what());
    }
    // Must come before the return, which moves model away.
    directory().add(settings.name, model);
    return std::make_unique<SimDevice>(std::move(model), std::move(probed));
}

}  // namespace gpib
