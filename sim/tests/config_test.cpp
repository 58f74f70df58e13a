/*
 * Checks how configuration text becomes instruments, transports and a control path, and which
 * texts parse_config refuses by throwing ConfigError. The last test takes a real file the whole
 * way: it parses the text, copies each instrument's options into sim::Options and constructs the
 * model, so an option that parses but that a model rejects is caught there.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sim/instrument.h"

using namespace instsim;

TEST(Config, ReadsInstrumentsTransportsAndControl) {
    const auto config = parse_config(
        "# the bench\n"
        "instrument chamber chamber address=7 idn=\"ACME,OVEN 1,0,1.0\"\r\n"
        "instrument board sbc\n"
        "instrument dvm meter board=board probe=3   # probe on channel 3\n"
        "\n"
        "tcp 127.0.1.1:0 chamber\n"
        "pty rs485 chamber board\n"
        "control ctl.sock\n");
    ASSERT_EQ(config.instruments.size(), 3u);
    EXPECT_EQ(config.instruments[0].options.at("idn"), "ACME,OVEN 1,0,1.0");
    EXPECT_EQ(config.instruments[0].options.at("address"), "7");
    EXPECT_EQ(config.instruments[2].probe_board, "board");
    // board= moves to probe_board and must not remain among the options as well.
    EXPECT_EQ(config.instruments[2].options.count("board"), 0u);
    ASSERT_EQ(config.transports.size(), 2u);
    EXPECT_EQ(config.transports[0].kind, TransportSpec::Kind::tcp);
    // Port 0 asks the system for any free port, so the parser has to let it through.
    EXPECT_EQ(config.transports[0].port, 0);
    EXPECT_EQ(config.transports[0].address, "127.0.1.1");
    EXPECT_EQ(config.transports[1].link, "rs485");
    EXPECT_EQ(config.transports[1].instruments, (std::vector<std::string>{"chamber", "board"}));
    EXPECT_EQ(config.control, "ctl.sock");
}

TEST(Config, RefusesWhatItDoesNotUnderstand) {
    const char* bad[] = {
        "oven 1\n",
        "instrument x\n",
        "instrument a/b generic\n",
        "instrument x generic\ninstrument x generic\n",
        "instrument x generic colour\n",
        "instrument x generic idn=\"open\n",
        "tcp 5000 nobody\n",
        "instrument x generic\ntcp 70000 x\n",
        "instrument x generic\ntcp -1 x\n",
        "instrument x generic\ntcp 50a x\n",
        "instrument x generic\ntcp 0.0.0.0:5000 x\n",
        "instrument x generic\ntcp 192.168.1.1:5000 x\n",
        "instrument x generic\ntcp 127.0.0.1: x\n",
        "instrument x generic\npty ../escape x\n",
        "instrument x generic\npty .. x\n",
        "instrument x generic\npty a/b x\n",
        "control /etc/passwd\n",
        "instrument m meter board=nowhere\n",
    };
    for (const char* text : bad) EXPECT_THROW(parse_config(text), ConfigError) << text;
}

// The example set-up that tools/run starts must stay valid.
TEST(Config, TheExampleSetUpParsesAndItsInstrumentsStart) {
    std::ifstream in(EXAMPLE_CONFIG);
    // Stops here if the file cannot be opened; otherwise empty text would be parsed and a later
    // check would fail for a misleading reason.
    ASSERT_TRUE(in) << EXAMPLE_CONFIG;
    std::stringstream text;
    text << in.rdbuf();
    const auto config = parse_config(text.str());
    for (const auto& spec : config.instruments) {
        sim::Options options;
        for (const auto& [key, value] : spec.options) options.values[key] = value;
        EXPECT_NO_THROW(sim::make_instrument(spec.kind, options)) << spec.name;
    }
    bool chamber_on_5000 = false;
    for (const auto& t : config.transports)
        chamber_on_5000 = chamber_on_5000 || (t.kind == TransportSpec::Kind::tcp && t.port == 5000);
    EXPECT_TRUE(chamber_on_5000);
}
