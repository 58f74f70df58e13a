/*
 * Keeps the calling thread's latest error record, the rich text that goes with a failing HRESULT.
 * A failing member calls report_error, which fills a new record through its writing interface and
 * stores it in the thread's slot; GetErrorInfo then takes it out through the reading interface.
 * dispatch_invoke relies on this order: it empties the slot before a member runs and looks into it
 * only after a failure.
 */
#include "com/errorinfo.h"

#include "com/object.h"

namespace {

class ErrorInfo : public IErrorInfo, public ICreateErrorInfo, public com::ObjectRoot {
public:
    HRESULT GetGUID(GUID* iid) override { return give(iid, iid_); }
    HRESULT GetSource(BSTR* out) override { return give(out, source_); }
    HRESULT GetDescription(BSTR* out) override { return give(out, description_); }
    HRESULT GetHelpFile(BSTR* out) override { return give(out, help_file_); }
    HRESULT GetHelpContext(DWORD* out) override { return give(out, help_context_); }

    HRESULT SetGUID(REFGUID iid) override {
        iid_ = iid;
        return S_OK;
    }
    HRESULT SetSource(LPOLESTR text) override { return take(&source_, text); }
    HRESULT SetDescription(LPOLESTR text) override { return take(&description_, text); }
    HRESULT SetHelpFile(LPOLESTR text) override { return take(&help_file_, text); }
    HRESULT SetHelpContext(DWORD context) override {
        help_context_ = context;
        return S_OK;
    }

protected:
    // The cast must come before the conversion to void*, since the two bases lie at different
    // addresses within the object.
    void* find_interface(REFIID iid) override {
        if (iid == IID_IErrorInfo) return static_cast<IErrorInfo*>(this);
        if (iid == IID_ICreateErrorInfo) return static_cast<ICreateErrorInfo*>(this);
        return nullptr;
    }

private:
    template <class T>
    static HRESULT give(T* out, const T& value) {
        if (!out) return E_POINTER;
        *out = value;
        return S_OK;
    }
    // Chosen for texts because the template cannot deduce one T from BSTR and Bstr. Each call
    // hands out a new copy, which the caller frees.
    static HRESULT give(BSTR* out, const com::Bstr& value) {
        if (!out) return E_POINTER;
        *out = value.copy();
        return S_OK;
    }
    static HRESULT take(com::Bstr* field, LPCOLESTR text) {
        *field = com::Bstr(text);
        return S_OK;
    }

    GUID iid_{};
    com::Bstr source_, description_, help_file_;
    DWORD help_context_ = 0;
};

// Owns one reference, and being per thread it needs no lock.
thread_local com::ComPtr<IErrorInfo> t_error_info;

}  // namespace

extern "C" {

HRESULT CreateErrorInfo(ICreateErrorInfo** info) {
    if (!info) return E_POINTER;
    return com::make_object<ErrorInfo>(IID_ICreateErrorInfo, info);
}

HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info) {
    if (reserved != 0) return E_INVALIDARG;
    if (!info && !t_error_info) return S_OK;  // the clearing before every Invoke
    // Releases the record held before; a null info just empties the slot.
    t_error_info = com::ComPtr<IErrorInfo>(info);
    return S_OK;
}

// Takes the record instead of peeking: detach passes the slot's reference to the caller, so a
// second call in a row gives S_FALSE and null.
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (reserved != 0) return E_INVALIDARG;
    *info = t_error_info.detach();
    return *info ? S_OK : S_FALSE;
}
}

namespace com {

// Returns the given result on every path, so a member can end with "return report_error(...)";
// failing to build the record does not change the code reported.
HRESULT report_error(HRESULT result, REFIID iid, std::u16string_view source,
                     std::u16string_view description, std::u16string_view help_file,
                     DWORD help_context) {
    ComPtr<ICreateErrorInfo> create;
    if (FAILED(CreateErrorInfo(create.put()))) return result;
    create->SetGUID(iid);
    // A string_view need not end in a null, but the setters take a terminated pointer. The
    // temporary Bstr supplies one and lives until the call returns.
    create->SetSource(Bstr(source).get());
    create->SetDescription(Bstr(description).get());
    create->SetHelpFile(Bstr(help_file).get());
    create->SetHelpContext(help_context);
    ComPtr<IErrorInfo> info;
    if (SUCCEEDED(create.query(IID_IErrorInfo, &info))) SetErrorInfo(0, info.get());
    return result;
}

}  // namespace com
