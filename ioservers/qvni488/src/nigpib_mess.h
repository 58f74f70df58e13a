// NIGPIBMess: the GPIB I/O object of qvni488, carried out over the GPIB library through its
// NI488Data record. nigpib_mess.cpp holds construction and the IComponent and IIO members,
// nigpib_bus.cpp the IIOGPIB members and Find.
//
// Only Read and ReadBytes take the object lock; every other member runs on the caller's
// thread without it. A call's status is judged on the thread that made it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ioservers/gpib_addresses.h"
#include "ioservers/io_object_base.h"
#include "ioservers/object_model.h"
#include "ioservers/trace.h"
#include "ioservers/ioutils.h"
#include "ni488_data.h"
#include "ni488_ids.h"

namespace qvni488 {

// The IComponent getters, ISupportErrorInfo, persistence and the connection points are
// ioservers::IoObjectBase's, the three addresses ioservers::GpibAddresses'.
class NIGPIBMess
    : public ioservers::GpibAddresses<
          ioservers::IoObjectBase<IIOGPIB, ioservers::kIIOGPIBTable, std::unique_ptr<NI488Data>>> {
public:
    NIGPIBMess();
    ~NIGPIBMess();

    // IComponent
    HRESULT do_get_ComponentProgID(BSTR* text) override;
    HRESULT do_put_LogInterface(VARIANT_BOOL on) override;
    HRESULT do_put_InstanceName(BSTR name) override;

    // IIO
    HRESULT do_CanHandleConnectionName(BSTR ConnectionName, VARIANT_BOOL* HandleIt) override;
    HRESULT do_Clear() override;
    HRESULT do_Connect(VARIANT ConnectionName) override;
    HRESULT do_get_ConnectionName(BSTR* name) override;
    HRESULT do_DeviceLock() override;
    HRESULT do_DeviceUnlock() override;
    HRESULT do_Enter(VARIANT* Result, BSTR Format) override;
    HRESULT do_Find(BSTR Expression, LONG* Count, SAFEARRAY** Addresses) override;
    HRESULT do_get_Initialize(IInitialize** init) override;
    HRESULT do_get_IOType(BSTR* type) override;
    HRESULT do_Output(VARIANT OutputString) override;
    HRESULT do_Read(IRead** read) override;
    HRESULT do_get_BufferSize(LONG* size) override;
    HRESULT do_put_BufferSize(LONG size) override;
    HRESULT do_ReadBytes(LONG* Length, SAFEARRAY** Bytes) override;
    HRESULT do_get_ReadTerminator(SHORT* terminator) override;
    HRESULT do_put_ReadTerminator(SHORT terminator) override;
    HRESULT do_Query(VARIANT OutputString, VARIANT* ReturnVal) override;
    HRESULT do_get_Timeout(LONG* ms) override;
    HRESULT do_put_Timeout(LONG ms) override;
    HRESULT do_Write(IWrite** write) override;
    HRESULT do_WriteBytes(LONG Length, SAFEARRAY** Data) override;
    HRESULT do_get_WriteTerminator(SHORT* terminator) override;
    HRESULT do_put_WriteTerminator(SHORT terminator) override;

    // IIOGPIB
    HRESULT do_get_ATN(VARIANT_BOOL* State) override;
    HRESULT do_put_ATN(VARIANT_BOOL State) override;
    HRESULT do_get_AutoCheckErrors(VARIANT_BOOL* on) override;
    HRESULT do_put_AutoCheckErrors(VARIANT_BOOL on) override;
    HRESULT do_BusTrigger(VARIANT Addresses) override;
    HRESULT do_DisableInterrupt(IOEventMechanism Mechanism, GPIBInterrupt Interrupt,
                                VARIANT SecondaryValue) override;
    HRESULT do_DisableSRQ(IOEventMechanism Mechanism) override;
    HRESULT do_DiscardInterrupts() override;
    HRESULT do_DiscardSRQs() override;
    HRESULT do_EnableInterrupt(IOEventMechanism Mechanism, GPIBInterrupt Interrupt,
                               VARIANT SecondaryValue) override;
    HRESULT do_EnableSRQ(IOEventMechanism Mechanism) override;
    HRESULT do_GPIBLock() override;
    HRESULT do_GPIBControl(LONG Request, LONG Valuie) override;
    HRESULT do_GPIBStatus(GPIBIOStatus Request, LONG* Result) override;
    HRESULT do_GPIBUnlock() override;
    HRESULT do_Local() override;
    HRESULT do_LocalLockOut() override;
    HRESULT do_PassControl(LONG BusAddress) override;
    HRESULT do_Remote() override;
    HRESULT do_get_REN(VARIANT_BOOL* State) override;
    HRESULT do_put_REN(VARIANT_BOOL State) override;
    HRESULT do_SendCommand(VARIANT Command, LONG Length) override;
    HRESULT do_SerialPoll(BYTE* pStatusValue) override;
    HRESULT do_get_T1Delay(LONG* delay) override;
    HRESULT do_put_T1Delay(LONG delay) override;
    HRESULT do_Trigger() override;
    HRESULT do_WaitOnInterrupt(LONG Timeout, GPIBInterrupt* Interrupt,
                               VARIANT* SecondaryValue) override;
    HRESULT do_WaitOnSRQ(LONG Timeout, BYTE* pStatusByte) override;

    // A copy of the connection name; in no interface.
    virtual HRESULT InstrumentName(BSTR* name);

protected:
    HRESULT set_up() override;
    const ioservers::GpibAddressTable& address_texts() const override;
    void final_release() override;

private:
    template <class... A>
    void LogMessage(const char16_t* format, A... args) {
        events_.LogMessage(LogType_Trace, format, args...);
    }
    IIO* self() { return static_cast<IIO*>(this); }
    template <class T, class V>
    static HRESULT give(T* out, V value) {
        if (!out) return E_POINTER;
        *out = static_cast<T>(value);
        return S_OK;
    }
    // The result of a library call that returned `status`, with error info on failure.
    HRESULT check(int status, DWORD help, REFIID iid);
    // False, with "Must connect to a device before attempting I/O.", when no device is open.
    bool connected(DWORD help, REFIID iid, HRESULT* result);
    HRESULT close_through_init();
    void apply_read_terminator(SHORT terminator);
    HRESULT check_event_status(DWORD help);
    HRESULT ScanListeners(std::vector<std::u16string>* found, int board);
    int board() const { return data_->BoardNumber; }
    int device() const { return data_->Device; }

    std::mutex lock_;  // around Read and ReadBytes
    std::atomic<SHORT> read_terminator_{-1};
    // The last Connect failed for want of a system resource (Find reports it, not "nothing").
    std::atomic<bool> open_wanted_resources_{false};
    std::atomic<SHORT> write_terminator_{-1};
    std::atomic<LONG> srq_mechanisms_{0};
    std::atomic<VARIANT_BOOL> auto_check_errors_{VARIANT_FALSE};
    std::atomic<LONG> t1_delay_{1};
    com::ComPtr<IIOUtils> io_utils_;
    com::ComPtr<IClassFactory> read_factory_;  // IRead, resolved once
    HRESULT read_factory_result_ = S_OK;
    const com::Bstr keyed_format_{u"K"};  // Query's format for Enter, made once
    com::ComPtr<IInitialize> init_;
    com::ComPtr<IOwnerLink> init_link_;
};

}  // namespace qvni488
