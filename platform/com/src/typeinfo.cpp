// The small ITypeInfo over a dispatch table: what a browser or script host asks.
#include <memory>
#include <new>

#include "com/dispatch.h"
#include "com/object.h"

namespace com {

namespace {

// Compares the whole value, not single bits: a row with combined flags, such as method and
// property get together, is reported as INVOKE_FUNC.
WORD invoke_kind(WORD kind) {
    switch (kind) {
    case DISPATCH_PROPERTYGET: return INVOKE_PROPERTYGET;
    case DISPATCH_PROPERTYPUT: return INVOKE_PROPERTYPUT;
    case DISPATCH_PROPERTYPUTREF: return INVOKE_PROPERTYPUTREF;
    default: return INVOKE_FUNC;
    }
}

// Describes a DispatchTable row by row, computing each answer on request. It keeps only a pointer,
// so the table must outlive the object.
class TypeInfo : public ITypeInfo, public ObjectRoot {
public:
    explicit TypeInfo(const DispatchTable* table) : table_(table) {}

    HRESULT GetTypeAttr(TYPEATTR** attr) override {
        if (!attr) return E_POINTER;
        // The table's rows count as functions, and the vtable size is the fixed dispatch slots
        // plus one pointer for each row. The result is freed by ReleaseTypeAttr.
        const size_t rows = row_count(*table_);
        // No exception leaves a call: a description that cannot be made is E_OUTOFMEMORY.
        *attr = new (std::nothrow)
            TYPEATTR{*table_->iid, WORD(rows), WORD((kDispatchSlots + rows) * sizeof(void*)), 0};
        return *attr ? S_OK : E_OUTOFMEMORY;
    }
    void ReleaseTypeAttr(TYPEATTR* attr) override { delete attr; }

    HRESULT GetFuncDesc(UINT index, FUNCDESC** desc) override {
        if (!desc) return E_POINTER;
        *desc = nullptr;
        // An index past the last row comes back as null here, so no separate range check is
        // needed.
        const DispatchRow* r = row_at(*table_, index);
        if (!r) return TYPE_E_ELEMENTNOTFOUND;
        SHORT params = 0, optional = 0;
        VARTYPE result = VT_EMPTY;
        // The return value is a parameter flagged kRetval; it becomes the result type and is not
        // counted. For a, optional b and a BSTR* retval this gives 2 parameters, 1 optional and
        // VT_BSTR.
        for (size_t i = 0; i < r->count; ++i) {
            if (r->params[i].flags & kRetval) {
                // A retval is declared as a reference to where the result goes; the caller wants
                // the type behind it.
                result = r->params[i].type & ~VT_BYREF;
                continue;
            }
            ++params;
            if (r->params[i].flags & kOptional) ++optional;
        }
        *desc = new (std::nothrow) FUNCDESC{r->id,
                                            invoke_kind(r->kind),
                                            params,
                                            optional,
                                            SHORT((kDispatchSlots + index) * sizeof(void*)),
                                            WORD(r->hidden ? FUNCFLAG_FHIDDEN : 0),
                                            result};
        return *desc ? S_OK : E_OUTOFMEMORY;
    }
    void ReleaseFuncDesc(FUNCDESC* desc) override { delete desc; }

    // Slot 0 gets the member's name and the next ones its parameters, without the retval. A max of
    // 2 on a method with three parameters gives the name and the first parameter.
    HRESULT GetNames(MEMBERID id, BSTR* names, UINT max, UINT* count) override {
        if (!names || !count) return E_POINTER;
        *count = 0;
        const DispatchRow* r = find(id);
        if (!r) return TYPE_E_ELEMENTNOTFOUND;
        // The count grows only with a name really made, so on failure it tells exactly how many
        // strings to free.
        const auto add = [&](const char* text) {
            BSTR name = Bstr::latin1(text).release();
            if (name) names[(*count)++] = name;
            return name != nullptr;
        };
        // With max 0 nothing may be stored; the call still succeeds with a count of 0 if the id
        // exists.
        bool whole = max == 0 || add(r->name);
        for (size_t i = 0; whole && i < r->count && *count < max; ++i)
            if (!(r->params[i].flags & kRetval)) whole = add(r->params[i].name);
        if (whole) return S_OK;
        // A name that could not be made: none is handed out.
        while (*count > 0) SysFreeString(names[--*count]);
        return E_OUTOFMEMORY;
    }
    HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
        return dispatch_ids(*table_, names, count, ids);
    }
    HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc, DWORD* help_context,
                             BSTR* help_file) override {
        // [out]: written whatever the call ends with.
        if (name) *name = nullptr;
        if (doc) *doc = nullptr;
        if (help_context) *help_context = 0;
        if (help_file) *help_file = nullptr;
        const char* text = table_->name;
        // The id -1 is MEMBERID_NIL, which asks about the interface itself and so gets the table's
        // name.
        if (id != -1) {
            const DispatchRow* r = find(id);
            if (!r) return TYPE_E_ELEMENTNOTFOUND;
            text = r->name;
        }
        if (name && !(*name = Bstr::latin1(text).release())) return E_OUTOFMEMORY;
        return S_OK;
    }

protected:
    void* find_interface(REFIID iid) override {
        return iid == IID_ITypeInfo ? static_cast<ITypeInfo*>(this) : nullptr;
    }

private:
    // Rows may share an id, as a property's get and put do; the first in table order answers for
    // them.
    const DispatchRow* find(MEMBERID id) const {
        for (size_t i = 0, n = row_count(*table_); i < n; ++i)
            if (row_at(*table_, i)->id == id) return row_at(*table_, i);
        return nullptr;
    }

    const DispatchTable* table_;
};

}  // namespace

// The table is passed on by address, so it must live as long as the returned object.
HRESULT create_type_info(const DispatchTable& table, ITypeInfo** info) {
    if (!info) return E_POINTER;
    return make_object<TypeInfo>(IID_ITypeInfo, info, &table);
}

}  // namespace com
