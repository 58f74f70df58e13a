// The built-in category manager.
#include "com/category.h"

#include <cstdio>

#include "com/bstr.h"
#include "com/object.h"
#include "hkcr.h"

namespace com {

namespace {

std::string category_key(REFGUID catid) {
    return "Component Categories\\" + guid_text(catid);
}

// `kind` is the subkey that tells implemented categories from required ones; each category is then
// a key of its own below it.
std::string class_key(REFCLSID clsid, const char* kind) {
    return "CLSID\\" + guid_text(clsid) + "\\" + kind;
}

// Keeps no state of its own: each call goes straight to the registry keys. The array calls work
// item by item and stop at the first failure with E_FAIL, leaving the earlier items done. A null
// array is accepted when the count is 0.
class CategoryManager : public ICatRegister, public ObjectRoot {
public:
    HRESULT RegisterCategories(ULONG count, CATEGORYINFO* infos) override {
        if (count && !infos) return E_POINTER;
        for (ULONG i = 0; i < count; ++i) {
            const CATEGORYINFO& info = infos[i];
            // The scan ends at 127 characters even when no NUL has been met, so a description that
            // fills its field is not read past that point.
            size_t length = 0;
            while (length < 127 && info.szDescription[length]) ++length;
            char locale[16];
            // Descriptions are stored per locale under the hexadecimal LCID without leading zeros:
            // 1033 gives "409". Eight digits and the NUL fit the buffer easily.
            std::snprintf(locale, sizeof locale, "%x", info.lcid);
            if (!hkcr::write(category_key(info.catid), locale,
                             utf8_from_bstr(info.szDescription, length)))
                return E_FAIL;
        }
        return S_OK;
    }
    HRESULT UnRegisterCategories(ULONG count, CATID* catids) override {
        if (count && !catids) return E_POINTER;
        // Removes the category with its descriptions in every locale; the entries under the
        // classes' own keys are not touched.
        for (ULONG i = 0; i < count; ++i)
            if (!hkcr::remove_tree(category_key(catids[i]))) return E_FAIL;
        return S_OK;
    }
    HRESULT RegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* catids) override {
        return add(clsid, "Implemented Categories", count, catids);
    }
    HRESULT UnRegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* catids) override {
        return remove(clsid, "Implemented Categories", count, catids);
    }
    HRESULT RegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* catids) override {
        return add(clsid, "Required Categories", count, catids);
    }
    HRESULT UnRegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* catids) override {
        return remove(clsid, "Required Categories", count, catids);
    }

protected:
    void* find_interface(REFIID iid) override {
        return iid == IID_ICatRegister ? static_cast<ICatRegister*>(this) : nullptr;
    }

private:
    static HRESULT add(REFCLSID clsid, const char* kind, ULONG count, CATID* catids) {
        if (count && !catids) return E_POINTER;
        // The key's presence is the whole record, so no value is written.
        for (ULONG i = 0; i < count; ++i)
            if (!hkcr::create_key(class_key(clsid, kind) + "\\" + guid_text(catids[i])))
                return E_FAIL;
        return S_OK;
    }
    // A class key that is already gone has nothing to remove.
    static HRESULT remove(REFCLSID clsid, const char* kind, ULONG count, CATID* catids) {
        if (count && !catids) return E_POINTER;
        const std::string key = class_key(clsid, kind);
        for (ULONG i = 0; i < count; ++i)
            if (!hkcr::remove_tree(key + "\\" + guid_text(catids[i]))) return E_FAIL;
        // The parent key goes only once it is empty, so a class that had two categories and loses
        // one keeps the other.
        if (hkcr::is_empty(key) && !hkcr::remove_tree(key)) return E_FAIL;
        return S_OK;
    }
};

}  // namespace

// The class sits in the unnamed namespace, so other files reach it only through this factory.
IClassFactory* category_manager_factory() {
    return ClassFactory<CategoryManager>::instance();
}

}  // namespace com
