// The control's own settings panel: the instrument address and time-out, and a command box
// whose Write and Read go through WriteString and ReadString at the address in the panel. A
// failure shows the control's error text in the panel, which stays open. OK keeps the
// address and time-out; Cancel puts back those the control had when the panel opened.
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QSpinBox>
#include <algorithm>
#include <functional>

#include "controls/kdx_control.h"
#include "controls/vb_error.h"

namespace vb {

namespace {

constexpr int kMaxTimeoutMs = 1000000;

class KdxPanel : public QDialog {
public:
    explicit KdxPanel(KDXControl& control);
    void apply();  // the address and time-out boxes to the control

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    template <class T>
    T* add(T* widget, const char* name) {
        widget->setObjectName(QString::fromLatin1(name));
        return widget;
    }
    void attempt(const std::function<void()>& io);
    void write_command() {
        attempt([this] { control_.WriteString(command_->text()); });
    }

    KDXControl& control_;
    QLineEdit* address_;
    QSpinBox* timeout_;
    QLineEdit* command_;
    QPlainTextEdit* reply_;
    QLabel* error_;
    bool busy_ = false;
};

KdxPanel::KdxPanel(KDXControl& control)
    : control_(control),
      address_(add(new QLineEdit(control.IOAddress(), this), "address")),
      timeout_(add(new QSpinBox(this), "timeout")),
      command_(add(new QLineEdit(this), "command")),
      reply_(add(new QPlainTextEdit(this), "reply")),
      error_(add(new QLabel(this), "error")) {
    setWindowTitle(QStringLiteral("GPIB Instrument"));
    setMinimumWidth(380);
    timeout_->setRange(0, kMaxTimeoutMs);
    timeout_->setValue(static_cast<int>(std::clamp<long>(control.Timeout(), 0, kMaxTimeoutMs)));
    command_->installEventFilter(this);
    reply_->setReadOnly(true);
    reply_->setMaximumHeight(reply_->fontMetrics().lineSpacing() * 4);
    error_->setWordWrap(true);
    error_->setStyleSheet(QStringLiteral("color: #b00000"));

    auto* write = add(new QPushButton(QStringLiteral("Write"), this), "write");
    auto* read = add(new QPushButton(QStringLiteral("Read"), this), "read");
    write->setAutoDefault(false);
    read->setAutoDefault(false);
    auto* command_row = new QHBoxLayout;
    command_row->addWidget(command_, 1);
    command_row->addWidget(write);
    command_row->addWidget(read);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);

    auto* form = new QFormLayout(this);
    form->addRow(QStringLiteral("I/O address"), address_);
    form->addRow(QStringLiteral("Timeout, ms"), timeout_);
    form->addRow(QStringLiteral("Command"), command_row);
    form->addRow(QStringLiteral("Reply"), reply_);
    form->addRow(error_);
    form->addRow(buttons);

    connect(write, &QPushButton::clicked, this, [this] { write_command(); });
    connect(read, &QPushButton::clicked, this, [this] {
        attempt([this] {
            QString reply;
            control_.ReadString(reply);
            reply_->setPlainText(reply);
        });
    });
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void KdxPanel::apply() {
    control_.setIOAddress(address_->text());
    control_.setTimeout(timeout_->value());
}

// The control pumps events while the bus answers: a second click meanwhile does nothing,
// and Cancel or the close box still close the panel.
void KdxPanel::attempt(const std::function<void()>& io) {
    if (busy_) return;
    const QScopedValueRollback<bool> busy(busy_, true);
    try {
        apply();
        io();
        error_->clear();
    } catch (const VbError& e) {
        error_->setText(e.description());
    } catch (const std::exception& e) {
        error_->setText(QString::fromLocal8Bit(e.what()));
    }
}

// Enter in the command box writes the command instead of closing the panel.
bool KdxPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == command_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            write_command();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace

void KDXControl::run_default_panel() {
    const QString address = io_address_;
    const long timeout = timeout_ms_;
    KdxPanel panel(*this);
    if (panel.exec() == QDialog::Accepted) {
        panel.apply();
    } else {
        setIOAddress(address);
        setTimeout(timeout);
    }
}

}  // namespace vb
