// The one way an automation member is bound: Guarded<I> answers every member of I (and of the
// interfaces I derives from) with a final entry point that runs the object's do_<member> under
// its call guard (see call_guard.h), so no member can be written without it and no C++
// exception leaves a call. A class derives from Guarded<I> in place of I and overrides
// do_<member> and call_guard().
#pragma once

#include "com/com.h"
#include "ioservers/call_guard.h"
#include "ioservers/ioutils.h"
#include "ioservers/object_model.h"

// Each interface's members in vtable order, as M(name, (parameters), (arguments), (the
// arguments that are [out] in the dispatch tables, Enter's Result among them)).
#define IOSERVERS_ICOMPONENT_MEMBERS(M)                   \
    M(get_ComponentManufacturer, (BSTR * a0), (a0), (a0)) \
    M(get_ComponentDescription, (BSTR * a0), (a0), (a0))  \
    M(get_ComponentVersion, (BSTR * a0), (a0), (a0))      \
    M(get_ComponentProgID, (BSTR * a0), (a0), (a0))       \
    M(put_LogInterface, (VARIANT_BOOL a0), (a0), ())      \
    M(get_LogInterface, (VARIANT_BOOL * a0), (a0), (a0))  \
    M(get_InstanceName, (BSTR * a0), (a0), (a0))          \
    M(put_InstanceName, (BSTR a0), (a0), ())
// Begins with the IComponent rows because Guarded<IIO> derives from IIO itself, not from
// Guarded<IComponent>, so the inherited members need their entry points here too. ReadBytes and
// WriteBytes have pointer parameters but an empty last field: the count and the array pointer
// reach do_ReadBytes and do_WriteBytes as the client set them. Listing one there would zero it
// before the implementation could read it.
#define IOSERVERS_IIO_MEMBERS(M)                                             \
    IOSERVERS_ICOMPONENT_MEMBERS(M)                                          \
    M(CanHandleConnectionName, (BSTR a0, VARIANT_BOOL * a1), (a0, a1), (a1)) \
    M(Clear, (), (), ())                                                     \
    M(Connect, (VARIANT a0), (a0), ())                                       \
    M(get_ConnectionName, (BSTR * a0), (a0), (a0))                           \
    M(DeviceLock, (), (), ())                                                \
    M(DeviceUnlock, (), (), ())                                              \
    M(Enter, (VARIANT * a0, BSTR a1), (a0, a1), (a0))                        \
    M(Find, (BSTR a0, LONG * a1, SAFEARRAY * *a2), (a0, a1, a2), (a1, a2))   \
    M(get_Initialize, (IInitialize * *a0), (a0), (a0))                       \
    M(get_IOType, (BSTR * a0), (a0), (a0))                                   \
    M(Output, (VARIANT a0), (a0), ())                                        \
    M(Read, (IRead * *a0), (a0), (a0))                                       \
    M(get_BufferSize, (LONG * a0), (a0), (a0))                               \
    M(put_BufferSize, (LONG a0), (a0), ())                                   \
    M(ReadBytes, (LONG * a0, SAFEARRAY * *a1), (a0, a1), ())                 \
    M(get_ReadTerminator, (SHORT * a0), (a0), (a0))                          \
    M(put_ReadTerminator, (SHORT a0), (a0), ())                              \
    M(Query, (VARIANT a0, VARIANT * a1), (a0, a1), (a1))                     \
    M(get_Timeout, (LONG * a0), (a0), (a0))                                  \
    M(put_Timeout, (LONG a0), (a0), ())                                      \
    M(Write, (IWrite * *a0), (a0), (a0))                                     \
    M(WriteBytes, (LONG a0, SAFEARRAY * *a1), (a0, a1), ())                  \
    M(get_WriteTerminator, (SHORT * a0), (a0), (a0))                         \
    M(put_WriteTerminator, (SHORT a0), (a0), ())
// Nests the IIO list, and through it the IComponent list, so one expansion binds the whole chain
// of interfaces. For example put_BoardNumber(3) makes its guard, has no output to clear, and runs
// do_put_BoardNumber, which in GpibAddresses stores 3 or, while Connected is set, returns the
// refusal with help context 7. GPIBStatus clears only a1, since a0 is the selector passed by
// value.
#define IOSERVERS_IIOGPIB_MEMBERS(M)                                                           \
    IOSERVERS_IIO_MEMBERS(M)                                                                   \
    M(get_ATN, (VARIANT_BOOL * a0), (a0), (a0))                                                \
    M(put_ATN, (VARIANT_BOOL a0), (a0), ())                                                    \
    M(get_AutoCheckErrors, (VARIANT_BOOL * a0), (a0), (a0))                                    \
    M(put_AutoCheckErrors, (VARIANT_BOOL a0), (a0), ())                                        \
    M(get_BoardNumber, (SHORT * a0), (a0), (a0))                                               \
    M(put_BoardNumber, (SHORT a0), (a0), ())                                                   \
    M(BusTrigger, (VARIANT a0), (a0), ())                                                      \
    M(DisableInterrupt, (IOEventMechanism a0, GPIBInterrupt a1, VARIANT a2), (a0, a1, a2), ()) \
    M(DisableSRQ, (IOEventMechanism a0), (a0), ())                                             \
    M(DiscardInterrupts, (), (), ())                                                           \
    M(DiscardSRQs, (), (), ())                                                                 \
    M(EnableInterrupt, (IOEventMechanism a0, GPIBInterrupt a1, VARIANT a2), (a0, a1, a2), ())  \
    M(EnableSRQ, (IOEventMechanism a0), (a0), ())                                              \
    M(GPIBLock, (), (), ())                                                                    \
    M(GPIBControl, (LONG a0, LONG a1), (a0, a1), ())                                           \
    M(GPIBStatus, (GPIBIOStatus a0, LONG * a1), (a0, a1), (a1))                                \
    M(GPIBUnlock, (), (), ())                                                                  \
    M(Local, (), (), ())                                                                       \
    M(LocalLockOut, (), (), ())                                                                \
    M(PassControl, (LONG a0), (a0), ())                                                        \
    M(get_PrimaryAddress, (SHORT * a0), (a0), (a0))                                            \
    M(put_PrimaryAddress, (SHORT a0), (a0), ())                                                \
    M(Remote, (), (), ())                                                                      \
    M(get_REN, (VARIANT_BOOL * a0), (a0), (a0))                                                \
    M(put_REN, (VARIANT_BOOL a0), (a0), ())                                                    \
    M(get_SecondaryAddress, (SHORT * a0), (a0), (a0))                                          \
    M(put_SecondaryAddress, (SHORT a0), (a0), ())                                              \
    M(SendCommand, (VARIANT a0, LONG a1), (a0, a1), ())                                        \
    M(SerialPoll, (BYTE * a0), (a0), (a0))                                                     \
    M(get_T1Delay, (LONG * a0), (a0), (a0))                                                    \
    M(put_T1Delay, (LONG a0), (a0), ())                                                        \
    M(Trigger, (), (), ())                                                                     \
    M(WaitOnInterrupt, (LONG a0, GPIBInterrupt * a1, VARIANT * a2), (a0, a1, a2), (a1, a2))    \
    M(WaitOnSRQ, (LONG a0, BYTE * a1), (a0, a1), (a1))
// EnableInterrupt, DisableInterrupt and WaitOnInterrupt also occur in the GPIB list but take
// RS232Interrupt here, so these rows can't be shared. The parameter types must match the interface
// exactly: the entry point is marked final without the word virtual, so a row that overrides
// nothing does not compile instead of adding an unrelated function.
#define IOSERVERS_IIORS232_MEMBERS(M)                                                           \
    IOSERVERS_IIO_MEMBERS(M)                                                                    \
    M(get_BaudRate, (RS232BaudRate * a0), (a0), (a0))                                           \
    M(put_BaudRate, (RS232BaudRate a0), (a0), ())                                               \
    M(Break, (), (), ())                                                                        \
    M(get_CharacterSize, (RS232CharacterSize * a0), (a0), (a0))                                 \
    M(put_CharacterSize, (RS232CharacterSize a0), (a0), ())                                     \
    M(get_COMPort, (SHORT * a0), (a0), (a0))                                                    \
    M(put_COMPort, (SHORT a0), (a0), ())                                                        \
    M(DisableInterrupt, (IOEventMechanism a0, RS232Interrupt a1, VARIANT a2), (a0, a1, a2), ()) \
    M(DiscardInterrupts, (), (), ())                                                            \
    M(get_DTR, (VARIANT_BOOL * a0), (a0), (a0))                                                 \
    M(put_DTR, (VARIANT_BOOL a0), (a0), ())                                                     \
    M(get_Duplex, (RS232Duplex * a0), (a0), (a0))                                               \
    M(put_Duplex, (RS232Duplex a0), (a0), ())                                                   \
    M(EnableInterrupt, (IOEventMechanism a0, RS232Interrupt a1, VARIANT a2), (a0, a1, a2), ())  \
    M(get_HandShake, (RS232HandShake * a0), (a0), (a0))                                         \
    M(put_HandShake, (RS232HandShake a0), (a0), ())                                             \
    M(ModemStatusLines, (RS232ModemStatusLines a0, LONG * a1), (a0, a1), (a1))                  \
    M(RS232Control, (LONG a0, LONG a1), (a0, a1), ())                                           \
    M(RS232Status, (RS232IOStatus a0, LONG * a1), (a0, a1), (a1))                               \
    M(get_Parity, (RS232Parity * a0), (a0), (a0))                                               \
    M(put_Parity, (RS232Parity a0), (a0), ())                                                   \
    M(get_RTS, (VARIANT_BOOL * a0), (a0), (a0))                                                 \
    M(put_RTS, (VARIANT_BOOL a0), (a0), ())                                                     \
    M(get_StopBits, (RS232StopBits * a0), (a0), (a0))                                           \
    M(put_StopBits, (RS232StopBits a0), (a0), ())                                               \
    M(WaitOnInterrupt, (LONG a0, RS232Interrupt * a1, VARIANT * a2), (a0, a1, a2), (a1, a2))
// InitObject implements these. Only InitializationProperties has an output, so its VARIANT is
// already empty when the do_ member starts, even on the paths that return E_FAIL for a missing
// owner or record. The property bags are inputs: they are passed on untouched, and a bag pointer
// in the last field would make clear_output try to assign to the bag object itself.
#define IOSERVERS_IINITIALIZE_MEMBERS(M)                    \
    M(Close, (), (), ())                                    \
    M(InitializationProperties, (VARIANT * a0), (a0), (a0)) \
    M(Initialize, (), (), ())                               \
    M(LoadPropertyBag, (IPropertyBag * a0), (a0), ())       \
    M(SavePropertyBag, (IPropertyBag * a0), (a0), ())
// SetBuffer's char* is a client buffer, not an output value, so it stays out of the last field;
// listed there, it would match clear_output with T as char and lose its first byte to a zero.
// get_Fields does list its pointer, so the client sees null unless the implementation stores an
// interface.
#define IOSERVERS_IREAD_MEMBERS(M)             \
    M(Data, (VARIANT * a0), (a0), (a0))        \
    M(get_Fields, (IFields * *a0), (a0), (a0)) \
    M(SetBuffer, (char* a0, LONG a1), (a0, a1), ())
// Each getter's result starts at zero, null or VT_EMPTY, so a do_ member that fails without
// writing leaves a defined value: get_Swap gives VARIANT_FALSE, get_Separator a null BSTR (which
// COM reads as an empty string), and get_Item an empty VARIANT. get_Item's index is passed by
// value and is not touched.
#define IOSERVERS_IFIELDS_MEMBERS(M)                     \
    M(get_AllData, (VARIANT * a0), (a0), (a0))           \
    M(get_Item, (LONG a0, VARIANT * a1), (a0, a1), (a1)) \
    M(get_Separator, (BSTR * a0), (a0), (a0))            \
    M(put_Separator, (BSTR a0), (a0), ())                \
    M(get_Count, (LONG * a0), (a0), (a0))                \
    M(get_Type, (IOConversion * a0), (a0), (a0))         \
    M(put_Type, (IOConversion a0), (a0), ())             \
    M(get_Swap, (VARIANT_BOOL * a0), (a0), (a0))         \
    M(put_Swap, (VARIANT_BOOL a0), (a0), ())             \
    M(NextBlock, (), (), ())
// put_Argument takes INT where other lists use LONG. These are distinct types on Windows even at
// the same width, so changing one for the other breaks the override. The IIO pointer of the IO
// member is an input and is therefore not cleared.
#define IOSERVERS_IWRITE_MEMBERS(M)                      \
    M(Command, (BSTR a0, VARIANT_BOOL a1), (a0, a1), ()) \
    M(get_ArgumentSeparator, (BSTR * a0), (a0), (a0))    \
    M(put_ArgumentSeparator, (BSTR a0), (a0), ())        \
    M(Send, (VARIANT a0), (a0), ())                      \
    M(put_Argument, (INT a0, VARIANT a1), (a0, a1), ())  \
    M(get_CommandSeparator, (BSTR * a0), (a0), (a0))     \
    M(put_CommandSeparator, (BSTR a0), (a0), ())         \
    M(IO, (IIO * a0), (a0), ())
// The IIO pointer comes first, so Enter's result is a1 here and not a0 as in the IIO list. The
// reserved members need rows like the others, and a do_ override in the class, or it stays
// abstract. ConnectLog's cookie is cleared to 0, the same value that InitObject's Close takes to
// mean there is no log to disconnect.
#define IOSERVERS_IIOUTILS_MEMBERS(M)                                 \
    M(Output, (IIO * a0, VARIANT a1), (a0, a1), ())                   \
    M(Enter, (IIO * a0, VARIANT * a1, BSTR a2), (a0, a1, a2), (a1))   \
    M(Reserved3, (), (), ())                                          \
    M(Reserved4, (), (), ())                                          \
    M(ConnectLog, (IIO * a0, BSTR a1, LONG * a2), (a0, a1, a2), (a2)) \
    M(DisconnectLog, (LONG a0), (a0), ())
// The identifier is a reference that is only read, so the last field is empty. Classes derive from
// this Guarded beside others, as IoObjectBase and InitObject do; their single call_guard()
// overrides the pure one of every such base, so all their interfaces run under the same guard.
#define IOSERVERS_ISUPPORT_ERROR_INFO_MEMBERS(M) \
    M(InterfaceSupportsErrorInfo, (REFIID a0), (a0), ())
// GetClassID belongs to IPersist, the base of IPersistPropertyBag, and needs a row for that
// reason. Its pointer is not in the last field, so the entry point leaves the memory alone;
// do_GetClassID in IoObjectBase fills it, or returns E_FAIL for null. Load's error log may be
// null: InitObject passes nullptr when it loads through its owner.
#define IOSERVERS_IPERSIST_PROPERTY_BAG_MEMBERS(M)             \
    M(GetClassID, (CLSID * a0), (a0), ())                      \
    M(InitNew, (), (), ())                                     \
    M(Load, (IPropertyBag * a0, IErrorLog * a1), (a0, a1), ()) \
    M(Save, (IPropertyBag * a0, BOOL a1, BOOL a2), (a0, a1, a2), ())
// Both results are interface pointers and are nulled before the look-up, so a client that asks for
// an unknown connection point finds null rather than its old pointer, as COM expects of a failed
// call.
#define IOSERVERS_ICONNECTION_POINT_CONTAINER_MEMBERS(M)               \
    M(EnumConnectionPoints, (IEnumConnectionPoints * *a0), (a0), (a0)) \
    M(FindConnectionPoint, (REFIID a0, IConnectionPoint * *a1), (a0, a1), (a1))

namespace ioservers {

// An [out] parameter as the call begins: empty, whatever the client's memory held, so that
// no path of the member can leave it unwritten or read it.
inline void clear_output(VARIANT* out) {
    // VariantInit sets the type to VT_EMPTY without looking at the old contents. VariantClear
    // would be wrong here: on uninitialized memory it could take a stray type for a BSTR or an
    // interface and free it. It follows that a client reusing a VARIANT must clear it before the
    // call, or what it held leaks. A null pointer is let through so that the do_ member can answer
    // it, as do_InitializationProperties does with E_POINTER.
    if (out) VariantInit(out);
}
// Takes every output that is not a VARIANT; for a VARIANT* both overloads match equally well and
// the non-template one above wins.
template <class T>
void clear_output(T* out) {
    // Value-initialization gives 0 for numbers and enumerations and null for pointers. T is the
    // pointed-to type, so a BSTR* nulls the BSTR and a SAFEARRAY** nulls the array pointer; the
    // old string or array is not freed. With a SHORT holding 7, get_BoardNumber sets it to 0
    // first, and do_get_BoardNumber then writes the board.
    if (out) *out = T{};
}
// Called with a row's last field pasted in as its argument list: (a1, a2) clears both, and () is
// an empty pack, for which the fold does nothing. Both clear_output overloads must stay declared
// above this template, because argument-dependent look-up would not search this namespace for a
// VARIANT, a global type.
template <class... T>
void clear_outputs(T*... outs) {
    (clear_output(outs), ...);
}

// A member's entry point and the implementation it binds to.
#define IOSERVERS_BIND_MEMBER(name, params, args, outs) \
public:                                                 \
    HRESULT name params final {                         \
        try {                                           \
            const CallGuard guard = call_guard();       \
            clear_outputs outs;                         \
            return guard.result(do_##name args);        \
        } catch (...) {                                 \
            return failed_call();                       \
        }                                               \
    }                                                   \
                                                        \
protected:                                              \
    virtual HRESULT do_##name params = 0;

// Left undefined on purpose of safety at compile time: deriving from Guarded of an interface
// without an IOSERVERS_GUARDED line fails, as the type is incomplete. In the entry points of the
// specializations, the guard is made inside the try, so a throwing call_guard() is caught too.
// Unwinding destroys the guard before the handler runs, and its reference may have been the last
// one, so failed_call() is given nothing of the object.
template <class Interface>
class Guarded;

// Declares Guarded<Interface> over its member list (a server's private interfaces too).
#define IOSERVERS_GUARDED(Interface, MEMBERS)                                   \
    template <>                                                                 \
    class Guarded<Interface> : public Interface {                               \
        MEMBERS(IOSERVERS_BIND_MEMBER)                                          \
    protected:                                                                  \
        /* What the call holds: a reference to the object, its error source. */ \
        virtual CallGuard call_guard() = 0;                                     \
    };

// Each line passes the binding macro to a member list and so defines one specialization. They are
// siblings: Guarded<IIOGPIB> is not a Guarded<IIO>, and each declares its own do_Connect, so code
// shared by the two buses has to be a template over the interface, as IoObjectBase is. A server's
// private interface needs its line inside this namespace and before the first class that derives
// from its Guarded, such as an InitObject with that set-up interface.
IOSERVERS_GUARDED(IComponent, IOSERVERS_ICOMPONENT_MEMBERS)
IOSERVERS_GUARDED(IIO, IOSERVERS_IIO_MEMBERS)
IOSERVERS_GUARDED(IIOGPIB, IOSERVERS_IIOGPIB_MEMBERS)
IOSERVERS_GUARDED(IIORS232, IOSERVERS_IIORS232_MEMBERS)
IOSERVERS_GUARDED(IInitialize, IOSERVERS_IINITIALIZE_MEMBERS)
IOSERVERS_GUARDED(IRead, IOSERVERS_IREAD_MEMBERS)
IOSERVERS_GUARDED(IFields, IOSERVERS_IFIELDS_MEMBERS)
IOSERVERS_GUARDED(IWrite, IOSERVERS_IWRITE_MEMBERS)
IOSERVERS_GUARDED(IIOUtils, IOSERVERS_IIOUTILS_MEMBERS)
IOSERVERS_GUARDED(ISupportErrorInfo, IOSERVERS_ISUPPORT_ERROR_INFO_MEMBERS)
IOSERVERS_GUARDED(IPersistPropertyBag, IOSERVERS_IPERSIST_PROPERTY_BAG_MEMBERS)
IOSERVERS_GUARDED(IConnectionPointContainer, IOSERVERS_ICONNECTION_POINT_CONTAINER_MEMBERS)

}  // namespace ioservers
