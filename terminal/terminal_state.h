// State the terminal's windows share while a list transfer runs.
#pragma once

#include <QString>
#include <cstdint>

namespace morvane {

// ListType of the loaded command list.
inline constexpr int32_t kNoList = -1;
inline constexpr int32_t kChamberSettingsFile = 0;
inline constexpr int32_t kProfileFile = 1;
inline constexpr int32_t kTestListFile = 2;

struct TerminalState {
    bool gbReady = false;         // the running transfer may send its next row
    int16_t gRow = 0;             // grid row of the running transfer; 0 = none
    bool gbGetList = false;       // a Get List transfer runs
    bool gbSendList = false;      // a Send List transfer or test run runs
    bool gbGpibTick = false;      // the GPIB transfer tick ran: a GPIB reply feeds the transfer
    bool gbLoopActive = false;    // the GPIB loop box is checked
    bool gbSearchCancel = false;  // asks the running GPIB address search to stop
    int32_t gListType = kNoList;
    QString gFileTitle;
    QString gFilePath;
    int transfer_port = -1;  // PortIndex of the running transfer: only its replies feed it

    bool transfer_running() const { return gbGetList || gbSendList; }
    bool transfer_runs_on(int port) const { return transfer_running() && transfer_port == port; }
};

}  // namespace morvane
