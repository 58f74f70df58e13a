// Objects and class factories: reference counting, QueryInterface, aggregation and the
// module's lock count, written once here and instantiated in each module.
//
// An implementation class T derives from its interfaces and ObjectRoot and supplies
// find_interface (the interface pointer for an IID, or null). Object<T> adds IUnknown:
// not aggregated it counts itself; aggregated (created with an outer unknown) every
// IUnknown call of its interfaces goes to the outer object and only the inner unknown,
// which the outer object holds, counts.
#pragma once

#include <atomic>
#include <new>
#include <utility>

#include "com/ptr.h"
#include "com/types.h"

namespace com {

// The live objects and locks of this module; DllCanUnloadNow answers from it. Every module
// (a server, libcomrt, a program that makes objects) defines its own with COM_MODULE().
__attribute__((visibility("hidden"))) std::atomic<long>& module_lock_count();

#define COM_MODULE()                              \
    std::atomic<long>& com::module_lock_count() { \
        static std::atomic<long> count{0};        \
        return count;                             \
    }

class ObjectRoot {
public:
    // The outer object's unknown when aggregated, else the object's own.
    virtual IUnknown* GetControllingUnknown() = 0;
    // The object's own (inner) unknown with a reference added, unless its count already
    // reached zero and the object is going: null then. For code that finds the object through
    // a list of its own and must not bring it back; the caller releases what it got. Object
    // answers it; a class that counts itself answers null.
    virtual IUnknown* try_add_ref() { return nullptr; }

protected:
    ObjectRoot() { ++module_lock_count(); }
    ~ObjectRoot() { --module_lock_count(); }
    ObjectRoot(const ObjectRoot&) = delete;
    ObjectRoot& operator=(const ObjectRoot&) = delete;

    // The pointer of the interface `iid` (IUnknown is answered by Object), or null.
    virtual void* find_interface(REFIID iid) = 0;
    // Interfaces of an aggregated inner object (a counted pointer); E_NOINTERFACE by default.
    virtual HRESULT query_aggregate(REFIID, void** object) {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Runs once after construction; a failure makes the creation fail.
    virtual HRESULT set_up() { return S_OK; }
    // Runs when the last reference goes, before the object is destroyed.
    virtual void final_release() {}

    template <class T>
    friend class Object;
};

template <class T>
class Object final : public T {
public:
    template <class... A>
    explicit Object(IUnknown* outer, A&&... args)
        : T(std::forward<A>(args)...), inner_(this), controlling_(outer ? outer : &inner_) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        return controlling_->QueryInterface(iid, object);
    }
    ULONG AddRef() override { return controlling_->AddRef(); }
    ULONG Release() override { return controlling_->Release(); }
    IUnknown* GetControllingUnknown() override { return controlling_; }
    IUnknown* try_add_ref() override { return inner_.try_add_ref() ? &inner_ : nullptr; }
    IUnknown* inner_unknown() { return &inner_; }

    // Makes an object: construction, set-up, then the interface asked for.
    template <class... A>
    static HRESULT create(IUnknown* outer, REFIID iid, void** object, A&&... args) {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer && !(iid == IID_IUnknown)) return CLASS_E_NOAGGREGATION;
        // A constructor or set-up that allocates may throw: no exception leaves a creation.
        Object* made = nullptr;
        try {
            made = new (std::nothrow) Object(outer, std::forward<A>(args)...);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_UNEXPECTED;
        }
        if (!made) return E_OUTOFMEMORY;
        made->inner_.AddRef();
        HRESULT hr;
        try {
            hr = static_cast<ObjectRoot*>(made)->set_up();
        } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
        } catch (...) {
            hr = E_UNEXPECTED;
        }
        if (SUCCEEDED(hr)) hr = made->inner_.QueryInterface(iid, object);
        made->inner_.Release();
        return hr;
    }

private:
    // The non-delegating unknown: the object's identity and its count.
    class Inner final : public IUnknown {
    public:
        explicit Inner(Object* owner) : owner_(owner) {}
        HRESULT QueryInterface(REFIID iid, void** object) override {
            if (!object) return E_POINTER;
            if (iid == IID_IUnknown) {
                *object = this;
                AddRef();
                return S_OK;
            }
            if (void* p = root()->find_interface(iid)) {
                *object = p;
                owner_->AddRef();
                return S_OK;
            }
            return root()->query_aggregate(iid, object);
        }
        ULONG AddRef() override { return ++count_ & ~kGoing; }
        ULONG Release() override {
            const ULONG left = --count_;
            if (left == 0) {
                // Calls during final release must not destroy it twice, and try_add_ref
                // must not bring it back.
                count_ = kGoing | 1;
                root()->final_release();
                delete owner_;
            }
            return left & ~kGoing;
        }
        bool try_add_ref() {
            ULONG count = count_.load();
            while (count != 0 && (count & kGoing) == 0)
                if (count_.compare_exchange_weak(count, count + 1)) return true;
            return false;
        }

    private:
        static constexpr ULONG kGoing = 0x40000000;
        ObjectRoot* root() { return static_cast<ObjectRoot*>(owner_); }
        Object* owner_;
        std::atomic<ULONG> count_{0};
    };

    Inner inner_;
    IUnknown* controlling_;
};

// Makes an object that is not aggregated, for use inside a module.
template <class T, class I, class... A>
HRESULT make_object(REFIID iid, I** object, A&&... args) {
    return Object<T>::create(nullptr, iid, reinterpret_cast<void**>(object),
                             std::forward<A>(args)...);
}

// The class factory of T: one static object per class, living as long as its module.
template <class T>
class ClassFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (!(iid == IID_IUnknown) && !(iid == IID_IClassFactory)) return E_NOINTERFACE;
        *object = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        return Object<T>::create(outer, iid, object);
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock) ++module_lock_count();
        else --module_lock_count();
        return S_OK;
    }
    static IClassFactory* instance() {
        static ClassFactory factory;
        return &factory;
    }
};

// DllCanUnloadNow's answer for this module.
inline HRESULT module_can_unload() {
    return module_lock_count() == 0 ? S_OK : S_FALSE;
}

}  // namespace com
