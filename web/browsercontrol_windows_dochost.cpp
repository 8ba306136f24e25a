#include "browsercontrol_windows_dochost.h"

// S_OK: the host has shown the menu, so the control shows none.
HRESULT DocumentHost::ShowContextMenu(DWORD, POINT *, IUnknown *, IDispatch *)
{
    return silent ? S_OK : S_FALSE;
}

HRESULT DocumentHost::GetHostInfo(DOCHOSTUIINFO *info)
{
    info->cbSize = sizeof(DOCHOSTUIINFO);
    info->dwFlags = DOCHOSTUIFLAG_NO3DBORDER | DOCHOSTUIFLAG_DISABLE_HELP_MENU;
    info->dwDoubleClick = DOCHOSTUIDBLCLK_DEFAULT;
    info->pchHostCss = nullptr;
    info->pchHostNS = nullptr;
    return S_OK;
}

HRESULT DocumentHost::GetOptionKeyPath(LPOLESTR *key, DWORD)
{
    *key = nullptr;
    return E_NOTIMPL;
}

HRESULT DocumentHost::GetDropTarget(IDropTarget *, IDropTarget **target)
{
    *target = nullptr;
    return E_NOTIMPL;
}

HRESULT DocumentHost::GetExternal(IDispatch **external)
{
    *external = nullptr;
    return S_FALSE;
}

HRESULT DocumentHost::TranslateUrl(DWORD, LPWSTR, LPWSTR *translated)
{
    *translated = nullptr;
    return S_FALSE;
}

HRESULT DocumentHost::FilterDataObject(IDataObject *, IDataObject **result)
{
    *result = nullptr;
    return S_FALSE;
}

// A script's alert() and confirm(), and the control's own message boxes:
// S_OK with "cancel" stands for a box the user dismissed.
HRESULT DocumentHost::ShowMessage(HWND, LPOLESTR, LPOLESTR, DWORD, LPOLESTR, DWORD, LRESULT *result)
{
    if (!silent)
        return S_FALSE;
    *result = IDCANCEL;
    return S_OK;
}

HRESULT DocumentHost::ShowHelp(HWND, LPOLESTR, UINT, DWORD, POINT, IDispatch *)
{
    return silent ? S_OK : S_FALSE;
}

// The document asks its host before it shows a script error, a message, the
// find, page set-up or print dialog: while silent each is taken as shown, and
// scripts go on after an error.
HRESULT DocumentHost::Exec(const GUID *group, DWORD command, DWORD, VARIANT *, VARIANT *out)
{
    if (!group)
        return OLECMDERR_E_NOTSUPPORTED;
    if (*group != CGID_DocHostCommandHandler)
        return OLECMDERR_E_UNKNOWNGROUP;
    if (!silent)
        return OLECMDERR_E_NOTSUPPORTED;
    switch (command) {
    case OLECMDID_SHOWSCRIPTERROR:
        if (out) {
            VariantClear(out);
            out->vt = VT_BOOL;
            out->boolVal = VARIANT_TRUE;
        }
        return S_OK;
    case OLECMDID_SHOWMESSAGE:
    case OLECMDID_SHOWFIND:
    case OLECMDID_SHOWPAGESETUP:
    case OLECMDID_SHOWPRINT:
        return S_OK;
    default:
        return OLECMDERR_E_NOTSUPPORTED;
    }
}
