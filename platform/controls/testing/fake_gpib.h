// An in-process GPIB bus behind the NI-488.2 binding, for tests: boards that exist, devices
// that answer each message through a responder, and a record of what was written.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "controls/kdx_control.h"
#include "gpib_client.h"

namespace vb::testing {

class FakeGpibBus {
public:
    // The reply to one written message; an empty reply means the device stays silent.
    using Responder = std::function<QByteArray(const QByteArray& message)>;

    // Becomes the bus the binding reaches; one at a time. A call made after it has gone finds
    // no board.
    FakeGpibBus();
    ~FakeGpibBus();

    std::shared_ptr<const GpibApi> api() const;

    void add_board(int board) { boards_.push_back(board); }
    void add_device(int board, int pad, Responder responder) {
        devices_[{board, pad}] = std::move(responder);
    }

    struct Write {
        int board, pad;
        QByteArray data;
    };
    std::vector<Write> writes;
    std::vector<int> timeouts_set;  // time-out codes, from ibdev and ibtmo
    int opened = 0;                 // device sessions made
    int reads = 0;

    // Entry points (called through the binding).
    int dev(int board, int pad, int sad, int tmo);
    int wrt(int ud, const void* buf, long count);
    int rd(int ud, void* buf, long count);
    int onl(int ud, int online);
    int tmo(int ud, int code);

    // Static: a call a closed window left running reads them after its bus has gone.
    static inline int ibsta = 0, iberr = 0, ibcnt = 0;
    static inline long ibcntl = 0;

private:
    bool has_board(int board) const;
    struct Session {
        int board, pad;
        QByteArray pending;  // reply waiting to be read
    };
    std::vector<int> boards_;
    std::map<std::pair<int, int>, Responder> devices_;
    std::map<int, Session> sessions_;
    int next_ud_ = 1;
    std::shared_ptr<GpibApi> api_;
};

// Points the binding at the real GPIB library `library` (an absolute path) over the bus that
// `config` describes, written into `folder`; the library reads it on its first call.
// Returns false when the file cannot be written.
bool UseGpibLibrary(const QString& folder, const QByteArray& config, const char* library);

}  // namespace vb::testing
