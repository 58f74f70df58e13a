// The window against the project's simulated chamber controller, hosted in the test.
#include <mutex>

#include "pty_pair.h"
#include "sim/instrument.h"
#include "terminal_fixture.h"

namespace morvane::testing {
namespace {

// Without rs485 the option is left out altogether rather than set to "no".
std::unique_ptr<sim::Instrument> chamber(const char* address, bool rs485) {
    sim::Options options;
    options.values["address"] = address;
    if (rs485) options.values["rs485"] = "yes";
    return sim::make_instrument("chamber", options);
}

using Chamber = TerminalTest;

// Gives the two units different temperatures and reads both back, so a setting that reached the
// wrong unit would show.
TEST_F(Chamber, TwoUnitsOnOneRs485Line) {
    // Every line reaches both units; only the one addressed answers.
    auto unit1 = chamber("1", true);
    auto unit7 = chamber("7", true);
    vb::testing::PtyPair line(1);
    line.serve([&](const QByteArray& frame) {
        std::string out;
        // The replies are joined, so if both units answered a setting, the box would show "OKOK"
        // instead of "OK".
        for (auto* unit : {unit1.get(), unit7.get()})
            out += unit->receive(frame.toStdString(), sim::Clock::now());
        return QByteArray::fromStdString(out);
    });
    click(w_->cmdConnect[kRs485]);
    // Chooses the address before typing and waits for the exact reply, so each exchange is over
    // before the next begins. "07" in the box reaches the unit made with address "7".
    auto exchange = [&](const char* address, const char* command, const char* reply) {
        choose(w_->cboAddress485, QString::fromLatin1(address));
        type(w_->cboOut[kRs485], QString::fromLatin1(command));
        click(w_->cmdSend[kRs485]);
        EXPECT_TRUE(wait_for([&] {
            return w_->txtIn[kRs485]->Text() == QString::fromLatin1(reply);
        })) << command
            << " gave " << w_->txtIn[kRs485]->Text().toStdString();
    };
    exchange("07", "= TEMP 25.5", "OK");
    exchange("01", "= TEMP 18", "OK");
    exchange("07", "? TEMP", "25.5");
    exchange("01", "? TEMP", "18");
    exchange("01", "*IDN?", "QUENVARDT SIM,CHAMBER CONTROLLER,000001,1.00");
    EXPECT_TRUE(ui_.boxes.empty());
}

TEST_F(Chamber, SplitSendOnTcpIp2) {
    // Declared before the peer whose responder uses it, so it is destroyed after the peer.
    auto unit = chamber("1", false);
    TcpPeer peer;
    peer.responder = [&](const QByteArray& command) {
        return QByteArray::fromStdString(unit->receive(command.toStdString(), sim::Clock::now()));
    };
    connect_tcp(kTcpIp2, peer);
    type(w_->cboOut[kTcpIp2], QStringLiteral("= HUM 40;? HUM;"));
    click(w_->cmdSend[kTcpIp2]);
    EXPECT_EQ(w_->txtIn[kTcpIp2]->Text(), "OK40") << "both replies, joined";
    // The two semicolons cut the text into three parts, the last one empty. Each part goes out
    // with its own carriage return, hence two at the end.
    ASSERT_TRUE(wait_for([&] { return peer.received == "= HUM 40\r? HUM\r\r"; }));
}

}  // namespace
}  // namespace morvane::testing
