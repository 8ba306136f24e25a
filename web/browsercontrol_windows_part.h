#pragma once

#include <windows.h>

#include <unknwn.h>

// Interfaces that one COM object answers through a member of its own: the
// member's IUnknown is the owner's, so the object keeps one identity and one
// count of references.
template <typename... Interfaces> class ComPart : public Interfaces...
{
public:
    explicit ComPart(IUnknown *owner) : owner(owner) {}

    ComPart(const ComPart &) = delete;
    ComPart &operator=(const ComPart &) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **object) override
    {
        return owner->QueryInterface(iid, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return owner->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return owner->Release(); }

private:
    IUnknown *const owner;
};
