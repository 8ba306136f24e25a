/*
 * Declares the object that answers for the container when a document wants to show something or
 * run a host command. It is a part of its owner and has no lifetime of its own: ComPart sends
 * QueryInterface, AddRef and Release to the owner, so the control sees one object. The answers
 * given inline here are the same whether silent or not; those that depend on the switch are in the
 * source file.
 */
#pragma once

#include "browsercontrol_windows_part.h"

#include <mshtmhst.h>

// The host of the control's documents, asked before a document shows a box,
// a context menu or a script error: while silent, each is taken as shown.
class DocumentHost final : public ComPart<IDocHostUIHandler, IDocHostShowUI, IOleCommandTarget>
{
public:
    // silent: the container's switch, read at each question.
    DocumentHost(IUnknown *owner, const bool &silent) : ComPart(owner), silent(silent) {}

    // IDocHostUIHandler
    HRESULT STDMETHODCALLTYPE ShowContextMenu(DWORD, POINT *, IUnknown *, IDispatch *) override;
    HRESULT STDMETHODCALLTYPE GetHostInfo(DOCHOSTUIINFO *info) override;
    HRESULT STDMETHODCALLTYPE ShowUI(DWORD, IOleInPlaceActiveObject *, IOleCommandTarget *,
                                     IOleInPlaceFrame *, IOleInPlaceUIWindow *) override
    {
        // S_OK claims the menus and toolbars as the host's business, so the control puts up none
        // of its own.
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE HideUI() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE UpdateUI() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE EnableModeless(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDocWindowActivate(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnFrameWindowActivate(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ResizeBorder(LPCRECT, IOleInPlaceUIWindow *, BOOL) override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG, const GUID *, DWORD) override
    {
        // S_FALSE leaves the keystroke to the control, so its usual keys keep working.
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE GetOptionKeyPath(LPOLESTR *key, DWORD) override;
    HRESULT STDMETHODCALLTYPE GetDropTarget(IDropTarget *, IDropTarget **target) override;
    HRESULT STDMETHODCALLTYPE GetExternal(IDispatch **external) override;
    HRESULT STDMETHODCALLTYPE TranslateUrl(DWORD, LPWSTR, LPWSTR *translated) override;
    HRESULT STDMETHODCALLTYPE FilterDataObject(IDataObject *, IDataObject **result) override;

    // IDocHostShowUI
    HRESULT STDMETHODCALLTYPE ShowMessage(HWND, LPOLESTR, LPOLESTR, DWORD, LPOLESTR, DWORD,
                                          LRESULT *result) override;
    HRESULT STDMETHODCALLTYPE ShowHelp(HWND, LPOLESTR, UINT, DWORD, POINT, IDispatch *) override;

    // IOleCommandTarget
    HRESULT STDMETHODCALLTYPE QueryStatus(const GUID *, ULONG, OLECMD *, OLECMDTEXT *) override
    {
        // No command group is announced here; Exec decides for itself which commands it takes.
        return OLECMDERR_E_UNKNOWNGROUP;
    }
    HRESULT STDMETHODCALLTYPE Exec(const GUID *group, DWORD command, DWORD, VARIANT *,
                                   VARIANT *out) override;

private:
    // A reference, not a copy: setSilent() on the container takes effect without telling this
    // object. The bool must therefore live at least as long as this part, as it does when both are
    // members of one owner.
    const bool &silent;
};
