// The DAC/ADC tab: setting the eight DAC outputs, reading the eight ADC inputs, in volts or
// hexadecimal counts, with the normal or the single-letter command set.
#include <cmath>

#include "controls/vb_error.h"
#include "controls/vb_runtime.h"
#include "frm_sbc.h"

namespace morvane {

namespace {

// Converts between volts and counts for the eight DAC outputs and ADC inputs, and exchanges both
// with the board as text commands and replies. A click builds a command, OutputToSbc sends it, and
// for a read InputFromSbc fetches the reply, which becomes a ChannelCal and then a label. Two
// shared settings steer this: DacUnits (0 for hexadecimal counts, otherwise volts) and
// chkBertanDac, which selects the single-letter commands. The texts on the tab carry no unit of
// their own, so changing DacUnits has to convert them as well.
constexpr double kFullScale = 2.5;
constexpr double kCounts = 65535;
constexpr float kNotNumeric = 999999;
const QString kInvalid = QStringLiteral("Error: data is invalid.");

// Volts as counts, in upper-case hexadecimal without leading zeros.
QString counts_text(double volts) {
    // 1.25 volts gives 32767.5 counts, which rounds half to even to 32768, shown as "8000". Values
    // outside the range are clamped, so -0.1 gives "0" and 3 gives "FFFF".
    const float counts = static_cast<float>(volts * kCounts / kFullScale);
    const double clamped = std::clamp(static_cast<double>(counts), 0.0, kCounts);
    return vb::Hex(static_cast<int32_t>(std::nearbyint(clamped)));
}

// Counts written in hexadecimal, as volts with five decimals ("2.50000").
QString volts_text(const QString& hex) {
    // "4000" is 16384 counts and becomes "0.62501". Five decimals are enough to get the same count
    // back, as one count is about 0.00004 volts and the rounding is off by at most 0.000005.
    const float volts = static_cast<float>(vb::CLngHex(vb::Trim(hex)) * kFullScale / kCounts);
    return vb::Format5(volts);
}

// A reply field's value rounded to five decimals, or 999999 when it is no number.
float field_value(const QString& field) {
    const QString bare = vb::Replace(field, QStringLiteral(" "), QString());
    if (!vb::IsNumeric(bare)) return kNotNumeric;
    return static_cast<float>(std::nearbyint(vb::Val(bare) * 1e5) / 1e5);
}

// "value,gain,offset": the fields the reply reaches; a reply without a comma changes nothing.
void parse_fields(const QString& reply, ChannelCal& rec) {
    // Fields the reply does not reach keep what the caller's record held: "1.25,1.0" sets Value
    // and Gain and leaves Offset alone.
    if (!reply.contains(u',')) return;
    const QStringList fields = vb::Split(reply, QStringLiteral(","));
    float* targets[3] = {&rec.Value, &rec.Gain, &rec.Offset};
    for (int i = 0; i < 3 && i < fields.size(); ++i) *targets[i] = field_value(fields[i]);
}

}  // namespace

// With the single-letter set the trimmed reply goes into Raw and the three numbers stay untouched,
// so callers must look at the field that matches the command set.
void frmSBC::ReadAdcChannel(int16_t& channel, ChannelCal& rec) {
    const bool letters = chkBertanDac->Value() == 1;
    QString command = letters ? QStringLiteral("M") + QString::number(channel)
                              : QStringLiteral("ADC? ") + vb::Str(channel);
    command += vb::vbCr;
    PauseMS(100);
    OutputToSbc(command);
    PauseMS(500);
    QString reply;
    InputFromSbc(reply);
    if (letters) {
        rec.Raw = vb::Trim(reply);
        return;
    }
    parse_fields(reply, rec);
}

// Uses the normal command whatever chkBertanDac says, and never fills Raw.
void frmSBC::ReadDacChannel(int16_t& channel, ChannelCal& rec) {
    QString command = QStringLiteral("DAC? ") + vb::Str(channel) + vb::vbCr;
    PauseMS(100);
    OutputToSbc(command);
    QString reply;
    InputFromSbc(reply);
    parse_fields(reply, rec);
}

void frmSBC::cmdReadAdc_Click(int Index) {
    ChannelCal rec;
    int16_t channel = static_cast<int16_t>(Index);
    ReadAdcChannel(channel, rec);
    if (chkBertanDac->Value() == 1) lblReadAdc[Index]->setText(rec.Raw);
    else if (DacUnits == 0) lblReadAdc[Index]->setText(counts_text(rec.Value));
    else lblReadAdc[Index]->setText(vb::CStrSingle(rec.Value));
}

void frmSBC::cmdReadAdcAll_Click() {
    for (int channel = 0; channel < 8; ++channel) {
        cmdReadAdc_Click(channel);
        PauseMS(255);
    }
}

// Checks one box and sends it in the form the units and command set call for. Refusals and caught
// errors return normally, so a "Send All" goes on to the next channel.
void frmSBC::cmdSendDac_Click(int Index) {
    if (Closing()) throw SbcClosing{};  // a running "Send All" ends without further boxes
    const bool letters = chkBertanDac->Value() == 1;
    const QString t = txtSendDac[Index]->Text();
    try {
        QString command;
        if (DacUnits == 0) {
            const double v = vb::CLngHex(vb::Trim(t)) * kFullScale / kCounts;
            // A zero result counts only if a 0 was typed. More than FFFF is refused too: "10000"
            // is 65536 counts, just over 2.5 volts.
            if (v < 0 || v > kFullScale || (v == 0 && !t.contains(u'0'))) {
                vb::MsgBox(kInvalid, vb::vbOKOnly, this);
                return;
            }
            // For "4000" in box 2 the single-letter command is "W24000", the counts as typed,
            // while the normal command carries 0.62501 volts.
            command = letters ? QStringLiteral("W") + QString::number(Index) + vb::Trim(t)
                              : QStringLiteral("DAC ") + vb::Str(Index) + u',' + vb::Format5(v);
        } else {
            if (letters) {
                vb::MsgBox(QStringLiteral("Warning, you can not send data in volts while using "
                                          "the Bertan command set."),
                           vb::vbOKOnly, this);
                return;
            }
            if (!vb::IsNumeric(t) || vb::Val(t) < 0 || vb::Val(t) > kFullScale) {
                vb::MsgBox(kInvalid, vb::vbOKOnly, this);
                return;
            }
            command = QStringLiteral("DAC ") + vb::Str(Index) + u',' + vb::Trim(t);
        }
        command += vb::vbCr;
        OutputToSbc(command);
    } catch (const vb::VbError& e) {
        if (Closing()) return;
        // A refused write is a link failure, not bad input, so it must not be shown as invalid
        // data.
        if (e.number() == kErrWriteRefused) return ShowError(e.number(), e.description());
        vb::MsgBox(kInvalid + vb::vbCrLf + QString::number(e.number()) + QStringLiteral(": ") +
                       e.description(),
                   vb::vbOKOnly, this);
    }
}

void frmSBC::cmdSendAllDacs_Click() {
    for (int channel = 0; channel < 8; ++channel) {
        cmdSendDac_Click(channel);
        PauseMS(255);
    }
}

void frmSBC::cmdSetAllDac_Click() {
    for (vb::TextBox* box : txtSendDac) box->setText(txtSetAllDac->Text());
}

// The texts must still be in the other unit when this runs: "4000" already in counts would be read
// as 4000 volts and turn into "FFFF". The flag keeps a nested Click from converting them twice.
void frmSBC::optDacUnits_Click(int Index) {
    if (dac_units_running_) return;
    dac_units_running_ = true;
    try {
        DacUnits = static_cast<int16_t>(Index);
        for (int c = 0; c < 8; ++c) {
            if (Index == 0) {
                txtSendDac[c]->setText(counts_text(vb::Val(txtSendDac[c]->Text())));
                lblReadAdc[c]->setText(counts_text(vb::Val(lblReadAdc[c]->text())));
            } else {
                txtSendDac[c]->setText(volts_text(txtSendDac[c]->Text()));
                lblReadAdc[c]->setText(volts_text(lblReadAdc[c]->text()));
            }
        }
        lblDacRange->setText(Index == 0 ? QStringLiteral("Range: 0000 to FFFF hex")
                                        : QStringLiteral("Range: 0 to 2.5 volts"));
    } catch (const vb::VbError& e) {
        ShowError(e.number(), e.description());
    }
    dac_units_running_ = false;
}

void frmSBC::chkBertanDac_Click() {
    if (bertan_dac_running_) return;
    bertan_dac_running_ = true;
    try {
        const bool letters = chkBertanDac->Value() == 1;
        // Single-letter commands go with hexadecimal units, the normal set with volts. Units
        // already selected are left alone, since another conversion would misread the values.
        vb::OptionButton* units = optDacUnits[letters ? 0 : 1];
        if (!units->Value()) units->setValue(true);  // its Click converts the values shown
        for (int c = 0; c < 8; ++c) {
            QLabel* dac = lblReadDacLabel[c];
            QLabel* adc = lblReadAdcLabel[c];
            if (letters) {
                dac->setText(vb::Replace(dac->text(), QStringLiteral("DAC"), QStringLiteral("W")));
                adc->setText(vb::Replace(adc->text(), QStringLiteral("ADC"), QStringLiteral("M")));
            } else {
                // The swap back works on the caption's letters, so a caption must hold no other W
                // or M.
                dac->setText(vb::Replace(dac->text(), QStringLiteral("W"), QStringLiteral("DAC")));
                adc->setText(vb::Replace(adc->text(), QStringLiteral("M"), QStringLiteral("ADC")));
            }
        }
    } catch (const vb::VbError& e) {
        ShowError(e.number(), e.description());
    }
    bertan_dac_running_ = false;
}

}  // namespace morvane
