// A server class as the member tests take it (an object of the ProgID, unconnected or connected
// to a device, or its initialize object), and a fresh one of it for each member called.
#pragma once

#include <functional>

#include "com/com.h"
#include "ioservers/object_model.h"

namespace ioservers::testing {

struct MemberClass {
    const char* name;
    const char16_t* prog_id;
    const com::DispatchTable& table;
    bool initialize;     // the object's initialize object, by its table
    const char16_t* at;  // the device it is connected to, or null
};

class FreshObjects {
public:
    // Makes the class's object anew at each call, or null when it cannot be had.
    std::function<IDispatch*()> fresh(const MemberClass& c) {
        return [this, &c]() -> IDispatch* {
            object_.reset();
            init_.reset();
            CLSID clsid{};
            if (FAILED(CLSIDFromProgID(c.prog_id, &clsid)) ||
                FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IIO,
                                        object_.put_void())))
                return nullptr;
            // A read that finds nothing ends at once.
            if (c.at && (FAILED(object_->Connect(com::Variant::text(c.at))) ||
                         FAILED(object_->put_Timeout(1))))
                return nullptr;
            if (!c.initialize) return object_.get();
            if (FAILED(object_->get_Initialize(init_.put()))) return nullptr;
            return init_.get();
        };
    }
    // The client lets go of the object itself (its initialize object may stay).
    void release_object() { object_.reset(); }

private:
    com::ComPtr<IIO> object_;
    com::ComPtr<IInitialize> init_;
};

}  // namespace ioservers::testing
