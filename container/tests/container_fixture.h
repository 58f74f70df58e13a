// The real container window over a registry of its own, recording boxes and help, and the
// real GPIB library with a hosted generic instrument at GPIB0::22.
#pragma once

#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

#include "frm_scpi_command.h"
#include "recording_ui.h"
#include "temp_registry.h"

namespace kdxcont::testing {

class ContainerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new window, loaded and shown as the program starts it.
    void start();
    // Clicks a menu bar item, or an item of the menu it opens.
    void click_menu(QAction* bar_item, QAction* menu_item = nullptr);
    // The store's value, "" when missing.
    QString stored(const char* key) const;
    void store(const char* key, const QString& value) const;

    std::unique_ptr<vb::testing::TempRegistry> registry_;
    vb::testing::RecordingUi ui_;
    vb::testing::RecordingHelp help_;
    QTemporaryDir files_;
    std::unique_ptr<frmScpiCommand> w_;
    std::unique_ptr<QSignalSpy> unloaded_;
};

}  // namespace kdxcont::testing
