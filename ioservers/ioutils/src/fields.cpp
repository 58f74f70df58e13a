/*
 * Turns the bytes of one read into items and hands them out as VARIANTs, singly or as an array.
 * The object keeps the bytes unchanged and stores only settings beside them: the conversion type,
 * the separator, the swap flag and a cursor. Each request for items converts again from the cursor
 * on, so a changed setting takes effect at the next request. Block conversions look for a '#'
 * block and cut it into fixed-size numbers; the others work on text, split at the separator unless
 * a single string is wanted. One lock covers separator and cursor; type and swap are atomic.
 */
#include "fields.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace ioutils {

namespace {

using com::Variant;

// Offsets into the searched string; end is one past the last data byte.
struct Block {
    size_t begin = 0, end = 0;  // the data bytes
    size_t next = 0;            // where the text after the block starts
};

// An IEEE 488.2 block at or after `from`: "#<n><length><data>" or "#0<data><LF>".
bool find_block(const std::string& s, size_t from, Block* b) {
    const size_t hash = s.find('#', from);
    if (hash == std::string::npos || hash + 1 >= s.size()) return false;
    const char n = s[hash + 1];
    if (n < '0' || n > '9') return false;
    if (n == '0') {
        b->begin = hash + 2;
        b->end = s.find('\n', b->begin);
        if (b->end == std::string::npos) b->end = s.size();
        // The line feed stays outside the block; the next search starts on it and passes over it.
        b->next = b->end;
        return true;
    }
    // With "#15hello" n is 1, the length 5, begin 3 and end 8.
    const size_t digits = size_t(n - '0');
    if (hash + 2 + digits > s.size()) return false;
    size_t length = 0;
    for (size_t i = 0; i < digits; ++i) {
        const char c = s[hash + 2 + i];
        if (c < '0' || c > '9') return false;
        length = length * 10 + size_t(c - '0');
    }
    b->begin = hash + 2 + digits;
    // A block shorter than its stated length is cut to what is there: "#15abc" ends at 6, not 8.
    // At most nine digits keep the sum from overflowing.
    b->end = std::min(s.size(), b->begin + length);
    b->next = b->end;
    return true;
}

// 0 says the type is not a block conversion; convert chooses its path by it.
size_t element_size(IOConversion type) {
    switch (type) {
    case IO_Conversion_IeeeBlockToByte: return 1;
    case IO_Conversion_IeeeBlockToShort: return 2;
    case IO_Conversion_IeeeBlockToLong:
    case IO_Conversion_IeeeBlockToFloat: return 4;
    case IO_Conversion_IeeeBlockToDouble: return 8;
    default: return 0;
    }
}

VARTYPE element_type(IOConversion type) {
    switch (type) {
    case IO_Conversion_DataToByte:
    case IO_Conversion_IeeeBlockToByte: return VT_UI1;
    case IO_Conversion_IeeeBlockToShort: return VT_I2;
    case IO_Conversion_DataToLong:
    case IO_Conversion_IeeeBlockToLong: return VT_I4;
    case IO_Conversion_IeeeBlockToFloat: return VT_R4;
    case IO_Conversion_DataToDouble:
    case IO_Conversion_IeeeBlockToDouble: return VT_R8;
    case IO_Conversion_DataToString:
    case IO_Conversion_DataToStringArray: return VT_BSTR;
    default: return VT_VARIANT;
    }
}

std::string trimmed(std::string s) {
    const char* blanks = " \t\r\n";
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// A text item as a VARIANT: a whole number as I4, a number as R8, else the text.
Variant natural(const std::string& item) {
    Variant text = Variant::latin1(item);
    Variant number;
    const bool whole = !item.empty() && item.find_first_not_of("+-0123456789") == std::string::npos;
    // "3000000000" passes the digit test but does not fit an I4, so it falls through to R8.
    if (whole && SUCCEEDED(VariantChangeType(&number, &text, 0, VT_I4))) return number;
    if (!item.empty() && SUCCEEDED(VariantChangeType(&number, &text, 0, VT_R8))) return number;
    return text;
}

class Fields : public com::DispatchImpl<ioservers::Guarded<IFields>, ioservers::kIFieldsTable>,
               public com::ObjectRoot {
public:
    explicit Fields(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}

    HRESULT do_get_AllData(VARIANT* data) override {
        if (!data) return E_POINTER;
        std::lock_guard lock(lock_);
        std::vector<Variant> items;
        if (HRESULT hr = convert(&items); FAILED(hr)) return hr;
        const VARTYPE type = element_type(type_);
        com::SafeArray a(SafeArrayCreateVector(type, 0, ULONG(items.size())));
        if (!a.get()) throw std::bad_alloc();
        for (LONG i = 0; i < LONG(items.size()); ++i) {
            Variant& v = items[size_t(i)];
            // SafeArrayPutElement wants the address of a VARIANT, the BSTR itself, or the address
            // of a number; numbers all start where llVal does. It copies the element, so items
            // still frees its own.
            const void* element = type == VT_VARIANT ? static_cast<const void*>(&v)
                                  : type == VT_BSTR  ? static_cast<const void*>(v.bstrVal)
                                                     : static_cast<const void*>(&v.llVal);
            if (HRESULT hr = SafeArrayPutElement(a.get(), &i, element); FAILED(hr)) return hr;
        }
        *data = Variant::array(type, a.release()).detach();
        return S_OK;
    }
    HRESULT do_get_Item(LONG index, VARIANT* item) override {
        if (!item) return E_POINTER;
        std::lock_guard lock(lock_);
        std::vector<Variant> items;
        if (HRESULT hr = convert(&items); FAILED(hr)) return hr;
        if (index < 0 || size_t(index) >= items.size()) return DISP_E_BADINDEX;
        *item = items[size_t(index)].detach();
        return S_OK;
    }
    HRESULT do_get_Separator(BSTR* s) override {
        if (!s) return E_POINTER;
        std::lock_guard lock(lock_);
        *s = com::bstr_from_latin1(separator_);
        if (!*s) throw std::bad_alloc();  // the guard reports it with its text
        return S_OK;
    }
    HRESULT do_put_Separator(BSTR s) override {
        std::lock_guard lock(lock_);
        separator_ = com::latin1_from_bstr(s);
        return S_OK;
    }
    HRESULT do_get_Count(LONG* count) override {
        if (!count) return E_POINTER;
        std::lock_guard lock(lock_);
        std::vector<Variant> items;
        if (HRESULT hr = convert(&items); FAILED(hr)) return hr;
        *count = LONG(items.size());
        return S_OK;
    }
    HRESULT do_get_Type(IOConversion* type) override {
        if (!type) return E_POINTER;
        *type = type_;
        return S_OK;
    }
    HRESULT do_put_Type(IOConversion type) override {
        if (type < 1 || type > 12) return E_INVALIDARG;
        type_ = type;
        return S_OK;
    }
    HRESULT do_get_Swap(VARIANT_BOOL* swap) override {
        if (!swap) return E_POINTER;
        *swap = swap_ ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT do_put_Swap(VARIANT_BOOL swap) override {
        swap_ = swap != VARIANT_FALSE;
        return S_OK;
    }
    // Moves to the block after the current one; E_FAIL when there is none.
    HRESULT do_NextBlock() override {
        std::lock_guard lock(lock_);
        Block current, next;
        if (!find_block(*bytes_, cursor_, &current) || !find_block(*bytes_, current.next, &next))
            return E_FAIL;
        // The cursor goes to the end of the current block, not to the start of the next: a text
        // conversion then starts with whatever lies between them. Without a next block it stays
        // where it was.
        cursor_ = current.next;
        return S_OK;
    }

protected:
    ioservers::CallGuard call_guard() override { return guard_of(*this); }
    void* find_interface(REFIID iid) override {
        return iid == IID_IDispatch || iid == IID_IFields ? static_cast<IFields*>(this) : nullptr;
    }

private:
    HRESULT convert(std::vector<Variant>* items) const {
        if (const size_t size = element_size(type_)) return block_items(size, items);
        std::string text = bytes_->substr(std::min(cursor_, bytes_->size()));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (type_ == IO_Conversion_DataToString) {
            items->push_back(Variant::latin1(text));
            return S_OK;
        }
        std::vector<std::string> fields;
        // With no separator the text stays one item and keeps its outer blanks, unlike split
        // fields, which are trimmed.
        if (separator_.empty()) {
            fields.push_back(text);
        } else {
            for (size_t at = 0;;) {
                // On the last field end is npos, and the huge count makes substr run to the end of
                // the text. "1,,2" gives three items, the middle one empty, and an empty text
                // gives one empty item.
                const size_t end = text.find(separator_, at);
                fields.push_back(trimmed(text.substr(at, end - at)));
                if (end == std::string::npos) break;
                at = end + separator_.size();
            }
        }
        const VARTYPE type = element_type(type_);
        for (const std::string& f : fields) {
            Variant v = natural(f);
            // Text is taken from the field again, not from v, where "007" would have become the
            // number 7.
            if (type == VT_BSTR) v = Variant::latin1(f);
            else if (type != VT_VARIANT && FAILED(VariantChangeType(&v, &v, 0, type)))
                return DISP_E_TYPEMISMATCH;
            items->push_back(std::move(v));
        }
        return S_OK;
    }

    HRESULT block_items(size_t size, std::vector<Variant>* items) const {
        Block b;
        if (!find_block(*bytes_, cursor_, &b)) return DISP_E_TYPEMISMATCH;
        const VARTYPE type = element_type(type_);
        // Bytes left over at the end are dropped: 7 bytes of 2-byte elements give 3 items.
        for (size_t at = b.begin; at + size <= b.end; at += size) {
            // Eight bytes hold the largest element, a double.
            unsigned char raw[8];
            std::memcpy(raw, bytes_->data() + at, size);
            // Instruments send blocks big-endian; Swap turns them into this machine's order.
            if (swap_) std::reverse(raw, raw + size);
            Variant v;
            v.vt = type;
            std::memcpy(&v.llVal, raw, size);
            items->push_back(std::move(v));
        }
        return S_OK;
    }

    std::shared_ptr<const std::string> bytes_;
    mutable std::mutex lock_;
    std::string separator_ = ",";
    // Type and swap are atomic because their accessors do not take the lock.
    std::atomic<IOConversion> type_{IO_Conversion_DataToVariant};
    std::atomic<bool> swap_{true};
    size_t cursor_ = 0;
};

}  // namespace

HRESULT make_fields(std::shared_ptr<const std::string> bytes, IFields** fields) {
    return com::make_object<Fields>(IID_IFields, fields, std::move(bytes));
}

}  // namespace ioutils
