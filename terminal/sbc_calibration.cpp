// The two-point calibration of one channel against the meter, and the calibration constants
// read, set and saved by hand.
#include <QCoreApplication>
#include <cmath>
#include <limits>

#include "controls/vb_error.h"
#include "controls/vb_runtime.h"
#include "frm_sbc.h"
#include "main_window.h"
#include "module1.h"

namespace morvane {

namespace {

const QString kInvalid = QStringLiteral("Error: data is invalid.");
const QString kWarningTitle = QStringLiteral("Keithly Connection Warning!");
const QString kWarning = QStringLiteral(
    "To calibrate the XBC310 you must be connected to the Kiethly over IEEE. If you are "
    "already connected to the Kiethly over IEEE, Press Yes to continue.  If not, press No to "
    "cancel the calibration.");
constexpr int kChannels = 8;

// A channel the board has: a whole number 0 to 7, blanks around it allowed.
std::optional<int16_t> whole_channel(const QString& text) {
    const QString t = vb::Trim(text);
    if (t.isEmpty() || t.size() > 2) return std::nullopt;
    for (QChar ch : t)
        if (ch < u'0' || ch > u'9') return std::nullopt;
    const int n = t.toInt();
    if (n >= kChannels) return std::nullopt;
    return static_cast<int16_t>(n);
}

// The calibration's channel: the leading number of the box, rounded half to even.
std::optional<int16_t> calibration_channel(const QString& text) {
    const auto n = Module1::LeadingNumber(text);
    if (!n) return std::nullopt;
    const double rounded = std::nearbyint(*n);
    if (!(rounded >= 0 && rounded < kChannels)) return std::nullopt;
    return static_cast<int16_t>(rounded);
}

// A working value stored as a Single: out of its range is Overflow.
float single(double value) {
    if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max())
        vb::RaiseError(vb::kErrOverflow);
    return static_cast<float>(value);
}

float quotient(float dividend, float divisor) {
    if (divisor == 0) vb::RaiseError(vb::kErrDivisionByZero);
    return single(static_cast<double>(dividend) / divisor);
}

// The meter address box as CInt reads a text: no number is a type mismatch.
int16_t meter_address(const QString& text) {
    if (!vb::IsNumeric(text)) vb::RaiseError(vb::kErrTypeMismatch);
    return vb::CInt(vb::Val(text));
}

QString number_text(const std::optional<double>& value) {
    return vb::Format5(value.value_or(0));
}

// What a calibration run has left in one side of the channel.
enum class Held { kUnchanged, kUnity, kNew };

QString held_text(Held held) {
    switch (held) {
    case Held::kUnity: return QStringLiteral("unity constants");
    case Held::kNew: return QStringLiteral("new constants");
    default: return QStringLiteral("unchanged");
    }
}

// The status of a run cancelled or stopped by a fault (`said`): what the board holds now.
QString held_status(const QString& said, int16_t channel_number, Held dac, Held adc) {
    if (dac == Held::kUnchanged && adc == Held::kUnchanged)
        return said + QStringLiteral(" The board is unchanged.");
    const QString channel = QStringLiteral(" Channel %1").arg(channel_number);
    if (dac == adc)
        return said + channel + QStringLiteral(" holds ") + held_text(dac) +
               QStringLiteral(" in DAC and ADC.");
    return said + channel + QStringLiteral(": DAC ") + held_text(dac) + QStringLiteral(", ADC ") +
           held_text(adc) + u'.';
}

}  // namespace

void frmSBC::cmdCal_Click() {
    const auto channel = calibration_channel(txtChannel->Text());
    if (!channel) {
        vb::MsgBox(kInvalid, vb::vbOKOnly, this);
        return;
    }
    if (!OptSbcCommMeth[kLinkIeee]->Value() && Module1::LeadingNumber(txtChannel->Text()) == 0.0 &&
        vb::MsgBox(kWarning, vb::vbYesNo, kWarningTitle, this) == vb::vbNo)
        return;
    TwoPointCalibration();
}

void frmSBC::TwoPointCalibration() {
    CancelCal = false;
    // Calibrate's place as laid out now: its tab may have come up with this click, its layout
    // still to climb one widget per round of posted requests.
    for (QWidget* w = cmdCal; w != this; w = w->parentWidget())
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    cmdCancelCal->setGeometry(cmdCal->geometry());
    cmdCancelCal->show();
    cmdCal->hide();
    vb::SetMousePointer(*this, vb::vbHourglass);
    auto end_run = [this] {
        cmdCancelCal->hide();
        cmdCal->show();
    };
    const int16_t c = *calibration_channel(txtChannel->Text());
    Held dac = Held::kUnchanged, adc = Held::kUnchanged;
    try {
        const QString ch = vb::Str(c);
        for (int r = 1; r <= 7; ++r) MSFlexGrid1->setTextMatrix(r, c + 1, QString());
        auto ask = [this](QString command) { OutputToSbc(command); };
        // A setting the board took counts even when Cancel came while it was written.
        auto set = [this](QString command, Held& side, Held now) {
            OutputToSbc(command);
            side = now;
        };
        const float p1 = 0.5f, p2 = 2.0f;
        float a1 = 0, a2 = 0, m1 = 0, m2 = 0;
        if (!cancelled())
            set(QStringLiteral("DAC ") + ch + u',' + vb::Str(0.5) + ",1.0,0.0", dac, Held::kUnity);
        if (!cancelled()) {
            set(QStringLiteral("ADC ") + ch + ",1.0,0.0", adc, Held::kUnity);
            PauseMS(1500);
        }
        if (!cancelled()) {
            ask(QStringLiteral("ADC? ") + ch);
            PauseMS(500);
        }
        if (!cancelled()) {
            a1 = adc_reading(c);
            m1 = meter_reading(meter_address(cboMeasInstAdrGpib->Text()));
        }
        if (!cancelled()) {
            set(QStringLiteral("DAC ") + ch + u',' + vb::Str(2) + ",1.0,0.0", dac, Held::kUnity);
            PauseMS(500);
        }
        if (!cancelled()) {
            ask(QStringLiteral("ADC? ") + ch);
            PauseMS(500);
        }
        if (!cancelled()) a2 = adc_reading(c);
        if (!cancelled()) m2 = meter_reading(meter_address(cboMeasInstAdrGpib->Text()));
        if (!cancelled()) {
            const float dac_offset = single(static_cast<double>(p1) - m1);
            const float dac_gain = quotient(p2, single(static_cast<double>(dac_offset) + m2));
            const float adc_offset = single(static_cast<double>(m1) - a1);
            const float adc_gain = quotient(m2, single(static_cast<double>(adc_offset) + a2));
            set(QStringLiteral("DAC ") + ch + u',' + vb::Format5(2.0) + u',' +
                    vb::Format5(dac_gain) + u',' + vb::Format5(dac_offset),
                dac, Held::kNew);
            if (!cancelled())
                set(QStringLiteral("ADC ") + ch + u',' + vb::Format5(adc_gain) + u',' +
                        vb::Format5(adc_offset),
                    adc, Held::kNew);
        }
        if (!cancelled()) {
            PauseMS(100);
            ask(QStringLiteral("DAC? ") + ch);
            QString reply;
            InputFromSbc(reply);
            MSFlexGrid1->setCol(c + 1);
            MSFlexGrid1->setRow(1);
            while (reply.contains(u',')) {
                const qsizetype comma = reply.indexOf(u',');
                MSFlexGrid1->setText(number_text(Module1::LeadingNumber(reply.left(comma + 1))));
                MSFlexGrid1->setRow(MSFlexGrid1->Row() + 1);
                reply = reply.mid(comma + 1);
            }
        }
        if (!cancelled()) {
            ask(QStringLiteral("ADC?") + ch);
            QString reply;
            PauseMS(500);
            InputFromSbc(reply);
            if (!cancelled()) {
                for (int field = 0; field < 3; ++field) {
                    const qsizetype comma = reply.indexOf(u',');
                    if (comma >= 0) {
                        MSFlexGrid1->setText(
                            number_text(Module1::LeadingNumber(reply.left(comma))));
                        reply = reply.mid(comma + 1);
                    } else if (!reply.isEmpty()) {
                        MSFlexGrid1->setText(number_text(Module1::LeadingNumber(reply)));
                        reply.clear();
                    } else {
                        MSFlexGrid1->setText(QString());
                    }
                    MSFlexGrid1->setRow(MSFlexGrid1->Row() + 1);
                }
                PauseMS(500);
            }
            if (!cancelled()) {
                const auto meter = Module1::ReadGpibMeter(
                    main_, meter_address(cboMeasInstAdrGpib->Text()), [this] { return Closing(); });
                // An empty final reading leaves its cell empty rather than show a 0 measured.
                MSFlexGrid1->setText(meter.number ? vb::Format5(meter.value) : QString());
            }
        }
    } catch (const SbcClosing&) {
        // The window is closing: no box.
    } catch (const vb::VbError& e) {
        // A read that Cancel cut short is no fault of the board: the cancel speaks for it.
        if (!cancelled()) {
            end_run();
            ShowError(e.number(), e.description());
            // Unity constants left behind by a fault are said as a cancel's are.
            if (!Closing()) {
                // A write failure's own text stays before it; a reply shown there does not.
                const QString shown =
                    e.number() == kErrWriteRefused ? StatusBar1->Panels(2).Text() : QString();
                StatusBar1->Panels(2).setText(
                    (shown.isEmpty() ? shown : shown + u' ') +
                    held_status(QStringLiteral("Calibration stopped."), c, dac, adc));
            }
        }
    }
    end_run();
    if (cancelled() && !Closing())
        StatusBar1->Panels(2).setText(
            held_status(QStringLiteral("Calibration cancelled."), c, dac, adc));
    vb::SetMousePointer(*this, vb::vbDefault);
}

float frmSBC::adc_reading(int16_t channel) {
    QString reply;
    InputFromSbc(reply);
    const qsizetype comma = reply.indexOf(u',');
    const auto number = comma < 0 ? std::nullopt : Module1::LeadingNumber(reply.left(comma + 1));
    // Constants computed from a missing reading would be written to the board as if measured.
    if (!number)
        throw vb::VbError(vb::kErrDeviceIO,
                          QStringLiteral("No reading from ADC ") + QString::number(channel));
    return single(*number);
}

float frmSBC::meter_reading(int16_t address) {
    const auto meter = Module1::ReadGpibMeter(main_, address, [this] { return Closing(); });
    if (Closing()) throw SbcClosing{};
    if (!meter.number)
        throw vb::VbError(vb::kErrDeviceIO, QStringLiteral("No reading from the meter at GPIB0::") +
                                                QString::number(address));
    return meter.value;
}

void frmSBC::cmdReadCal_Click(int Index) {
    auto channel = whole_channel(cboChannel[Index]->Text());
    if (!channel) {
        vb::MsgBox(kInvalid, vb::vbOKOnly, this);
        return;
    }
    for (QLabel* label : {lblValue[Index], lblGain[Index], lblOffset[Index]})
        label->setText(QString());
    ChannelCal rec;
    if (Index == 1) ReadAdcChannel(*channel, rec);
    else ReadDacChannel(*channel, rec);
    lblValue[Index]->setText(vb::CStrSingle(rec.Value));
    lblGain[Index]->setText(vb::CStrSingle(rec.Gain));
    lblOffset[Index]->setText(vb::CStrSingle(rec.Offset));
}

void frmSBC::cmdSetCal_Click(int Index) {
    const QString channel = cboChannelSet[Index]->Text();
    if (!whole_channel(channel)) {
        vb::MsgBox(kInvalid, vb::vbOKOnly, this);
        return;
    }
    QString command = Index == 0 ? QStringLiteral("DAC ") + channel + u',' + txtValue[0]->Text() +
                                       u',' + txtGain[0]->Text() + u',' + txtOffset[0]->Text()
                                 : QStringLiteral("ADC ") + channel + u',' + txtGain[1]->Text() +
                                       u',' + txtOffset[1]->Text();
    OutputToSbc(command);
}

void frmSBC::cmdDefaultSet_Click(int Index) {
    txtValue[Index]->setText(QStringLiteral("2.5"));
    txtGain[Index]->setText(QStringLiteral("1.0"));
    txtOffset[Index]->setText(QStringLiteral("0.0"));
}

void frmSBC::cmdCopy_Click(int Index) {
    txtValue[Index]->setText(lblValue[Index]->text());
    txtGain[Index]->setText(lblGain[Index]->text());
    txtOffset[Index]->setText(lblOffset[Index]->text());
}

void frmSBC::cmdWriteCal_Click() {
    QString command = QStringLiteral("CAL:PIC");
    OutputToSbc(command);
}

}  // namespace morvane
