#pragma once

#include "browsercontrol_windows_part.h"

#include <oaidl.h>

// The receiver of the control's events (DWebBrowserEvents2), which cancels
// those that would open a window or a box of the control's own.
class BrowserEvents final : public ComPart<IDispatch>
{
public:
    // silent: the container's switch, read at each event.
    BrowserEvents(IUnknown *owner, const bool &silent) : ComPart(owner), silent(silent) {}

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT *count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID event, REFIID, LCID, WORD, DISPPARAMS *parameters,
                                     VARIANT *, EXCEPINFO *, UINT *) override;

private:
    const bool &silent;
};
